// vorn: the relative conductivity of a sample's pore space, in one command.
//
// Reads the mask, sorts out the pore clusters that join both electrodes,
// solves for the potential with multigrid-preconditioned conjugate
// gradients, and prints a summary per direction of the applied potential.
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "clusters.h"
#include "csi.h"
#include "error.h"
#include "fields.h"
#include "json.h"
#include "output_file.h"
#include "sample.h"
#include "solver.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using study::AxisResult;

constexpr const char* kHelp = R"(usage: vorn [options] SAMPLE

SAMPLE is a mask TIFF of one image (2D), a TIFF of several images or a
directory of mask slices (3D); a nonzero sample is pore unless --pore says
otherwise.  Prints the relative conductivity, formation factor and tortuosity
factor of the pore space between electrodes on two opposite faces.

options:
  --axis x|y|z|all   direction of the applied potential; all: each in turn (default x)
  --tol T            relative residual to stop at (default 2e-8)
  --max-iter N       most iterations per axis (default 1000)
  --threads N        worker threads (default: the cores this process may use)
  --double           double-precision multigrid vectors (default: single)
  --pore LIST        the sample values that are pore, as quorl takes them: "2",
                     "1-255", "3-5,9" (default: every nonzero value)
  --field OUT        store the potential: a TIFF (2D) or a slice directory (3D);
                     with --axis all, OUT_x, OUT_y, OUT_z (before any .tif extension)
  --field-format F   suite16 (the suite's 16-bit encoding, default), float32, or
                     float32-deflate (the potential itself, for ImageJ, tifffile, PIL)
  --current OUT      store the current density magnitude, float32, named as --field
  --pictures DIR     PNG pictures of the middle slice (potential, current density)
                     and an SVG convergence curve, per axis
  --json FILE        the summary, settings and sample for scripts
  --slices LIST      a directory's slices: "-" every entry in natural order of the
                     names (default), a name file, or "-a.tif b.tif" (the names given)
  --quiet            no progress lines on standard error
  --help             this text
)";

struct Options {
  std::vector<int> axes{0};
  multigrid::SolveOptions solve;
  study::PoreSelection pore;
  std::string field;
  study::FieldFormat fieldFormat = study::FieldFormat::kSuite16;
  std::string current;
  std::string pictures;
  std::string json;
  std::string slices = "-";
  std::string sample;
  bool quiet = false;
};

const char kAxisNames[] = "xyz";

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.solve.threads = study::CoresAvailable();
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    auto value = [&]() -> const char* {
      if (k + 1 == argc) imgio::Error("vorn: missing value for " + arg);
      return argv[++k];
    };
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (arg == "--axis") {
      std::string axis = value();
      if (axis == "all") options.axes = {0, 1, 2};
      else if (axis.size() == 1 && std::string("xyz").find(axis) != std::string::npos)
        options.axes = {static_cast<int>(std::string("xyz").find(axis))};
      else imgio::Error("vorn: bad axis: " + axis);
    } else if (arg == "--tol") {
      options.solve.tolerance = study::ParseNumber("vorn", arg, value(), 1e-15, 1);
    } else if (arg == "--max-iter") {
      options.solve.maxIterations = study::ParseCount("vorn", arg, value(), 0, 1000000000);
    } else if (arg == "--threads") {
      options.solve.threads = study::ParseCount("vorn", arg, value(), 1, 1024);
    } else if (arg == "--double") {
      options.solve.doubleVectors = true;
    } else if (arg == "--pore") {
      options.pore = study::PoreSelection(value());
    } else if (arg == "--field") {
      options.field = value();
    } else if (arg == "--field-format") {
      std::string format = value();
      if (format == "suite16") options.fieldFormat = study::FieldFormat::kSuite16;
      else if (format == "float32") options.fieldFormat = study::FieldFormat::kFloat32;
      else if (format == "float32-deflate") options.fieldFormat = study::FieldFormat::kFloat32Deflate;
      else imgio::Error("vorn: bad field format: " + format);
    } else if (arg == "--current") {
      options.current = value();
    } else if (arg == "--pictures") {
      options.pictures = value();
    } else if (arg == "--json") {
      options.json = value();
    } else if (arg == "--slices") {
      options.slices = value();
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      imgio::Error("vorn: unknown option " + arg);
    } else if (!options.sample.empty()) {
      imgio::Error("vorn: more than one sample: " + options.sample + " and " + arg);
    } else {
      options.sample = arg;
    }
  }
  if (options.sample.empty()) imgio::Error("vorn: no sample given (vorn --help lists the options)");
  return options;
}

// Where the field `out` of one axis goes: `out` itself, or with --axis all
// OUT_x, OUT_y, OUT_z, the letter before a .tif or .tiff extension.
std::string FieldPath(const Options& options, const std::string& out, int axis) {
  if (options.axes.size() == 1) return out;
  std::string path = out;
  std::string suffix = std::string("_") + kAxisNames[axis];
  for (const char* extension : {".tif", ".tiff"}) {
    std::string e = extension;
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0)
      return path.substr(0, path.size() - e.size()) + suffix + e;
  }
  return path + suffix;
}

// The first and last slice of a directory, so that a wrong order shows;
// the file of a multi-page stack.
std::string SlicesText(const std::string& path, const study::MaskListing& listing) {
  const std::size_t count = listing.slices.size();
  if (!listing.directory) return std::to_string(count) + " images of " + path;
  auto name = [&](std::size_t k) { return imgio::SliceFileName(listing.slices[k].path, path); };
  if (count == 1) return "1 file, " + name(0);
  return std::to_string(count) + " files, " + name(0) + " ... " + name(count - 1);
}

void WriteSample(study::JsonWriter& json, const Options& options, const study::Sample& sample) {
  static const char* const kFormats[] = {"", "unsigned", "signed", "float"};
  const study::MaskListing& listing = sample.listing;
  json.key("sample");
  json.beginObject();
  json.member("path", options.sample);
  json.member("kind", listing.directory ? "directory" : sample.stack ? "multi-page file" : "image");
  json.member("dimensions", sample.stack ? 3 : 2);
  json.key("size");
  json.beginInlineArray();
  json.value(sample.mask.nx);
  json.value(sample.mask.ny);
  if (sample.stack) json.value(sample.mask.nz);
  json.endArray();
  if (sample.stack) {
    json.member("slices", static_cast<int>(listing.slices.size()));
    json.member("first_slice", listing.slices.front().path);
    json.member("last_slice", listing.slices.back().path);
  }
  json.member("bits_per_sample", listing.first.bps);
  json.member("sample_format", kFormats[static_cast<int>(listing.first.format)]);
  json.member("pore", options.pore.text());
  json.endObject();
}

void WriteSettings(study::JsonWriter& json, const Options& options) {
  auto pathOrNull = [&json](const char* name, const std::string& path) {
    json.key(name);
    if (path.empty()) json.null();
    else json.value(path);
  };
  static const char* const kFieldFormats[] = {"suite16", "float32", "float32-deflate"};
  json.key("settings");
  json.beginObject();
  json.key("axes");
  json.beginInlineArray();
  for (int axis : options.axes) json.value(std::string(1, kAxisNames[axis]));
  json.endArray();
  json.member("tolerance", options.solve.tolerance);
  json.member("max_iterations", options.solve.maxIterations);
  json.member("threads", options.solve.threads);
  json.member("precision", options.solve.doubleVectors ? "double" : "single");
  json.member("slices", options.slices);
  pathOrNull("field", options.field);
  json.member("field_format", kFieldFormats[static_cast<int>(options.fieldFormat)]);
  pathOrNull("current", options.current);
  pathOrNull("pictures", options.pictures);
  json.endObject();
}

// Every value the summary of an axis prints, unrounded, and the history.
void WriteAxis(study::JsonWriter& json, const AxisResult& r, const std::vector<multigrid::Step>& history) {
  json.beginObject();
  json.member("axis", std::string(1, r.axis));
  json.key("size");
  json.beginInlineArray();
  json.value(r.nx);
  json.value(r.ny);
  if (r.stack) json.value(r.nz);
  json.endArray();
  json.member("porosity", r.porosity());
  json.member("percolating_fraction",
              r.census.pore ? static_cast<double>(r.census.conducting) / r.census.pore : 0.0);
  const double sigma = r.sigma();
  json.member("relative_conductivity", sigma);
  json.member("formation_factor", 1 / sigma);  // infinite, so null, when nothing percolates
  json.member("tortuosity_factor", r.porosity() / sigma);
  json.member("current_0", r.last.current0);
  json.member("current_1", r.last.current1);
  json.member("current_difference", std::fabs(r.last.current0 - r.last.current1) / sigma);
  json.member("iterations", r.last.iteration);
  json.member("relative_residual", r.percolates ? r.last.residual : NAN);
  json.member("levels", r.levels);
  json.member("status", !r.percolates ? "not percolating" : r.converged ? "converged" : "not converged");
  json.member("converged", r.converged);
  json.member("tolerance", r.tolerance);
  json.member("seconds", r.seconds);
  json.member("reading_seconds", r.readSeconds);
  json.member("clusters_seconds", r.clusterSeconds);
  json.member("setup_seconds", r.setupSeconds);
  json.member("peak_memory_bytes", static_cast<std::int64_t>(r.peakBytes));
  json.key("history");
  json.beginObject();
  auto series = [&](const char* name, auto value) {
    json.key(name);
    json.beginInlineArray();
    for (const multigrid::Step& step : history) json.value(value(step));
    json.endArray();
  };
  series("iteration", [](const multigrid::Step& s) { return s.iteration; });
  series("residual", [](const multigrid::Step& s) { return s.residual; });
  series("current_0", [](const multigrid::Step& s) { return s.current0; });
  series("current_1", [](const multigrid::Step& s) { return s.current1; });
  series("seconds", [](const multigrid::Step& s) { return s.seconds; });
  json.endObject();
  json.endObject();
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Main(int argc, char** argv) {
  Clock::time_point start = Clock::now();
  Options options = ParseOptions(argc, argv);
  study::Sample sample = study::ReadSample(options.sample, options.slices, options.pore);
  if (!sample.stack && options.axes.size() == 3) options.axes = {0, 1};
  if (!sample.stack && options.axes[0] == 2) imgio::Error("vorn: axis z needs a 3D sample");
  const double readSeconds = Since(start);
  const std::string slices = sample.stack ? SlicesText(options.sample, sample.listing) : "";

  study::JsonWriter json;
  json.beginObject();
  json.member("program", "vorn");
  json.member("version", VORN_VERSION);
  WriteSample(json, options, sample);
  WriteSettings(json, options);
  json.key("axes");
  json.beginArray();

  bool allConverged = true;
  for (std::size_t k = 0; k < options.axes.size(); ++k) {
    Clock::time_point axisStart = k == 0 ? start : Clock::now();
    const int axis = options.axes[k];
    multigrid::Volume roles = study::Turned(sample.mask, axis);
    if (k + 1 == options.axes.size()) sample.mask = {};  // its last use
    std::optional<study::SlicePictures> pictures;
    if (!options.pictures.empty()) pictures.emplace(roles, axis);  // while roles is still the mask
    AxisResult result;
    result.axis = kAxisNames[axis];
    result.nx = roles.nx;
    result.ny = roles.ny;
    result.nz = roles.nz;
    result.stack = sample.stack;
    result.slices = slices;
    result.cells = roles.count();
    result.readSeconds = k == 0 ? readSeconds : 0;
    Clock::time_point clustersStart = Clock::now();
    result.census = multigrid::SortClusters(roles);
    result.clusterSeconds = Since(clustersStart);
    result.maxIterations = options.solve.maxIterations;
    result.tolerance = options.solve.tolerance;
    result.percolates = result.census.conducting > 0;

    multigrid::Solution solution;
    if (result.percolates) {
      study::Progress progress("vorn", result.axis, options.quiet);
      multigrid::SolveOptions solve = options.solve;
      solve.monitor = [&progress](const multigrid::Step& step) { progress(step); };
      solution = multigrid::Solve(roles, solve);
      progress.finish(solution.last);
      result.converged = solution.converged;
      result.last = solution.last;
      result.levels = solution.levels;
      result.setupSeconds = solution.setupSeconds;
      allConverged = allConverged && solution.converged;
    }
    result.seconds = Since(axisStart);
    result.peakBytes = study::PeakMemory();
    study::PrintSummary(result);
    std::fflush(stdout);
    WriteAxis(json, result, solution.history);

    const multigrid::Field<double>* potential = result.percolates ? &solution.potential : nullptr;
    if (!options.field.empty())
      study::StoreCells(FieldPath(options, options.field, axis), sample.stack, roles, axis, options.fieldFormat,
                        [&](int x, int y, int z) { return study::CellPotential(roles, potential, x, y, z); });
    if (!options.current.empty()) {
      // Always floats: a magnitude has no scale that 16 bits would fit.
      auto format = options.fieldFormat == study::FieldFormat::kFloat32Deflate ? study::FieldFormat::kFloat32Deflate
                                                                              : study::FieldFormat::kFloat32;
      study::StoreCells(FieldPath(options, options.current, axis), sample.stack, roles, axis, format,
                        [&](int x, int y, int z) {
                          return potential ? study::CurrentDensity(roles, *potential, x, y, z) : 0.0;
                        });
    }
    if (pictures) pictures->store(options.pictures, roles, potential, solution.history, options.solve.tolerance);
  }
  json.endArray();
  json.endObject();
  if (!options.json.empty()) {
    imgio::OutputFile out(options.json);
    out.write(json.text().data(), json.text().size());
    out.commit();
  }
  return allConverged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
