// Speed of every relaxation sweep beside its reference twin, in process:
// cell updates per second on a 256^3 and a 2048^2 random mask of 70 % pores
// (fixed seed) from the linear starting field, and the ratio.
//
//     build/bin/kernel_speed [--size3d N] [--size2d N] [--sweeps3d N] [--sweeps2d N] [--pairs N] [--porosity P]
//                            [--only TEXT]
//
// --only runs the rows whose name contains TEXT (say "3D sp").
// Fast sweep and twin run alternately on copies of the same grid, `pairs`
// times; each rate is the median of its runs, and the ratio the median of the
// pairs' ratios, so that a busy neighbour on a shared machine slows both
// sides of a pair alike.  Times are the process's processor time, not wall
// time, for the same reason: a rate is per second of one core (the threaded
// sweeps' workers add up).  Cell updates count every cell of the sample per
// sweep.  Each pair's grids are compared bit for bit as well.  Under
// `taskset -c 0` every row runs on one core, the threaded sweeps' blocks
// then going to one worker; on processors of unequal speed the threaded
// rows otherwise compare both with a twin on whichever ran it.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "all_in_one.h"
#include "grid.h"
#include "sweeps.h"

namespace {

struct Options {
  int size3d = 256, size2d = 2048, sweeps3d = 4, sweeps2d = 16, pairs = 3;
  double porosity = 0.7;
  std::string only;
};
Options options;

// The benchmark sample: random pores, the linear potential on them.
struct Sample {
  int nx, ny, nz;
  std::vector<std::uint8_t> pores;
  Sample(int nx, int ny, int nz, double porosity) : nx(nx), ny(ny), nz(nz), pores(std::size_t(nx) * ny * nz) {
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0, 1);
    for (auto& p : pores) p = uniform(random) < porosity;
  }
  bool pore(int x, int y, int z) const { return pores[(std::size_t(z) * ny + y) * nx + x]; }

  // The grid reads it as a driver serves a mask and an old field.
  struct Reader {
    const Sample& s;
    int z = 0;
    void beginReading(int plane) { z = plane; }
    bool conducting(int x, int y) const { return s.pore(x, y, z); }
    double value(int x, int) const { return (x + 1.0) / (s.nx + 1); }
    void endReading(int) {}
  };
};

template <class Grid>
Grid Load(const Sample& s) {
  Grid g(s.nx, s.ny, s.nz);
  if constexpr (requires { g.setRow(0, 0, nullptr, 0u); }) {
    vorn::CountNeighbours(g, [&](int z, int y, int x) { return s.pore(x, y, z); }, 0);
    for (int z = 0; z < s.nz; ++z)
      for (int y = 0; y < s.ny; ++y) {
        g.value(z, y, s.nx) = 1.0;
        for (int x = 0; x < s.nx; ++x)
          if (g.count(z, y, x) > 0) g.value(z, y, x) = (x + 1.0) / (s.nx + 1);
      }
    vorn::PruneDeadEnds(g);
  } else {
    Sample::Reader reader{s};
    g.load(reader);
  }
  return g;
}

template <class Grid>
bool SameValues(Grid& a, Grid& b) {
  const int halo = Grid::dims == 3;
  for (int z = -halo; z < a.nz + halo; ++z)
    for (int y = -1; y <= a.ny; ++y)
      if (std::memcmp(a.values(z, y) - 1, b.values(z, y) - 1, (a.nx + 2) * sizeof(typename Grid::Value)) != 0) return false;
  return true;
}

double ProcessorSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

double Seconds(const std::function<void()>& work) {
  double start = ProcessorSeconds();
  work();
  return ProcessorSeconds() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Grid, class Fast, class Twin>
void Compare(const char* name, const Sample& s, int sweeps, int pairs, Fast fast, Twin twin) {
  if (std::string(name).find(options.only) == std::string::npos) return;
  const double updates = double(s.nx) * s.ny * s.nz * sweeps;
  std::vector<double> fastRates, twinRates, ratios;
  bool same = true;
  for (int p = 0; p < pairs; ++p) {
    Grid a = Load<Grid>(s), b = Load<Grid>(s);
    double tf = Seconds([&] { fast(a, sweeps); });
    double tt = Seconds([&] { twin(b, sweeps); });
    same = same && SameValues(a, b);
    fastRates.push_back(updates / tf);
    twinRates.push_back(updates / tt);
    ratios.push_back(tt / tf);
  }
  std::printf("%-26s %10.1f %10.1f %7.2f  %s\n", name, Median(twinRates) / 1e6, Median(fastRates) / 1e6, Median(ratios),
              same ? "same bits" : "DIFFERENT BITS");
  std::fflush(stdout);
}

template <class Real, int Dims>
void KernelRows(const char* dims, const char* precision, const Sample& s, int sweeps, int pairs, int workers) {
  using Grid = vorn::Grid<Real, Dims>;
  using vorn::KernelRule;
  std::string prefix = std::string(dims) + " " + precision + " ";
  Compare<Grid>((prefix + "lexicographic").c_str(), s, sweeps, pairs, vorn::Lexicographic<KernelRule, Grid>,
                vorn::LexicographicReference<KernelRule, Grid>);
  Compare<Grid>((prefix + "red-black").c_str(), s, sweeps, pairs, vorn::RedBlack<KernelRule, Grid>,
                vorn::RedBlackReference<KernelRule, Grid>);
  Compare<Grid>((prefix + "red-black x" + std::to_string(workers)).c_str(), s, sweeps, pairs,
                [&](Grid& g, int n) { vorn::RedBlackThreaded<KernelRule>(g, n, workers); },
                vorn::RedBlackReference<KernelRule, Grid>);
}

template <int Dims>
void ClassicRow(const char* name, const Sample& s, int sweeps, int pairs) {
  using Grid = vorn::PrunedGrid<Dims>;
  Compare<Grid>(name, s, sweeps, pairs, vorn::Lexicographic<vorn::PrunedRule, Grid>,
                vorn::LexicographicReference<vorn::PrunedRule, Grid>);
}

}  // namespace

int main(int argc, char** argv) {
  Options& o = options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    double value = std::atof(argv[i + 1]);
    if (name == "--size3d") o.size3d = int(value);
    else if (name == "--size2d") o.size2d = int(value);
    else if (name == "--sweeps3d") o.sweeps3d = int(value);
    else if (name == "--sweeps2d") o.sweeps2d = int(value);
    else if (name == "--pairs") o.pairs = int(value);
    else if (name == "--porosity") o.porosity = value;
    else if (name == "--only") o.only = argv[i + 1];
    else {
      std::fprintf(stderr, "kernel_speed: unknown option %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("%-26s %10s %10s %7s   (M cell updates per core-second, medians of %d pairs)\n", "sweep", "twin", "fast", "ratio", o.pairs);
  Sample s3(o.size3d, o.size3d, o.size3d, o.porosity);
  KernelRows<float, 3>("3D", "sp", s3, o.sweeps3d, o.pairs, 4);
  KernelRows<double, 3>("3D", "dp", s3, o.sweeps3d, o.pairs, 4);
  ClassicRow<3>("3D classic", s3, o.sweeps3d, o.pairs);
  Sample s2(o.size2d, o.size2d, 1, o.porosity);
  KernelRows<float, 2>("2D", "sp", s2, o.sweeps2d, o.pairs, 2);
  KernelRows<double, 2>("2D", "dp", s2, o.sweeps2d, o.pairs, 2);
  ClassicRow<2>("2D classic", s2, o.sweeps2d, o.pairs);
  return 0;
}
