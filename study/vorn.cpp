// vorn: the relative conductivity of a sample's pore space, in one command.
//
// Reads the mask, sorts out the pore clusters that join both electrodes,
// solves for the potential with multigrid-preconditioned conjugate
// gradients, and prints a summary per direction of the applied potential.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clusters.h"
#include "error.h"
#include "fields.h"
#include "options.h"
#include "outputs.h"
#include "sample.h"
#include "solver.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using study::AxisResult;

constexpr const char* kUsage = R"(usage: vorn [options] SAMPLE

SAMPLE is a mask TIFF of one image (2D), a TIFF of several images or a
directory of mask slices (3D); a nonzero sample is pore unless --pore says
otherwise.  Prints the relative conductivity, formation factor and tortuosity
factor of the pore space between electrodes on two opposite faces.

)";

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Main(int argc, char** argv) {
  Clock::time_point start = Clock::now();
  study::Options options = study::ParseOptions("vorn", argc, argv);
  study::Progress progress("vorn", options.quiet);
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::fputs(study::kOptionsHelp, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vorn %s\n", study::kVersion);
    return 0;
  }
  study::MaskListing listing = study::ListMask(options.sample, options.slices);
  study::FitAxes("vorn", options, listing.stack);
  study::CheckOutputs("vorn", options, listing);
  const int depth = static_cast<int>(listing.slices.size());
  study::Sample sample = study::ReadSample(std::move(listing), options.pore, [&](int z) {
    progress.note("reading slice " + std::to_string(z + 1) + " of " + std::to_string(depth));
  });
  study::WarnOfPhases("vorn", options.sample, sample.census);
  const double readSeconds = Since(start);
  const std::string slices = sample.stack ? study::SlicesText(options.sample, sample.listing) : "";

  study::JsonWriter json;
  const int nx = sample.mask.nx, ny = sample.mask.ny, nz = sample.mask.nz;  // as stored, whatever the axis
  study::BeginJson(json, "vorn", options, sample.listing, nx, ny, nz);

  bool allConverged = true;
  for (std::size_t k = 0; k < options.axes.size(); ++k) {
    Clock::time_point axisStart = k == 0 ? start : Clock::now();
    const int axis = options.axes[k];
    multigrid::Volume roles = study::Turned(sample.mask, axis);
    if (k + 1 == options.axes.size()) sample.mask = {};  // its last use
    std::optional<study::SlicePictures> pictures;
    if (!options.pictures.empty()) pictures.emplace(roles, axis);  // while roles is still the mask
    AxisResult result = study::NewAxis(options, axis, nx, ny, nz, sample.stack, slices, k == 0 ? readSeconds : 0);
    progress.note(std::string("axis ") + result.axis + "  labelling the clusters", true);
    Clock::time_point clustersStart = Clock::now();
    result.census = multigrid::SortClusters(roles);
    result.clusterSeconds = Since(clustersStart);
    multigrid::Solution solution = study::SolveAxis(
        options, progress, result,
        [&roles](const multigrid::SolveOptions& solve) { return multigrid::Solve(roles, solve); });
    allConverged = allConverged && (!result.percolates || result.converged);
    result.seconds = Since(axisStart);
    result.peakBytes = study::PeakMemory();
    study::PrintSummary(result);
    std::fflush(stdout);
    study::WriteAxis(json, result, solution.history);

    const multigrid::Field<double>* potential = result.percolates ? &solution.potential : nullptr;
    if (!options.field.empty())
      study::StoreCells(study::FieldPath(options, options.field, axis), sample.stack, roles, axis, options.fieldFormat,
                        [&](int x, int y, int z) { return study::CellPotential(roles, potential, x, y, z); });
    if (!options.current.empty())
      study::StoreCells(study::FieldPath(options, options.current, axis), sample.stack, roles, axis,
                        study::CurrentFormat(options.fieldFormat), [&](int x, int y, int z) {
                          return potential ? study::CurrentDensity(roles, *potential, x, y, z) : 0.0;
                        });
    if (pictures) pictures->store(options.pictures, roles, potential, solution.history, options.solve);
  }
  study::EndJson(json);
  if (!options.json.empty()) study::StoreJson(options.json, json);
  return allConverged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
