// Threaded red-black kernel: two workers, each with a block of consecutive
// rows.  The result equals the red-black kernel's bit for bit.  Built once
// per working precision (VORN_REAL).
#include "driver_2d.h"
#include "sweeps.h"

namespace {

void RelaxOnTwoThreads(vorn::Grid2D<VORN_REAL>& grid, std::uint64_t sweeps) {
  vorn::RedBlackThreaded<vorn::KernelRule>(grid, sweeps, 2);
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(vorn::Solve2D<VORN_REAL, RelaxOnTwoThreads>, argc, argv); }
