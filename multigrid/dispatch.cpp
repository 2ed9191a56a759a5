// The solver compiled for the widest vectors the processor runs: release
// binaries must run on any x86-64, and the passes over the grid are where
// the time goes.
#include "solver.h"

namespace multigrid {

#define MULTIGRID_ENTRIES                                                \
  Solution Solve(const Volume& roles, const SolveOptions& options);       \
  Inspection Inspect(const Volume& roles, const SolveOptions& options);
namespace avx512 { MULTIGRID_ENTRIES }
namespace avx2 { MULTIGRID_ENTRIES }
namespace baseline { MULTIGRID_ENTRIES }

namespace {

enum class Isa { kAvx512, kAvx2, kBaseline };

Isa Widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq"))
    return Isa::kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::kAvx2;
  return Isa::kBaseline;
}

}  // namespace

Solution Solve(const Volume& roles, const SolveOptions& options) {
  switch (Widest()) {
    case Isa::kAvx512: return avx512::Solve(roles, options);
    case Isa::kAvx2: return avx2::Solve(roles, options);
    default: return baseline::Solve(roles, options);
  }
}

Inspection Inspect(const Volume& roles, const SolveOptions& options) {
  switch (Widest()) {
    case Isa::kAvx512: return avx512::Inspect(roles, options);
    case Isa::kAvx2: return avx2::Inspect(roles, options);
    default: return baseline::Inspect(roles, options);
  }
}

}  // namespace multigrid
