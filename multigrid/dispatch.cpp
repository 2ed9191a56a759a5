// The solver compiled for the widest vectors the processor runs: release
// binaries must run on any x86-64, and the passes over the grid are where
// the time goes.
#include "solver.h"

namespace multigrid {

namespace avx512 { Solution Solve(const Volume& roles, const SolveOptions& options); }
namespace avx2 { Solution Solve(const Volume& roles, const SolveOptions& options); }
namespace baseline { Solution Solve(const Volume& roles, const SolveOptions& options); }

Solution Solve(const Volume& roles, const SolveOptions& options) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq"))
    return avx512::Solve(roles, options);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2::Solve(roles, options);
  return baseline::Solve(roles, options);
}

}  // namespace multigrid
