// Lexicographic kernel: Gauss-Seidel order, rows ascending and within a row
// columns ascending, so the left and upper neighbours already hold this
// sweep's values.  Built once per working precision (VORN_REAL).
#include "driver_2d.h"
#include "sweeps.h"

int main(int argc, char** argv) {
  using Grid = vorn::Grid2D<VORN_REAL>;
  return imgio::RunTool(vorn::Solve2D<VORN_REAL, vorn::Lexicographic<vorn::KernelRule, Grid>>, argc, argv);
}
