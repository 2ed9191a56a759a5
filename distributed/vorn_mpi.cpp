// vorn_mpi: vorn's study of a sample, on MPI ranks that each hold a slab of
// the stack's slices.
//
// Every rank reads its own slices, turns its slab with the others for the
// axis (the solver drives the current along x, the slabs are of z), sorts
// out the clusters with the others, and runs the same solver as vorn on its
// slab (see multigrid/solver.h); rank 0 prints and writes the JSON.  The
// fields are turned back, and every rank writes its own slices of them,
// under the names vorn gives them.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "outputs.h"
#include "ranks.h"
#include "sample.h"
#include "slab.h"
#include "slab_clusters.h"
#include "slab_fields.h"
#include "slab_turn.h"
#include "solver.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: mpirun -np N vorn_mpi [options] SAMPLE

vorn on MPI ranks, each holding a slab of the stack's slices (at least two
per rank; --axis z also needs two columns per rank).  SAMPLE is as vorn
takes it (a 2D image needs one rank).  Prints vorn's summary, the peak
memory added up over the ranks; --threads counts each rank's threads.

)";

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "N (slabs of a to b slices)": the first and the last rank's share.
std::string RanksText(const std::vector<int>& bounds, int axis) {
  const int last = static_cast<int>(bounds.size()) - 2;
  return std::to_string(last + 1) + " (slabs of " + std::to_string(bounds[1] - bounds[0]) + " to " +
         std::to_string(bounds[last + 1] - bounds[last]) + (axis == 2 ? " columns)" : " slices)");
}

int Main(int argc, char** argv, const distributed::Ranks& ranks) {
  Clock::time_point start = Clock::now();
  try {
    study::Options options;
    ranks.Together([&] { options = study::ParseOptions("vorn_mpi", argc, argv); });
    if (options.help) {
      if (ranks.root()) {
        std::fputs(kUsage, stdout);
        std::fputs(study::kOptionsHelp, stdout);
      }
      return 0;
    }
    if (options.version) {
      if (ranks.root()) std::printf("vorn_mpi %s\n", study::kVersion);
      return 0;
    }
    study::MaskListing listing = distributed::ListSlab(ranks, options.sample, options.slices);
    ranks.Together([&] {
      if (options.solve.coarsening == multigrid::Coarsening::kPieces)
        imgio::Error("vorn_mpi: --coarsening pieces: a split solve takes blocks only");
      study::FitAxes("vorn_mpi", options, listing.stack);
      study::CheckOutputs("vorn_mpi", options, listing);
    });
    study::Progress progress("vorn_mpi", options.quiet || !ranks.root());  // rank 0 tells of its own slab
    distributed::Slab slab = distributed::ReadSlab(ranks, std::move(listing), options.pore, [&](int k, int count) {
      progress.note("reading slice " + std::to_string(k) + " of " + std::to_string(count) + " on each rank");
    });
    const study::ValueCensus census = distributed::GatherCensus(ranks, slab.census);
    if (ranks.root()) study::WarnOfPhases("vorn_mpi", options.sample, census);
    const int nx = slab.listing.width, ny = slab.listing.height;
    std::vector<std::vector<int>> turnedBounds;  // per axis, checked before any work
    for (int axis : options.axes) turnedBounds.push_back(distributed::TurnedBounds(ranks, axis, nx, slab.bounds));
    const double readSeconds = Since(start);
    const std::string slices = slab.listing.stack ? study::SlicesText(options.sample, slab.listing) : "";

    study::JsonWriter json;
    study::BeginJson(json, "vorn_mpi", options, slab.listing, nx, ny, slab.planes, ranks.count());

    bool allConverged = true;
    for (std::size_t k = 0; k < options.axes.size(); ++k) {
      Clock::time_point axisStart = k == 0 ? start : Clock::now();
      const int axis = options.axes[k];
      const distributed::Turning turning{axis, slab, turnedBounds[k]};
      const int rank = ranks.rank();
      int tnx = nx, tny = ny, tnz = slab.planes;
      study::Turn(axis, tnx, tny, tnz);
      // The mask's last use is not held through the solve; along x, it is
      // the solver's roles as it stands.
      const bool lastUse = k + 1 == options.axes.size();
      multigrid::Volume roles;
      if (axis == 0 && lastUse) {
        roles = std::move(slab.mask);
      } else {
        ranks.Together([&] {
          roles = multigrid::Volume::Zeros(tnx, tny, turning.turnedBounds[rank + 1] - turning.turnedBounds[rank]);
        });
        distributed::TurnSlab(ranks, axis, nx, ny, slab.bounds, turning.turnedBounds, slab.mask.cells.data(),
                              roles.cells.data());
        if (lastUse) slab.mask = {};
      }
      std::optional<distributed::SlabPictures> pictures;
      if (!options.pictures.empty()) ranks.Together([&] { pictures.emplace(roles, turning, rank); });

      study::AxisResult result =
          study::NewAxis(options, axis, nx, ny, slab.planes, slab.listing.stack, slices, k == 0 ? readSeconds : 0);
      result.ranks = RanksText(turning.turnedBounds, axis);
      progress.note(std::string("axis ") + result.axis + "  labelling the clusters", true);
      Clock::time_point clustersStart = Clock::now();
      result.census = distributed::SortSlabClusters(roles, ranks);
      result.clusterSeconds = Since(clustersStart);
      distributed::SlabLink link(ranks, turning.turnedBounds);
      multigrid::Solution solution = study::SolveAxis(
          options, progress, result, [&](multigrid::SolveOptions solve) {
            // Always a split solve, one rank included: its hierarchy, and
            // so its iterations, are then the same on any number of ranks.
            solve.link = &link;
            multigrid::Solution solved;
            ranks.Together([&] { solved = multigrid::Solve(roles, solve); });
            return solved;
          });
      allConverged = allConverged && (!result.percolates || result.converged);
      result.seconds = Since(axisStart);
      std::int64_t peak = study::PeakMemory();
      ranks.Sum(&peak, 1);
      result.peakBytes = peak;
      if (ranks.root()) {
        study::PrintSummary(result);
        std::fflush(stdout);
        study::WriteAxis(json, result, solution.history);
      }

      multigrid::Field<double>* potential = result.percolates ? &solution.potential : nullptr;
      if (!options.field.empty())
        distributed::StoreSlabCells(ranks, study::FieldPath(options, options.field, axis), turning, roles,
                                    options.fieldFormat, [&](int x, int y, int z) {
                                      return study::CellPotential(roles, potential, x, y, z);
                                    });
      std::optional<distributed::SlabCurrents> currents;
      if (potential && (!options.current.empty() || pictures)) currents.emplace(ranks, roles, *potential);
      if (!options.current.empty())
        distributed::StoreSlabCells(ranks, study::FieldPath(options, options.current, axis), turning, roles,
                                    study::CurrentFormat(options.fieldFormat),
                                    [&](int x, int y, int z) { return currents ? (*currents)(x, y, z) : 0.0; });
      if (pictures)
        pictures->store(ranks, options.pictures, roles, potential, currents ? &*currents : nullptr, solution.history,
                        options.solve);
    }
    study::EndJson(json);
    if (!options.json.empty())
      ranks.Together([&] {
        if (ranks.root()) study::StoreJson(options.json, json);
      });
    return allConverged ? 0 : 1;
  } catch (const distributed::Stopped&) {
    return 1;
  }
}

distributed::Ranks* g_ranks = nullptr;

int Main(int argc, char** argv) { return Main(argc, argv, *g_ranks); }

}  // namespace

int main(int argc, char** argv) {
  distributed::Ranks ranks(&argc, &argv);
  g_ranks = &ranks;
  return imgio::RunTool(Main, argc, argv);
}
