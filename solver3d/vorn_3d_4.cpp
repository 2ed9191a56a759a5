// Four-thread red-black kernel.  Each worker takes a block of consecutive
// rows of the stack (a quarter of all planes' rows), so that each walks its
// part of the grid once per colour: the red cells in the first phase of a
// sweep, the black ones in the second, with a barrier after each phase.  An
// update writes only its own cell and reads only face neighbours of the other
// colour, which nobody writes in that phase, so no cell is written by two
// threads or read while written, and the result equals the red-black
// kernel's bit for bit.  Built once per working precision (VORN_REAL).
#include "grid_3d.h"
#include "workers.h"

void VORN_3D(int Nx, int Ny, int Nz, unsigned long iterations) {
  Grid3D<VORN_REAL> grid(Nx, Ny, Nz);
  const std::int64_t rows = static_cast<std::int64_t>(Ny) * Nz;
  vorn::RunWorkers(4, [&](int k, vorn::Barrier& barrier) {
    const std::int64_t first = vorn::ShareStart(rows, k, 4), last = vorn::ShareStart(rows, k + 1, 4);
    for (unsigned long sweep = 0; sweep < iterations; ++sweep) {
      grid.relaxColour(0, first, last);
      if (!barrier.arriveAndWait()) return;
      grid.relaxColour(1, first, last);
      if (!barrier.arriveAndWait()) return;
    }
  });
  grid.writeBack();
}
