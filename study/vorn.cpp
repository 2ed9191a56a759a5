// vorn: the relative conductivity of a sample's pore space, in one command.
//
// Reads the mask, sorts out the pore clusters that join both electrodes,
// solves for the potential with multigrid-preconditioned conjugate
// gradients, and prints a summary per direction of the applied potential.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "axes.h"
#include "clusters.h"
#include "error.h"
#include "fields.h"
#include "options.h"
#include "outputs.h"
#include "sample.h"
#include "solver.h"
#include "summary.h"
#include "tensor.h"

namespace {

// Ends in a blank line because Main prints kOptionsHelp straight after it.
constexpr const char* kUsage = R"(usage: vorn [options] SAMPLE

SAMPLE is a mask TIFF of one image (2D), a TIFF of several images or a
directory of mask slices (3D); a nonzero sample is pore unless --pore or
--phase say otherwise.  Prints the relative conductivity, formation factor
and tortuosity factor of the conducting space between electrodes on two
opposite faces, or with --tensor the conductivity tensor of the sample.

)";

// vorn's steps: the sample whole in memory, solved on this machine.
class Steps : public study::AxisSteps {
 public:
  // Keeps references, so the options and the sample must outlive the object. The sample is not
  // const because turn() may empty its mask.
  Steps(const study::Options& options, study::Sample& sample) : options_(options), sample_(sample) {}

  // The mask is dropped only after the turned volume has been made from it. No turn may follow one
  // with lastUse set, as it would find an empty mask.
  multigrid::Volume turn(int axis, bool lastUse) override {
    multigrid::Volume turned = study::Turned(sample_.mask, axis);
    if (lastUse) sample_.mask = {};
    return turned;
  }
  multigrid::Volume copy(const multigrid::Volume& turned) override { return study::Copy(turned); }
  // From here until storeOutputs() resets it, pictures_ holds this axis's pictures; without this
  // call storeOutputs() skips them.
  void beginPictures(const multigrid::Volume& turnedMask, int axis) override { pictures_.emplace(turnedMask, axis); }
  multigrid::ClusterCensus sortClusters(multigrid::Volume& roles) override {
    return multigrid::SortClusters(roles, options_.periodicSides, options_.solve.threads);
  }
  // Takes no account of options_.periodicSides, unlike sortClusters(): the cell wraps whatever
  // that option says.
  multigrid::ClusterCensus sortCellClusters(multigrid::Volume& roles) override {
    return multigrid::SortCellClusters(roles, options_.solve.threads);
  }
  // The potential is not const because its halo plane nz is filled here, before the sums read it.
  // For an image plane 0 is copied to plane 1, so a cell's link along z joins equal potentials and
  // carries nothing.
  std::array<double, 3> cellLinkCurrents(const multigrid::Volume& roles, multigrid::Field<double>& potential,
                                         const multigrid::Network& network) override {
    // The plane after the last is the first.
    std::copy_n(potential.plane(0), potential.layout().plane, potential.plane(roles.nz));
    // The first plane also serves as the plane above for roles and phases, passed as a pointer to
    // its first cell.
    return study::CellLinkCurrents(roles, potential, network, roles.line(0, 0),
                                   network.phases ? network.phases->line(0, 0) : nullptr, options_.solve.threads);
  }
  multigrid::Solution solve(const multigrid::Volume& roles, const multigrid::SolveOptions& settings) override {
    return multigrid::Solve(roles, settings);
  }
  long long peakMemory() override { return study::PeakMemory(); }

  // Each output is optional, and an empty path skips it. `potential` may be null, in which case
  // the current is stored as 0 in each cell.
  void storeOutputs(int axis, const multigrid::Volume& roles, const multigrid::Network& network,
                    multigrid::Field<double>* potential, const std::vector<multigrid::Step>& history) override {
    const bool stack = sample_.stack;
    if (!options_.field.empty())
      study::StoreCells(study::FieldPath(options_, options_.field, axis), stack, roles, axis, options_.fieldFormat,
                        [&](int x, int y, int z) { return study::CellPotential(roles, potential, x, y, z); });
    if (!options_.current.empty())
      study::StoreCells(study::FieldPath(options_, options_.current, axis), stack, roles, axis,
                        study::CurrentFormat(options_.fieldFormat), [&](int x, int y, int z) {
                          return potential ? study::CurrentDensity(roles, *potential, network, x, y, z) : 0.0;
                        });
    if (pictures_) pictures_->store(options_.pictures, roles, potential, network, history, options_.solve);
    // Releases the pictures and keeps them from being stored again for the next axis.
    pictures_.reset();
  }

 private:
  const study::Options& options_;
  study::Sample& sample_;
  std::optional<study::SlicePictures> pictures_;
};

int Main(int argc, char** argv) {
  // Taken first, so that the reported seconds include parsing the options and reading the sample.
  const study::Clock::time_point start = study::Clock::now();
  study::Options options = study::ParseOptions("vorn", argc, argv);
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::fputs(study::kOptionsHelp, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vorn %s\n", study::kVersion);
    return 0;
  }
  study::Progress progress("vorn", options.quiet);
  study::MaskListing listing = study::ListMask(options.sample, options.slices);
  study::FitToSample("vorn", options, listing);
  // Comes before ReadSample, so that a failure here costs no reading of slices.
  study::CheckOutputs("vorn", options, listing);
  // Must be taken before the listing is moved into ReadSample.
  const int depth = static_cast<int>(listing.slices.size());
  // The callback gets slices counted from 0, while the progress line counts from 1.
  study::Sample sample = study::ReadSample(std::move(listing), options.phases, [&](int z) {
    progress.reading(z + 1, depth);
  });
  study::WarnOfPhases("vorn", options.sample, sample.census);
  // Copies the sizes now, because the last turn empties sample.mask. The seconds passed here run
  // from the start to the end of reading.
  const study::SampleFacts facts{sample.mask.nx, sample.mask.ny, sample.mask.nz, sample.stack,
                                 sample.stack ? study::SlicesText(options.sample, sample.listing) : "",
                                 study::Since(start)};

  study::JsonWriter json;
  study::BeginJson(json, "vorn", options, sample.listing, facts.nx, facts.ny, facts.nz);
  Steps steps(options, sample);
  const bool converged = study::StudySample(options, facts, steps, progress, json, start);
  // The JSON is stored even when a solve did not converge; the exit status of 1 tells that case
  // apart.
  if (!options.json.empty()) study::StoreJson(options.json, json);
  return converged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
