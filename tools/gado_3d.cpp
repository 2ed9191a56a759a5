// gado_3d: the starting field of a 3D solver run, rising linearly along x
// from the electrode at 0 to the electrode at 1; every slice is the same.
#include "grid_prep.h"

namespace {

int Main(int argc, char** argv) {
  if (argc != 4 && argc != 6) imgio::Error("usage : gado_3d mask|(Nx Ny Nz) BPS data");
  grid_prep::Grid3D grid({argv + 1, argv + argc - 2}, argv[argc - 1]);
  grid_prep::RampField field(grid.nx, grid.ny, argv[argc - 2]);
  for (int z = 0; z < grid.nz; ++z) field.store(grid.slicePath(z));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
