// A test bridge into the study program's solver: the hierarchy it builds on
// a sample, each level assembled, and what its passes do, for the tests to
// check against an assembled reference of their own.
//
//   multigrid_probe SAMPLE [--axis A] [--coarsening C] [--fine F] [--double] [--threads N]
//                   [--conductivity K1,K2,...] [--periodic] [--cell] [--solve]
//
// SAMPLE as vorn reads it (nonzero is pore; with --conductivity, value v
// is a phase of conductivity Kv, values past the list insulate); with
// --periodic, its sides across the current periodic; with --cell, the
// sample as a periodic cell (multigrid::Network::periodicCell).  Writes records to standard
// output, each a line "<name> <count> <i8|f8>" followed by count 8-byte
// little-endian numbers: per level "level" (kind, nx, ny, nz, unknowns,
// links, bytes), "cell", "aggregate", "row_start", "column", "value",
// "applied" (see multigrid::AssembledLevel); then "preconditioned".  With
// --solve, a whole solve's "potential" on the fine unknowns and "result"
// (iterations, relative residual, current 0, current 1, error estimate,
// whether those are of the residual recomputed, converged) and the "fine"
// level's kind instead.
#include <algorithm>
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
  if (argc < 2)
    imgio::Error("usage : multigrid_probe SAMPLE [--axis A] [--coarsening C] [--fine F] [--double] [--threads N] "
                 "[--conductivity K1,K2,...] [--periodic] [--cell] [--solve]");
  multigrid::SolveOptions options;
  study::PhaseSelection phases;
  int axis = 0;
  bool solve = false;
  for (int k = 2; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--double") options.doubleVectors = true;
    else if (arg == "--solve") solve = true;
    else if (arg == "--periodic") options.network.periodicSides = true;
    else if (arg == "--cell") options.network.periodicSides = options.network.periodicCell = true;
    else if (arg == "--threads" && k + 1 < argc) options.threads = study::ParseCount("multigrid_probe", arg, argv[++k], 1, 64);
    else if (arg == "--axis" && k + 1 < argc) axis = study::ParseCount("multigrid_probe", arg, argv[++k], 0, 2);
    else if (arg == "--conductivity" && k + 1 < argc) {
      std::string list = argv[++k];
      for (std::size_t start = 0, value = 1; start <= list.size(); ++value) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, comma - start);
        phases.add({study::PoreSelection(std::to_string(value)),
                    study::ParseNumber("multigrid_probe", arg, item.c_str(), 0, 1e300)});
        start = comma + 1;
      }
    }
    else if (arg == "--coarsening" && k + 1 < argc) {
      const std::string c = argv[++k];
      options.coarsening = c == "blocks" ? multigrid::Coarsening::kBlocks
                           : c == "pieces" ? multigrid::Coarsening::kPieces
                                           : multigrid::Coarsening::kAuto;
    } else if (arg == "--fine" && k + 1 < argc) {
      const std::string f = argv[++k];
      options.fineForm = f == "grid" ? multigrid::FineForm::kGrid
                         : f == "bricks" ? multigrid::FineForm::kBricks
                                         : multigrid::FineForm::kAuto;
    } else imgio::Error("multigrid_probe: bad option " + arg);
  }
  study::Sample sample = study::ReadSample(study::ListMask(argv[1], "-"), phases, [](int) {});
  multigrid::Volume roles = study::Turned(sample.mask, axis);
  const multigrid::Volume phaseOf = study::Copy(roles);
  const std::vector<double> conductivity = phases.conductivities();
  for (std::uint8_t& cell : roles.cells) cell = conductivity[cell] > 0;
  if (phases.graded()) {
    options.network.conductivity = conductivity;
    options.network.phases = &phaseOf;
  }
  if (options.network.periodicCell) {
    multigrid::SortCellClusters(roles);
  } else {
    multigrid::SortClusters(roles, options.network.periodicSides);
  }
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
    Put("fine", std::vector<std::int64_t>{solution.hierarchy[0].kind});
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
