// vorn_3d_classic: the older all-in-one 3D solver.
//
// Same command line, messages and result line as the driver-and-kernel
// solvers, but double precision, over-relaxation factor 1.5, and dead ends
// pruned before the sweeps and restored after them.  The mask of the whole
// stack is held (one byte per cell), not streamed.
#include <cstdint>

#include "all_in_one.h"
#include "buffer.h"
#include "error.h"
#include "field_tally.h"
#include "run.h"
#include "sif.h"

namespace {

// Counts of the stack's cells, and potentials with a halo: cells outside the
// stack in y or z are 0, column -1 holds electrode 0 and column nx
// electrode 1.
struct Grid {
  const int nx, ny, nz;

  Grid(int nx, int ny, int nz)
      : nx(nx), ny(ny), nz(nz), row_(static_cast<std::size_t>(nx) + 2), plane_(row_ * (static_cast<std::size_t>(ny) + 2)) {
    counts_ = imgio::Buffer<std::int8_t>::Allocate(static_cast<std::uint64_t>(nx) * ny * nz);
    if (counts_) values_ = imgio::Buffer<double>::Allocate(static_cast<std::uint64_t>(plane_) * (nz + 2ull));
    if (!counts_ || !values_) imgio::Error("memory allocation error.");
  }
  std::int8_t& count(int z, int y, int x) {
    return counts_[(static_cast<std::size_t>(z) * ny + y) * static_cast<std::size_t>(nx) + x];
  }
  double& value(int z, int y, int x) { return values_[(z + 1) * plane_ + (y + 1) * row_ + x + 1]; }

 private:
  const std::size_t row_, plane_;
  imgio::Buffer<std::int8_t> counts_;
  imgio::Buffer<double> values_;
};

// Counts from the mask, one slice at a time, then potentials from the old
// field where a cell conducts and has a neighbour.
void Build(Grid& g, const vorn::Run3D& run) {
  for (int z = 0; z < g.nz; ++z) {
    imgio::Image slice = run.readSlice(run.mask[z]);
    for (int y = 0; y < g.ny; ++y)
      for (int x = 0; x < g.nx; ++x) g.count(z, y, x) = slice.row(y)[x] != 0;
  }
  // In place: a cell not yet visited still holds its 0 or 1, and a visited
  // pore neighbour of a pore cell holds a count of at least 1.
  vorn::CountNeighbours(g, [&](int z, int y, int x) { return g.count(z, y, x) != 0; });
  for (int z = -1; z <= g.nz; ++z)
    for (int y = -1; y <= g.ny; ++y)
      for (int x = -1; x <= g.nx; ++x) g.value(z, y, x) = 0.0;
  for (int z = 0; z < g.nz; ++z) {
    imgio::Image slice = run.readSlice(run.data[z]);
    for (int y = 0; y < g.ny; ++y) {
      g.value(z, y, g.nx) = 1.0;
      for (int x = 0; x < g.nx; ++x)
        if (g.count(z, y, x) > 0) g.value(z, y, x) = vorn::FieldValue(slice.row(y)[x], run.C);
    }
  }
}

// Lexicographic sweeps of new = -0.5 old + (s 1.5) IC[c], s the sum of the
// six face neighbours in the order y - 1, z - 1, x - 1, x + 1, y + 1, z + 1,
// evaluated with a 64-bit significand in this order.
void Relax(Grid& g, std::uint64_t sweeps) {
  static const double IC[7] = {0, 1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6};
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int z = 0; z < g.nz; ++z)
      for (int y = 0; y < g.ny; ++y)
        for (int x = 0; x < g.nx; ++x) {
          int c = g.count(z, y, x);
          if (c <= 0) continue;
          long double s = static_cast<long double>(g.value(z, y - 1, x)) + g.value(z - 1, y, x) + g.value(z, y, x - 1) +
                          g.value(z, y, x + 1) + g.value(z, y + 1, x) + g.value(z + 1, y, x);
          g.value(z, y, x) = static_cast<double>(-0.5L * g.value(z, y, x) + (s * 1.5L) * IC[c]);
        }
}

int Main(int argc, char** argv) {
  vorn::Run3D run = vorn::ListRun3D(argc, argv);
  Grid grid(run.Nx, run.Ny, run.Nz);
  Build(grid, run);
  std::uint64_t removed = vorn::PruneDeadEnds(grid);
  Relax(grid, run.sweeps);
  vorn::RestoreDeadEnds(grid, removed);

  vorn::FieldTally tally;
  for (int z = 0; z < run.Nz; ++z) {
    imgio::Image slice = run.readSlice(run.data[z]);
    for (int y = 0; y < run.Ny; ++y) vorn::CollectRow(grid, z, y, slice.row(y), run.C, tally);
    imgio::StoreImageFile(run.outputPath(z), run.Nx, run.Ny, run.BPS, slice.rows());
  }
  tally.print(run.reference());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
