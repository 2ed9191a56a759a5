// A test bridge into the study program's solver: the hierarchy it builds on
// a sample, each level assembled, and what its passes do, for the tests to
// check against an assembled reference of their own.
//
//   multigrid_probe SAMPLE [--axis A] [--coarsening C] [--double] [--threads N] [--solve]
//
// SAMPLE as vorn reads it (nonzero is pore).  Writes records to standard
// output, each a line "<name> <count> <i8|f8>" followed by count 8-byte
// little-endian numbers: per level "level" (kind, nx, ny, nz, unknowns,
// links, bytes), "cell", "aggregate", "row_start", "column", "value",
// "applied" (see multigrid::AssembledLevel); then "preconditioned".  With
// --solve, a whole solve's "potential" on the fine unknowns and "result"
// (iterations, relative residual, current 0, current 1, error estimate,
// whether those are of the residual recomputed, converged) instead.
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "clusters.h"
#include "error.h"
#include "sample.h"
#include "solver.h"
#include "summary.h"

namespace {

template <class T>
void Put(const char* name, const std::vector<T>& values) {
  static_assert(sizeof(T) == 8);
  std::printf("%s %zu %s\n", name, values.size(), std::is_floating_point_v<T> ? "f8" : "i8");
  if (!values.empty()) std::fwrite(values.data(), sizeof(T), values.size(), stdout);  // an empty one's data() may be null
}

int Probe(int argc, char** argv) {
  if (argc < 2) imgio::Error("usage : multigrid_probe SAMPLE [--axis A] [--coarsening C] [--double] [--threads N] [--solve]");
  multigrid::SolveOptions options;
  int axis = 0;
  bool solve = false;
  for (int k = 2; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--double") options.doubleVectors = true;
    else if (arg == "--solve") solve = true;
    else if (arg == "--threads" && k + 1 < argc) options.threads = study::ParseCount("multigrid_probe", arg, argv[++k], 1, 64);
    else if (arg == "--axis" && k + 1 < argc) axis = study::ParseCount("multigrid_probe", arg, argv[++k], 0, 2);
    else if (arg == "--coarsening" && k + 1 < argc) {
      const std::string c = argv[++k];
      options.coarsening = c == "blocks" ? multigrid::Coarsening::kBlocks
                           : c == "pieces" ? multigrid::Coarsening::kPieces
                                           : multigrid::Coarsening::kAuto;
    } else imgio::Error("multigrid_probe: bad option " + arg);
  }
  study::Sample sample = study::ReadSample(study::ListMask(argv[1], "-"), study::PoreSelection(), [](int) {});
  multigrid::Volume roles = study::Turned(sample.mask, axis);
  multigrid::SortClusters(roles);
  if (solve) {
    multigrid::Solution solution = multigrid::Solve(roles, options);
    std::vector<double> potential;
    for (int z = 0; z < roles.nz; ++z)
      for (int y = 0; y < roles.ny; ++y)
        for (int x = 0; x < roles.nx; ++x)
          if (roles.cells[roles.index(x, y, z)] == multigrid::kConducting) potential.push_back(solution.potential.line(z, y)[x]);
    const multigrid::Step& last = solution.last;
    Put("potential", potential);
    Put("result", std::vector<double>{double(last.iteration), last.residual, last.current0, last.current1,
                                      last.errorEstimate, double(last.recomputed), double(solution.converged)});
    return 0;
  }
  const multigrid::Inspection inspection = multigrid::Inspect(roles, options);
  for (const multigrid::AssembledLevel& level : inspection.levels) {
    const multigrid::LevelReport& r = level.report;
    Put("level", std::vector<std::int64_t>{r.kind, level.nx, level.ny, level.nz, r.unknowns, r.links, r.bytes});
    Put("cell", level.cell);
    Put("aggregate", level.aggregate);
    Put("row_start", level.rowStart);
    Put("column", level.column);
    Put("value", level.value);
    Put("applied", level.applied);
  }
  Put("preconditioned", inspection.preconditioned);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Probe, argc, argv); }
