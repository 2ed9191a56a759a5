// vorn_3d_classic: the older all-in-one 3D solver.
//
// Same command line, messages and result line as the driver-and-kernel
// solvers, but double precision, over-relaxation factor 1.5, and dead ends
// pruned before the sweeps and restored after them.  The mask of the whole
// stack is held (one byte per cell), not streamed.
#include <cstdint>

#include "all_in_one.h"
#include "error.h"
#include "field_tally.h"
#include "run.h"
#include "sif.h"
#include "sweeps.h"

namespace {

// Counts from the mask, one slice at a time, then potentials from the old
// field where a cell conducts and has a neighbour.
void Build(vorn::PrunedGrid<3>& g, const vorn::Run3D& run) {
  for (int z = 0; z < g.nz; ++z) {
    imgio::Image slice = run.readSlice(run.mask[z]);
    for (int y = 0; y < g.ny; ++y)
      for (int x = 0; x < g.nx; ++x) g.count(z, y, x) = slice.row(y)[x] != 0;
  }
  // In place: a cell not yet visited still holds its 0 or 1, and a visited
  // pore neighbour of a pore cell holds a count of at least 1.
  vorn::CountNeighbours(g, [&](int z, int y, int x) { return g.count(z, y, x) != 0; }, 0);
  for (int z = 0; z < g.nz; ++z) {
    imgio::Image slice = run.readSlice(run.data[z]);
    for (int y = 0; y < g.ny; ++y) g.setRow(z, y, slice.row(y), run.C);
  }
}

int Main(int argc, char** argv) {
  vorn::Run3D run = vorn::ListRun3D(argc, argv);
  vorn::PrunedGrid<3> grid(run.Nx, run.Ny, run.Nz);
  Build(grid, run);
  std::uint64_t removed = vorn::PruneDeadEnds(grid);
  vorn::Lexicographic<vorn::PrunedRule>(grid, run.sweeps);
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
