// Threaded red-black kernel: two workers, one with the even rows and one with
// the odd rows.  In a phase each worker writes only cells of one colour in
// its own rows and reads only their neighbours, of the other colour, which
// nobody writes in that phase; a barrier separates the colours.  The result
// equals the red-black kernel's bit for bit.  Built once per working
// precision (VORN_REAL).
#include "grid_2d.h"
#include "workers.h"

void VORN_2D(int Nx, int Ny, std::uint32_t iterations) {
  Grid2D<VORN_REAL> grid(Nx, Ny);
  // First row and first column of each worker's share in either phase.
  static constexpr int X1[2] = {0, 1}, Y1[2] = {0, 1};
  static constexpr int X2[2] = {1, 0}, Y2[2] = {0, 1};
  vorn::RunWorkers(2, [&](int k, vorn::Barrier& barrier) {
    for (std::uint32_t sweep = 0; sweep < iterations; ++sweep) {
      grid.relaxPass(Y1[k], X1[k]);
      if (!barrier.arriveAndWait()) return;
      grid.relaxPass(Y2[k], X2[k]);
      if (!barrier.arriveAndWait()) return;
    }
  });
  grid.writeBack();
}
