// Lexicographic kernel: Gauss-Seidel order, rows ascending and within a row
// columns ascending, so the left and upper neighbours already hold this
// sweep's values.  Built once per working precision (VORN_REAL).
#include "grid_2d.h"

void VORN_2D(int Nx, int Ny, std::uint32_t iterations) {
  Grid2D<VORN_REAL> grid(Nx, Ny);
  for (std::uint32_t sweep = 0; sweep < iterations; ++sweep)
    for (int y = 0; y < Ny; ++y) grid.relaxRow<1>(y, 0);
  grid.writeBack();
}
