// Red-black kernel: every cell with x + y even is updated before any cell
// with x + y odd.  A cell's neighbours all have the other colour, so the
// result does not depend on the order within a colour.  Built once per
// working precision (VORN_REAL).
#include "grid_2d.h"

void VORN_2D(int Nx, int Ny, std::uint32_t iterations) {
  Grid2D<VORN_REAL> grid(Nx, Ny);
  for (std::uint32_t sweep = 0; sweep < iterations; ++sweep) {
    grid.relaxColour(0, 0, Ny);
    grid.relaxColour(1, 0, Ny);
  }
  grid.writeBack();
}
