// What the study programs (vorn, and vorn_mpi on MPI ranks) print and parse
// alike: the summary of one axis, the numbers of the command line, and the
// figures of the process they report.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "clusters.h"
#include "masks.h"
#include "solver.h"

namespace study {

// Everything the summary of one axis prints.
struct AxisResult {
  char axis;
  int nx, ny, nz;
  bool stack;
  std::string slices;  // where a stack's slices came from, empty for an image
  std::string ranks;   // how the sample was split among processes, empty for one
  std::array<double, 3> voxelSize{1, 1, 1};  // the sample's, along its own axes
  std::string voxelUnit;                     // empty when none is known
  std::string voxelSource;                   // where it came from
  bool faceElectrodes = false;
  bool periodicSides = false;
  std::vector<Phase> phases;
  std::vector<std::int64_t> phaseCells;  // the cells of each phase
  std::int64_t unphasedCells = 0;        // of none
  multigrid::ClusterCensus census;       // pore: the cells of conducting phases
  std::int64_t cells;
  bool percolates = false;
  bool converged = false;
  multigrid::Step last;  // currents and residual at the end
  int maxIterations = 0;
  double tolerance = 0;
  double accuracy = 0;
  std::vector<multigrid::LevelReport> hierarchy;  // the solve's levels, the fine one first
  double readSeconds = 0, clusterSeconds = 0, setupSeconds = 0, seconds = 0;
  long long peakBytes = 0;  // of every process together

  // What the summary and the JSON report, each formula once: σ the mean
  // of the two currents; F and τ infinite when nothing percolates.  τ is
  // the mean conductivity of the cells over σ (ε / σ for a mask), and σ
  // lies between the arithmetic and harmonic means of the conductivities
  // (exactly so with the electrodes on the faces: a cell outside, the
  // first and last columns weigh one and a half cells).
  double porosity() const { return static_cast<double>(census.pore) / cells; }  // cells that conduct
  double fraction(std::size_t phase) const { return static_cast<double>(phaseCells[phase]) / cells; }
  double percolatingFraction() const { return census.pore ? static_cast<double>(census.conducting) / census.pore : 0; }
  double sigma() const { return percolates ? (last.current0 + last.current1) / 2 : 0; }
  double formationFactor() const { return 1 / sigma(); }
  double arithmeticBound() const {
    double sum = 0;
    for (std::size_t k = 0; k < phases.size(); ++k) sum += fraction(k) * phases[k].conductivity;
    return sum;
  }
  double harmonicBound() const {
    double resistance = 0;
    for (std::size_t k = 0; k < phases.size(); ++k)
      if (phaseCells[k] > 0) resistance += fraction(k) / phases[k].conductivity;
    return unphasedCells > 0 ? 0 : 1 / resistance;
  }
  double tortuosityFactor() const { return arithmeticBound() / sigma(); }
  double currentDifference() const { return std::fabs(last.current0 - last.current1) / sigma(); }  // relative
};

// The summary on standard output: "axis x", then a line per value.
void PrintSummary(const AxisResult& r);

// Progress lines on standard error, a few a second at most, from the
// program's start (the clock starts with the object) to its last iteration.
class Progress {
 public:
  Progress(const char* program, bool quiet) : program_(program), quiet_(quiet), start_(Clock::now()) {}

  // What the program is doing: "reading slice 12 of 512", with the seconds
  // since its start, a few a second; a `phase` ("axis x  labelling the
  // clusters") each time.  Nothing in the first quarter second, so that a
  // short run prints its iterations alone.
  void note(const std::string& what, bool phase = false);
  // note("reading slice 12 of 512 (2 %)" + suffix).
  void reading(int slice, int count, const std::string& suffix = "");

  // The steps of axis `axis`'s solve: the first, then a few a second;
  // finish() prints the last one unless it was just printed.
  void step(char axis, const multigrid::Step& step);
  void finish(char axis, const multigrid::Step& step);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr double kInterval = 0.25;
  void print(char axis, const multigrid::Step& step);
  const char* program_;
  bool quiet_;
  Clock::time_point start_;
  double lastNote_ = -kInterval;  // seconds since the start
  char axis_ = 0;                 // of the steps printed last
  double lastStep_ = 0;           // seconds of the solve, as the steps count them
  int iteration_ = -1;
};

// The process's largest resident set so far, in bytes.
long long PeakMemory();

// A number given for `option`, within [low, high] (a whole one for
// ParseCount); anything else fails with "<program>: bad number for ...".
double ParseNumber(const char* program, const std::string& option, const char* text, double low, double high);
int ParseCount(const char* program, const std::string& option, const char* text, int low, int high);

}  // namespace study
