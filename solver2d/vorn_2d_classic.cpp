// vorn_2d_classic: the older all-in-one 2D solver.
//
// Same problem, command line and result line as the driver-and-kernel
// solvers, but a different numerical set-up: double precision, over-relaxation
// factor 1.5, and dead ends pruned before the sweeps and restored after them.
#include <cstdint>

#include "all_in_one.h"
#include "buffer.h"
#include "error.h"
#include "field_tally.h"
#include "run.h"
#include "sif.h"

namespace {

// Counts of the pixels, and potentials with a halo: rows -1 and ny are 0,
// column -1 holds electrode 0 and column nx electrode 1.
struct Grid {
  const int nx, ny, nz = 1;

  Grid(int nx, int ny) : nx(nx), ny(ny), stride_(static_cast<std::size_t>(nx) + 2) {
    counts_ = imgio::Buffer<std::int8_t>::Allocate(static_cast<std::uint64_t>(nx) * ny);
    if (counts_) values_ = imgio::Buffer<double>::Allocate(static_cast<std::uint64_t>(stride_) * (ny + 2ull));
    if (!counts_ || !values_) imgio::Error("memory allocation error.");
  }
  std::int8_t& count(int, int y, int x) { return counts_[static_cast<std::size_t>(y) * nx + x]; }
  double& value(int, int y, int x) { return values_[(y + 1) * stride_ + x + 1]; }

 private:
  const std::size_t stride_;
  imgio::Buffer<std::int8_t> counts_;
  imgio::Buffer<double> values_;
};

void Build(Grid& g, const imgio::Image& mask, const imgio::Image& field, unsigned C) {
  vorn::CountNeighbours(g, [&](int, int y, int x) { return mask.row(y)[x] != 0; });
  for (int x = -1; x <= g.nx; ++x) g.value(0, -1, x) = g.value(0, g.ny, x) = 0.0;
  for (int y = 0; y < g.ny; ++y) {
    g.value(0, y, -1) = 0.0;
    g.value(0, y, g.nx) = 1.0;
    for (int x = 0; x < g.nx; ++x)
      g.value(0, y, x) = g.count(0, y, x) > 0 ? vorn::FieldValue(field.row(y)[x], C) : 0.0;
  }
}

// Lexicographic sweeps of v <- -0.5 v + 1.5 IC[k] (left + up + right + down),
// evaluated with a 64-bit significand in this order.
void Relax(Grid& g, std::uint64_t sweeps) {
  static const double IC[5] = {0, 1, 1.0 / 2, 1.0 / 3, 1.0 / 4};
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int y = 0; y < g.ny; ++y)
      for (int x = 0; x < g.nx; ++x) {
        int k = g.count(0, y, x);
        if (k <= 0) continue;
        long double sum = static_cast<long double>(g.value(0, y, x - 1)) + g.value(0, y - 1, x) +
                          g.value(0, y, x + 1) + g.value(0, y + 1, x);
        g.value(0, y, x) = static_cast<double>(-0.5L * g.value(0, y, x) + 1.5L * IC[k] * sum);
      }
}

int Main(int argc, char** argv) {
  vorn::Run2D run = vorn::ReadRun2D(argc, argv);
  Grid grid(run.mask.width, run.mask.height);
  Build(grid, run.mask, run.field, run.C);
  std::uint64_t removed = vorn::PruneDeadEnds(grid);
  Relax(grid, run.sweeps);
  vorn::RestoreDeadEnds(grid, removed);
  vorn::FieldTally tally;
  for (int y = 0; y < grid.ny; ++y) vorn::CollectRow(grid, 0, y, run.field.row(y), run.C, tally);
  // This solver prints its line before storing the field.
  tally.print(run.reference());
  imgio::StoreImageFile(run.output, run.field);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
