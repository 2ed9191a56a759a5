// vorn_mpi: vorn's study of a sample, on MPI ranks that each hold a slab of
// the stack's slices.
//
// Every rank reads its own slices, sorts out the clusters with the others,
// and runs the same solver as vorn on its slab (see multigrid/solver.h);
// rank 0 prints.  With --field, every rank writes its own slices of the
// field, under the names vorn gives them.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "csi.h"
#include "field_tally.h"
#include "ranks.h"
#include "sif.h"
#include "slab.h"
#include "slab_clusters.h"
#include "solver.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelp = R"(usage: mpirun -np N vorn_mpi [options] SAMPLE

vorn on MPI ranks, each holding a slab of the stack's slices (at least two
per rank).  SAMPLE is a directory of mask slices (one rank also takes a
mask TIFF); a nonzero sample is pore.  Prints the relative conductivity,
formation factor and tortuosity factor of the pore space between
electrodes on the first and last columns (x).

options:
  --axis x           direction of the applied potential (only x so far)
  --tol T            relative residual to stop at (default 2e-8)
  --max-iter N       most iterations (default 1000)
  --threads N        worker threads per rank (default: the cores this process may use)
  --double           double-precision multigrid vectors (default: single)
  --field OUT        store the potential: a slice directory, each rank its own slices
  --slices LIST      a directory's slices: "-" every entry (default), a name file,
                     or "-a.tif b.tif" (the names given)
  --quiet            no progress lines on standard error
  --help             this text
)";

struct Options {
  multigrid::SolveOptions solve;
  std::string field;
  std::string slices = "-";
  std::string sample;
  bool quiet = false;
};

// Every rank parses the same command line, so every rank fails alike; rank
// 0 alone prints the help.
Options ParseOptions(int argc, char** argv, bool root) {
  Options options;
  options.solve.threads = study::CoresAvailable();
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    auto value = [&]() -> const char* {
      if (k + 1 == argc) imgio::Error("vorn_mpi: missing value for " + arg);
      return argv[++k];
    };
    if (arg == "--help") {
      if (root) std::fputs(kHelp, stdout);
      options.sample.clear();
      return options;
    } else if (arg == "--axis") {
      std::string axis = value();
      if (axis == "y" || axis == "z" || axis == "all")
        imgio::Error("vorn_mpi: --axis " + axis + " is not available yet (the potential runs along x)");
      if (axis != "x") imgio::Error("vorn_mpi: bad axis: " + axis);
    } else if (arg == "--tol") {
      options.solve.tolerance = study::ParseNumber("vorn_mpi", arg, value(), 1e-15, 1);
    } else if (arg == "--max-iter") {
      options.solve.maxIterations = study::ParseCount("vorn_mpi", arg, value(), 0, 1000000000);
    } else if (arg == "--threads") {
      options.solve.threads = study::ParseCount("vorn_mpi", arg, value(), 1, 1024);
    } else if (arg == "--double") {
      options.solve.doubleVectors = true;
    } else if (arg == "--field") {
      options.field = value();
      if (options.field.empty()) imgio::Error(" : file not stored.");
    } else if (arg == "--slices") {
      options.slices = value();
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      imgio::Error("vorn_mpi: unknown option " + arg);
    } else if (!options.sample.empty()) {
      imgio::Error("vorn_mpi: more than one sample: " + options.sample + " and " + arg);
    } else {
      options.sample = arg;
    }
  }
  if (options.sample.empty()) imgio::Error("vorn_mpi: no sample given (vorn_mpi --help lists the options)");
  return options;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This rank's slices of the potential, in the suite's 16-bit field
// encoding, named as vorn names them (numbered over the whole stack; a 2D
// sample, which one rank holds, as one image at `path`).
void StoreSlab(const std::string& path, const distributed::Slab& slab, int rank,
               const multigrid::Field<double>* potential) {
  const multigrid::Volume& roles = slab.mask;
  std::vector<std::uint16_t> codes(static_cast<std::size_t>(roles.nx) * roles.ny);
  std::vector<const std::uint16_t*> rows(roles.ny);
  for (int z = 0; z < roles.nz; ++z) {
    for (int y = 0; y < roles.ny; ++y) {
      const std::uint8_t* role = roles.line(y, z);
      std::uint16_t* code = codes.data() + static_cast<std::size_t>(y) * roles.nx;
      for (int x = 0; x < roles.nx; ++x) {
        double v = role[x] == multigrid::kConducting ? potential->line(z, y)[x] : role[x] == multigrid::kAtOne;
        code[x] = vorn::FieldSample(v, 65535);
      }
      rows[y] = code;
    }
    const std::string target = slab.stack ? imgio::NumberedSliceName(path, slab.begin(rank) + z, slab.planes) : path;
    imgio::StoreImageFile(target, roles.nx, roles.ny, 16, rows);
  }
}

int Main(int argc, char** argv, const distributed::Ranks& ranks) {
  Clock::time_point start = Clock::now();
  try {
    Options options;
    ranks.Together([&] { options = ParseOptions(argc, argv, ranks.root()); });
    if (options.sample.empty()) return 0;  // --help
    distributed::Slab slab = distributed::ReadSlab(ranks, options.sample, options.slices);
    const double readSeconds = Since(start);
    Clock::time_point clustersStart = Clock::now();
    multigrid::ClusterCensus census = distributed::SortSlabClusters(slab.mask, ranks);
    const double clusterSeconds = Since(clustersStart);
    const bool percolates = census.conducting > 0;

    multigrid::Solution solution;
    study::Progress progress("vorn_mpi", 'x', options.quiet || !ranks.root());
    if (percolates) {
      distributed::SlabLink link(ranks, slab.bounds);
      multigrid::SolveOptions solve = options.solve;
      solve.link = ranks.count() > 1 ? &link : nullptr;
      solve.monitor = [&progress](const multigrid::Step& step) { progress(step); };
      ranks.Together([&] { solution = multigrid::Solve(slab.mask, solve); });
      progress.finish(solution.last);
    }
    const multigrid::Volume& m = slab.mask;
    study::AxisResult result;
    result.axis = 'x';
    result.nx = m.nx;
    result.ny = m.ny;
    result.nz = slab.planes;
    result.stack = slab.stack;
    const int last = ranks.count() - 1;
    result.ranks = std::to_string(ranks.count()) + " (slabs of " + std::to_string(slab.end(0) - slab.begin(0)) +
                   " to " + std::to_string(slab.end(last) - slab.begin(last)) + " slices)";
    result.census = census;
    result.cells = static_cast<std::int64_t>(m.nx) * m.ny * slab.planes;
    result.percolates = percolates;
    result.converged = solution.converged;
    result.last = solution.last;
    result.maxIterations = options.solve.maxIterations;
    result.tolerance = options.solve.tolerance;
    result.levels = solution.levels;
    result.readSeconds = readSeconds;
    result.clusterSeconds = clusterSeconds;
    result.setupSeconds = solution.setupSeconds;
    result.seconds = Since(start);
    std::int64_t peak = study::PeakMemory();
    ranks.Sum(&peak, 1);
    result.peakBytes = peak;
    if (ranks.root()) {
      study::PrintSummary(result);
      std::fflush(stdout);
    }

    if (!options.field.empty()) {
      ranks.Together([&] {
        if (ranks.root() && slab.stack && ::mkdir(options.field.c_str(), 0777) != 0 && errno != EEXIST)
          imgio::Error(options.field + " : directory not created.");
      });
      ranks.Together([&] {
        StoreSlab(options.field, slab, ranks.rank(), percolates ? &solution.potential : nullptr);
      });
    }
    return percolates && !solution.converged ? 1 : 0;
  } catch (const distributed::Stopped&) {
    return 1;
  }
}

distributed::Ranks* g_ranks = nullptr;

int Main(int argc, char** argv) { return Main(argc, argv, *g_ranks); }

}  // namespace

int main(int argc, char** argv) {
  distributed::Ranks ranks(&argc, &argv);
  g_ranks = &ranks;
  return imgio::RunTool(Main, argc, argv);
}
