// Lexicographic kernel: Gauss-Seidel order, z outer, then y, then x, so the
// neighbours at z - 1, y - 1 and x - 1 already hold this sweep's values.
// Built once per working precision (VORN_REAL).
#include "driver_3d.h"
#include "sweeps.h"

int main(int argc, char** argv) {
  using Grid = vorn::Grid3D<VORN_REAL>;
  return imgio::RunTool(vorn::Solve3D<VORN_REAL, vorn::Lexicographic<vorn::KernelRule, Grid>>, argc, argv);
}
