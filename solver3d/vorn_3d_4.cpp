// Four-thread red-black kernel: each worker takes a block of consecutive
// rows of the stack (a quarter of all planes' rows).  The result equals the
// red-black kernel's bit for bit.  Built once per working precision
// (VORN_REAL).
#include "driver_3d.h"
#include "sweeps.h"

namespace {

void RelaxOnFourThreads(vorn::Grid3D<VORN_REAL>& grid, std::uint64_t sweeps) {
  vorn::RedBlackThreaded<vorn::KernelRule>(grid, sweeps, 4);
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(vorn::Solve3D<VORN_REAL, RelaxOnFourThreads>, argc, argv); }
