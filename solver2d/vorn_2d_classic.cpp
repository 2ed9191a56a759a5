// vorn_2d_classic: the older all-in-one 2D solver.
//
// Same problem, command line and result line as the driver-and-kernel
// solvers, but a different numerical set-up: double precision, over-relaxation
// factor 1.5, and dead ends pruned before the sweeps and restored after them.
#include <cstdint>

#include "all_in_one.h"
#include "error.h"
#include "field_tally.h"
#include "run.h"
#include "sif.h"
#include "sweeps.h"

namespace {

void Build(vorn::PrunedGrid<2>& g, const imgio::Image& mask, const imgio::Image& field, unsigned C) {
  vorn::CountNeighbours(g, [&](int, int y, int x) { return mask.row(y)[x] != 0; }, 0);
  for (int y = 0; y < g.ny; ++y) g.setRow(0, y, field.row(y), C);
}

int Main(int argc, char** argv) {
  vorn::Run2D run = vorn::ReadRun2D(argc, argv);
  vorn::PrunedGrid<2> grid(run.mask.width, run.mask.height, 1);
  Build(grid, run.mask, run.field, run.C);
  std::uint64_t removed = vorn::PruneDeadEnds(grid);
  vorn::Lexicographic<vorn::PrunedRule>(grid, run.sweeps);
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
