// Red-black kernel: every cell with x + y + z even is updated before any cell
// with x + y + z odd.  A cell's face neighbours all have the other colour, so
// the result does not depend on the order within a colour; this is the
// ordering the four-thread kernel divides among its threads.  Built once per
// working precision (VORN_REAL).
#include "grid_3d.h"

void VORN_3D(int Nx, int Ny, int Nz, unsigned long iterations) {
  Grid3D<VORN_REAL> grid(Nx, Ny, Nz);
  const std::int64_t rows = static_cast<std::int64_t>(Ny) * Nz;
  for (unsigned long sweep = 0; sweep < iterations; ++sweep) {
    grid.relaxColour(0, 0, rows);
    grid.relaxColour(1, 0, rows);
  }
  grid.writeBack();
}
