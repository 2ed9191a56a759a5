// vorn_mpi: vorn's study of a sample, on MPI ranks that each hold a slab of
// the stack's slices.
//
// Every rank reads its own slices, turns its slab with the others for the
// axis (the solver drives the current along x, the slabs are of z), sorts
// out the clusters with the others, and runs the same solver as vorn on its
// slab (see multigrid/solver.h); rank 0 prints and writes the JSON.  The
// fields are turned back, and every rank writes its own slices of them,
// under the names vorn gives them.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "axes.h"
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
#include "tensor.h"

namespace {


constexpr const char* kUsage = R"(usage: mpirun -np N vorn_mpi [options] SAMPLE

vorn on MPI ranks, each holding a slab of the stack's slices (at least two
per rank; --axis z also needs two columns per rank).  SAMPLE is as vorn
takes it (a 2D image needs one rank).  Prints vorn's summary, the peak
memory added up over the ranks; --threads counts each rank's threads.

)";

// "N (slabs of a to b slices)": the first and the last rank's share.
std::string RanksText(const std::vector<int>& bounds, int axis) {
  const int last = static_cast<int>(bounds.size()) - 2;
  return std::to_string(last + 1) + " (slabs of " + std::to_string(bounds[1] - bounds[0]) + " to " +
         std::to_string(bounds[last + 1] - bounds[last]) + (axis == 2 ? " columns)" : " slices)");
}

// vorn_mpi's steps: each rank holds a slab of the sample, turned across the
// ranks for each axis (the slabs are of z, the solver's current runs along
// x), and takes part in every step of the others.
class Steps : public study::AxisSteps {
 public:
  Steps(const study::Options& options, const distributed::Ranks& ranks, distributed::Slab& slab)
      : options_(options), ranks_(ranks), slab_(slab) {
    for (int axis : study::StudiedAxes(options, slab.listing.stack))  // every axis's split checked before any work
      turnedBounds_[axis] = distributed::TurnedBounds(ranks, axis, slab.listing.width, slab.bounds);
  }

  multigrid::Volume turn(int axis, bool lastUse) override {
    turning_.emplace(distributed::Turning{axis, slab_, turnedBounds_[axis]});
    const int nx = slab_.listing.width, ny = slab_.listing.height, rank = ranks_.rank();
    // The mask's last use is not held through the solve; along x, it is
    // the solver's roles as it stands.
    if (axis == 0 && lastUse) return std::move(slab_.mask);
    int tnx = nx, tny = ny, tnz = slab_.planes;
    study::Turn(axis, tnx, tny, tnz);
    const std::vector<int>& bounds = turning_->turnedBounds;
    multigrid::Volume turned;
    ranks_.Together([&] { turned = multigrid::Volume::Zeros(tnx, tny, bounds[rank + 1] - bounds[rank]); });
    distributed::TurnSlab(ranks_, axis, nx, ny, slab_.bounds, bounds, slab_.mask.cells.data(), turned.cells.data());
    if (lastUse) slab_.mask = {};
    return turned;
  }
  std::string ranks(int axis) const override { return RanksText(turnedBounds_[axis], axis); }
  multigrid::Volume copy(const multigrid::Volume& turned) override {
    multigrid::Volume copied;
    ranks_.Together([&] { copied = study::Copy(turned); });
    return copied;
  }
  void sum(std::vector<std::int64_t>& counts) override {
    ranks_.Sum(counts.data(), static_cast<int>(counts.size()));
  }
  void beginPictures(const multigrid::Volume& turnedMask, int) override {
    ranks_.Together([&] { pictures_.emplace(turnedMask, *turning_, ranks_.rank()); });
  }
  multigrid::ClusterCensus sortClusters(multigrid::Volume& roles) override {
    return distributed::SortSlabClusters(roles, ranks_, options_.periodicSides, options_.solve.threads);
  }
  multigrid::ClusterCensus sortCellClusters(multigrid::Volume& roles) override {
    return distributed::SortSlabCellClusters(roles, ranks_, options_.solve.threads);
  }
  std::array<double, 3> cellLinkCurrents(const multigrid::Volume& roles, multigrid::Field<double>& potential,
                                         const multigrid::Network& network) override {
    // The first plane of the slab above (of the first slab, past the last):
    // the periodic cell's sides are periodic, so the faces go round the ring.
    const distributed::SlabCurrents faces(ranks_, roles, potential, network);
    std::array<double, 3> sums = study::CellLinkCurrents(roles, potential, network, faces.rolesAbove(),
                                                         faces.phasesAbove(), options_.solve.threads);
    ranks_.SumInOrder(sums.data(), 3);
    return sums;
  }
  multigrid::Solution solve(const multigrid::Volume& roles, const multigrid::SolveOptions& settings) override {
    // A lone rank solves as vorn does; more split vorn's fine level into
    // slabs and share its coarse levels, so that the iterations are the
    // same on any number of ranks.
    distributed::SlabPeers peers(ranks_, turning_->turnedBounds, settings.network.periodicSides);
    multigrid::SolveOptions split = settings;
    if (ranks_.count() > 1) split.peers = &peers;
    multigrid::Solution solved;
    ranks_.Together([&] { solved = multigrid::Solve(roles, split); });
    return solved;
  }
  long long peakMemory() override {
    std::int64_t peak = study::PeakMemory();
    ranks_.Sum(&peak, 1);
    return peak;
  }
  bool reports() const override { return ranks_.root(); }

  void storeOutputs(int axis, const multigrid::Volume& roles, const multigrid::Network& network,
                    multigrid::Field<double>* potential, const std::vector<multigrid::Step>& history) override {
    if (!options_.field.empty())
      distributed::StoreSlabCells(ranks_, study::FieldPath(options_, options_.field, axis), *turning_, roles,
                                  options_.fieldFormat,
                                  [&](int x, int y, int z) { return study::CellPotential(roles, potential, x, y, z); });
    std::optional<distributed::SlabCurrents> currents;
    if (potential && (!options_.current.empty() || pictures_))
      currents.emplace(ranks_, roles, *potential, network);
    if (!options_.current.empty())
      distributed::StoreSlabCells(ranks_, study::FieldPath(options_, options_.current, axis), *turning_, roles,
                                  study::CurrentFormat(options_.fieldFormat),
                                  [&](int x, int y, int z) { return currents ? (*currents)(x, y, z) : 0.0; });
    if (pictures_)
      pictures_->store(ranks_, options_.pictures, roles, potential, currents ? &*currents : nullptr, history,
                       options_.solve);
    pictures_.reset();
  }

 private:
  const study::Options& options_;
  const distributed::Ranks& ranks_;
  distributed::Slab& slab_;
  std::vector<int> turnedBounds_[3];
  std::optional<distributed::Turning> turning_;  // the axis's
  std::optional<distributed::SlabPictures> pictures_;
};

int Main(int argc, char** argv, const distributed::Ranks& ranks) {
  const study::Clock::time_point start = study::Clock::now();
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
      study::FitToSample("vorn_mpi", options, listing);
      study::CheckOutputs("vorn_mpi", options, listing);
    });
    study::Progress progress("vorn_mpi", options.quiet || !ranks.root());  // rank 0 tells of its own slab
    distributed::Slab slab = distributed::ReadSlab(ranks, std::move(listing), options.phases, [&](int k, int count) {
      progress.reading(k, count, " on each rank");
    });
    const study::ValueCensus census = distributed::GatherCensus(ranks, slab.census);
    if (ranks.root()) study::WarnOfPhases("vorn_mpi", options.sample, census);
    Steps steps(options, ranks, slab);
    const study::SampleFacts facts{slab.listing.width, slab.listing.height, slab.planes, slab.listing.stack,
                                   slab.listing.stack ? study::SlicesText(options.sample, slab.listing) : "",
                                   study::Since(start)};

    study::JsonWriter json;
    study::BeginJson(json, "vorn_mpi", options, slab.listing, facts.nx, facts.ny, facts.nz, ranks.count());
    const bool converged = study::StudySample(options, facts, steps, progress, json, start);
    if (!options.json.empty())
      ranks.Together([&] {
        if (ranks.root()) study::StoreJson(options.json, json);
      });
    return converged ? 0 : 1;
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
