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
#include <string>
#include <vector>

#include "clusters.h"
#include "error.h"
#include "sample.h"
#include "solver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelp = R"(usage: vorn [options] SAMPLE

SAMPLE is a mask TIFF (2D) or a directory of mask slices (3D); a nonzero
sample is pore.  Prints the relative conductivity, formation factor and
tortuosity factor of the pore space between electrodes on two opposite faces.

options:
  --axis x|y|z|all   direction of the applied potential; all: each in turn (default x)
  --tol T            relative residual to stop at (default 2e-8)
  --max-iter N       most iterations per axis (default 1000)
  --threads N        worker threads (default: the cores this process may use)
  --double           double-precision multigrid vectors (default: single)
  --field OUT        store the potential, 16 bits: a TIFF (2D) or a slice directory (3D);
                     with --axis all, OUT_x, OUT_y, OUT_z (before any .tif extension)
  --slices LIST      a stack's slices: "-" every entry by name (default), a name
                     file, or "-a.tif b.tif" (the names given)
  --quiet            no progress lines on standard error
  --help             this text
)";

struct Options {
  std::vector<int> axes{0};
  multigrid::SolveOptions solve;
  std::string field;
  std::string slices = "-";
  std::string sample;
  bool quiet = false;
};

const char kAxisNames[] = "xyz";

int CoresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

double ParseNumber(const std::string& option, const char* text, double low, double high) {
  char* end;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= low && value <= high))
    imgio::Error("vorn: bad number for " + option + ": " + text);
  return value;
}

int ParseCount(const std::string& option, const char* text, int low, int high) {
  double value = ParseNumber(option, text, low, high);
  if (value != std::floor(value)) imgio::Error("vorn: bad number for " + option + ": " + text);
  return static_cast<int>(value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.solve.threads = CoresAvailable();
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
      options.solve.tolerance = ParseNumber(arg, value(), 1e-15, 1);
    } else if (arg == "--max-iter") {
      options.solve.maxIterations = ParseCount(arg, value(), 0, 1000000000);
    } else if (arg == "--threads") {
      options.solve.threads = ParseCount(arg, value(), 1, 1024);
    } else if (arg == "--double") {
      options.solve.doubleVectors = true;
    } else if (arg == "--field") {
      options.field = value();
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

// Where the field of one axis goes: OUT itself, or with --axis all OUT_x,
// OUT_y, OUT_z, the letter before a .tif or .tiff extension.
std::string FieldPath(const Options& options, int axis) {
  if (options.axes.size() == 1) return options.field;
  std::string path = options.field;
  std::string suffix = std::string("_") + kAxisNames[axis];
  for (const char* extension : {".tif", ".tiff"}) {
    std::string e = extension;
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0)
      return path.substr(0, path.size() - e.size()) + suffix + e;
  }
  return path + suffix;
}

// The process's largest resident set so far, in bytes.
long long PeakMemory() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %lld", &kib) == 1) break;
  std::fclose(status);
  return kib * 1024;
}

// Progress on standard error, a few lines a second at most; the last step
// is printed by the caller.
class Progress {
 public:
  Progress(char axis, bool quiet) : axis_(axis), quiet_(quiet) {}

  void operator()(const multigrid::Step& step) {
    if (quiet_ || (printed_ && step.seconds < last_ + kInterval)) return;
    print(step);
  }
  void finish(const multigrid::Step& step) {
    if (!quiet_ && (!printed_ || step.iteration != iteration_)) print(step);
  }

 private:
  static constexpr double kInterval = 0.25;
  void print(const multigrid::Step& step) {
    std::fprintf(stderr, "vorn: axis %c  iteration %4d  residual %.2e  currents %.9f %.9f  %.2f s\n", axis_,
                 step.iteration, step.residual, step.current0, step.current1, step.seconds);
    printed_ = true;
    last_ = step.seconds;
    iteration_ = step.iteration;
  }
  char axis_;
  bool quiet_;
  bool printed_ = false;
  double last_ = 0;
  int iteration_ = -1;
};

// Everything the summary of one axis prints.
struct AxisResult {
  char axis;
  int nx, ny, nz;
  bool stack;
  multigrid::ClusterCensus census;
  std::int64_t cells;
  bool percolates = false;
  bool converged = false;
  multigrid::Step last;  // currents and residual at the end
  int maxIterations = 0;
  double tolerance = 0;
  int levels = 0;
  double readSeconds = 0, clusterSeconds = 0, setupSeconds = 0, seconds = 0;
  long long peakBytes = 0;

  double porosity() const { return static_cast<double>(census.pore) / cells; }
  double sigma() const { return percolates ? (last.current0 + last.current1) / 2 : 0; }
};

void PrintSummary(const AxisResult& r) {
  auto line = [](const char* name, const std::string& value) { std::printf("  %-24s%s\n", name, value.c_str()); };
  auto format = [](const char* f, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, f, values...);
    return std::string(text);
  };
  std::printf("axis %c\n", r.axis);
  line("size", r.stack ? format("%d x %d x %d", r.nx, r.ny, r.nz) : format("%d x %d", r.nx, r.ny));
  line("porosity", format("%.6f", r.porosity()));
  line("percolating fraction",
       format("%.6f", r.census.pore ? static_cast<double>(r.census.conducting) / r.census.pore : 0.0));
  double sigma = r.sigma();
  line("relative conductivity", format("%.8e", sigma));
  line("formation factor", sigma > 0 ? format("%.6f", 1 / sigma) : "inf");
  line("tortuosity factor", sigma > 0 ? format("%.6f", r.porosity() / sigma) : "inf");
  if (!r.percolates) {
    line("status", "not percolating: no pore cluster joins both electrodes");
  } else {
    line("current 0", format("%.8e", r.last.current0));
    line("current 1", format("%.8e", r.last.current1));
    line("current difference", format("%.2e relative", std::fabs(r.last.current0 - r.last.current1) / sigma));
    line("iterations", format("%d (relative residual %.2e, levels %d)", r.last.iteration, r.last.residual, r.levels));
    line("status", r.converged ? format("converged (tolerance %.1e)", r.tolerance)
                               : format("not converged within %d iterations", r.maxIterations));
  }
  line("seconds", format("%.3f (reading %.3f, clusters %.3f, setup %.3f)", r.seconds, r.readSeconds,
                         r.clusterSeconds, r.setupSeconds));
  line("peak memory",
       format("%lld bytes (%.1f per cell)", r.peakBytes, static_cast<double>(r.peakBytes) / r.cells));
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Main(int argc, char** argv) {
  Clock::time_point start = Clock::now();
  Options options = ParseOptions(argc, argv);
  study::Sample sample = study::ReadSample(options.sample, options.slices);
  if (!sample.stack && options.axes.size() == 3) options.axes = {0, 1};
  if (!sample.stack && options.axes[0] == 2) imgio::Error("vorn: axis z needs a 3D sample");
  const double readSeconds = Since(start);

  bool allConverged = true;
  for (std::size_t k = 0; k < options.axes.size(); ++k) {
    Clock::time_point axisStart = k == 0 ? start : Clock::now();
    const int axis = options.axes[k];
    multigrid::Volume roles = study::Turned(sample.mask, axis);
    if (k + 1 == options.axes.size()) sample.mask = {};  // its last use
    AxisResult result;
    result.axis = kAxisNames[axis];
    result.nx = roles.nx;
    result.ny = roles.ny;
    result.nz = roles.nz;
    result.stack = sample.stack;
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
      Progress progress(result.axis, options.quiet);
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
    result.peakBytes = PeakMemory();
    PrintSummary(result);
    std::fflush(stdout);
    if (!options.field.empty())
      study::StoreField(FieldPath(options, axis), sample.stack, roles,
                        result.percolates ? &solution.potential : nullptr, axis);
  }
  return allConverged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
