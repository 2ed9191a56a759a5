// Four-thread red-black kernel.  In the first phase of a sweep each worker
// relaxes one of the four red parity classes of (x, y, z), in the second one
// of the four black ones, and the workers meet at a barrier after each phase.
// Within a phase the shares are disjoint and an update reads only cells of the
// other colour, so no cell is written by two threads or read while written,
// and the result equals the red-black kernel's bit for bit.  Built once per
// working precision (VORN_REAL).
#include "grid_3d.h"
#include "workers.h"

void VORN_3D(int Nx, int Ny, int Nz, unsigned long iterations) {
  Grid3D<VORN_REAL> grid(Nx, Ny, Nz);
  // Start parities of each worker's share in either phase.
  static constexpr int X1[4] = {0, 1, 1, 0}, Y1[4] = {0, 1, 0, 1}, Z1[4] = {0, 0, 1, 1};
  static constexpr int X2[4] = {1, 0, 0, 1}, Y2[4] = {0, 1, 0, 1}, Z2[4] = {0, 0, 1, 1};
  vorn::RunWorkers(4, [&](int k, vorn::Barrier& barrier) {
    for (unsigned long sweep = 0; sweep < iterations; ++sweep) {
      grid.relaxPass(Z1[k], Y1[k], X1[k]);
      if (!barrier.arriveAndWait()) return;
      grid.relaxPass(Z2[k], Y2[k], X2[k]);
      if (!barrier.arriveAndWait()) return;
    }
  });
  grid.writeBack();
}
