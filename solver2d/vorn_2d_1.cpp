// Red-black kernel: every cell with x + y even is updated before any cell
// with x + y odd.  A cell's neighbours all have the other colour, so the
// result does not depend on the order within a colour.  Built once per
// working precision (VORN_REAL).
#include "driver_2d.h"
#include "sweeps.h"

int main(int argc, char** argv) {
  using Grid = vorn::Grid2D<VORN_REAL>;
  return imgio::RunTool(vorn::Solve2D<VORN_REAL, vorn::RedBlack<vorn::KernelRule, Grid>>, argc, argv);
}
