// Lexicographic kernel: Gauss-Seidel order, z outer, then y, then x, so the
// neighbours at z - 1, y - 1 and x - 1 already hold this sweep's values.
// Built once per working precision (VORN_REAL).
#include "grid_3d.h"

void VORN_3D(int Nx, int Ny, int Nz, unsigned long iterations) {
  Grid3D<VORN_REAL> grid(Nx, Ny, Nz);
  for (unsigned long sweep = 0; sweep < iterations; ++sweep)
    for (int z = 0; z < Nz; ++z)
      for (int y = 0; y < Ny; ++y) grid.relaxRow<1>(z, y, 0);
  grid.writeBack();
}
