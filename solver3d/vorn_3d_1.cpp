// Red-black kernel: every cell with x + y + z even is updated before any cell
// with x + y + z odd.  A cell's face neighbours all have the other colour, so
// the result does not depend on the order within a colour.  Built once per
// working precision (VORN_REAL).
#include "driver_3d.h"
#include "sweeps.h"

int main(int argc, char** argv) {
  using Grid = vorn::Grid3D<VORN_REAL>;
  return imgio::RunTool(vorn::Solve3D<VORN_REAL, vorn::RedBlack<vorn::KernelRule, Grid>>, argc, argv);
}
