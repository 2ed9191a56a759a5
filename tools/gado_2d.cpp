// gado_2d: the starting field of a 2D solver run, rising linearly along x
// from the electrode at 0 to the electrode at 1.
#include "grid_prep.h"

namespace {

int Main(int argc, char** argv) {
  if (argc != 4 && argc != 5) imgio::Error("usage : gado_2d mask|(Nx Ny) BPS data");
  auto [nx, ny] = grid_prep::GridSize2D({argv + 1, argv + argc - 2});
  grid_prep::RampField(nx, ny, argv[argc - 2]).store(argv[argc - 1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
