// What the study programs (vorn, and vorn_mpi on MPI ranks) print and parse
// alike: the summary of one axis, the numbers of the command line, and the
// figures of the process they report.
#pragma once

#include <cstdint>
#include <string>

#include "clusters.h"
#include "solver.h"

namespace study {

// Everything the summary of one axis prints.
struct AxisResult {
  char axis;
  int nx, ny, nz;
  bool stack;
  std::string slices;  // where a stack's slices came from, empty for an image
  std::string ranks;   // how the sample was split among processes, empty for one
  multigrid::ClusterCensus census;
  std::int64_t cells;
  bool percolates = false;
  bool converged = false;
  multigrid::Step last;  // currents and residual at the end
  int maxIterations = 0;
  double tolerance = 0;
  double accuracy = 0;
  int levels = 0;
  double readSeconds = 0, clusterSeconds = 0, setupSeconds = 0, seconds = 0;
  long long peakBytes = 0;  // of every process together

  double porosity() const { return static_cast<double>(census.pore) / cells; }
  double sigma() const { return percolates ? (last.current0 + last.current1) / 2 : 0; }
};

// The summary on standard output: "axis x", then a line per value.
void PrintSummary(const AxisResult& r);

// Progress lines on standard error while an axis is solved, a few a second
// at most; finish() prints the last step unless it was just printed.
class Progress {
 public:
  Progress(const char* program, char axis, bool quiet) : program_(program), axis_(axis), quiet_(quiet) {}
  void operator()(const multigrid::Step& step) {
    if (quiet_ || (printed_ && step.seconds < last_ + kInterval)) return;
    print(step);
  }
  void finish(const multigrid::Step& step) {
    if (!quiet_ && (!printed_ || step.iteration != iteration_)) print(step);
  }

 private:
  static constexpr double kInterval = 0.25;
  void print(const multigrid::Step& step);
  const char* program_;
  char axis_;
  bool quiet_;
  bool printed_ = false;
  double last_ = 0;
  int iteration_ = -1;
};

// The process's largest resident set so far, in bytes.
long long PeakMemory();

// A number given for `option`, within [low, high] (a whole one for
// ParseCount); anything else fails with "<program>: bad number for ...".
double ParseNumber(const char* program, const std::string& option, const char* text, double low, double high);
int ParseCount(const char* program, const std::string& option, const char* text, int low, int high);

}  // namespace study
