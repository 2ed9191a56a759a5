// Threaded red-black kernel: two workers, each with a block of consecutive
// rows, so that each walks its half of the grid once per colour.  In a phase
// the workers write only cells of one colour and read only their neighbours,
// of the other colour, which nobody writes in that phase; a barrier separates
// the colours.  The result equals the red-black kernel's bit for bit.  Built
// once per working precision (VORN_REAL).
#include "grid_2d.h"
#include "workers.h"

void VORN_2D(int Nx, int Ny, std::uint32_t iterations) {
  Grid2D<VORN_REAL> grid(Nx, Ny);
  vorn::RunWorkers(2, [&](int k, vorn::Barrier& barrier) {
    const int first = static_cast<int>(vorn::ShareStart(Ny, k, 2));
    const int last = static_cast<int>(vorn::ShareStart(Ny, k + 1, 2));
    for (std::uint32_t sweep = 0; sweep < iterations; ++sweep) {
      grid.relaxColour(0, first, last);
      if (!barrier.arriveAndWait()) return;
      grid.relaxColour(1, first, last);
      if (!barrier.arriveAndWait()) return;
    }
  });
  grid.writeBack();
}
