// The study of a sample along each axis asked for, as vorn and vorn_mpi
// make it: one sequence of steps, of which each program supplies those that
// depend on where the sample is held (whole, or in slabs across ranks).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "clusters.h"
#include "json.h"
#include "options.h"
#include "solver.h"
#include "summary.h"
#include "volume.h"

namespace study {

using Clock = std::chrono::steady_clock;

// Seconds since `start`.
double Since(Clock::time_point start);

// What the two programs do differently along an axis.
class AxisSteps {
 public:
  virtual ~AxisSteps() = default;
  // The sample turned for `axis` (see Turned), each cell's phase number; at
  // the mask's last use it may be given up.
  virtual multigrid::Volume turn(int axis, bool lastUse) = 0;
  // How the turned sample is shared among processes, for the summary ("" on one).
  virtual std::string ranks(int /*axis*/) const { return ""; }
  // A copy of the turned sample (which a failure of memory on any process
  // stops on every one).
  virtual multigrid::Volume copy(const multigrid::Volume& turned) = 0;
  // Adds up `counts` over every process (nothing to do on one).
  virtual void sum(std::vector<std::int64_t>& /*counts*/) {}
  // The pictures' cells of the turned mask (1 where a cell conducts),
  // before its clusters are sorted out.
  virtual void beginPictures(const multigrid::Volume& turnedMask, int axis) = 0;
  // Replaces each cell of the turned mask by its role (multigrid::SortClusters).
  virtual multigrid::ClusterCensus sortClusters(multigrid::Volume& roles) = 0;
  // The same for a periodic cell (multigrid::SortCellClusters).
  virtual multigrid::ClusterCensus sortCellClusters(multigrid::Volume& roles) = 0;
  // The sums of the links' currents along each axis of a solved periodic
  // cell over every process (CellLinkCurrents, in tensor.h); the halo
  // planes of `potential` may be overwritten.
  virtual std::array<double, 3> cellLinkCurrents(const multigrid::Volume& roles, multigrid::Field<double>& potential,
                                                 const multigrid::Network& network) = 0;
  virtual multigrid::Solution solve(const multigrid::Volume& roles, const multigrid::SolveOptions& settings) = 0;
  // The largest resident set so far, of every process together.
  virtual long long peakMemory() = 0;
  // Whether this process prints the summary and writes the JSON.
  virtual bool reports() const { return true; }
  // Stores the axis's field, current density and pictures as the options
  // ask, of the solve's `network`; `potential` is null when nothing
  // percolates (its halo planes are free for the neighbours' faces).
  virtual void storeOutputs(int axis, const multigrid::Volume& roles, const multigrid::Network& network,
                            multigrid::Field<double>* potential, const std::vector<multigrid::Step>& history) = 0;
};

// The sample as the summary describes it, whatever the axis.
struct SampleFacts {
  int nx, ny, nz;
  bool stack;
  std::string slices;  // SlicesText, "" for an image
  double readSeconds;  // reading the sample, counted into the first axis
};

// Replaces each cell of the turned sample by 1 where its phase conducts, 0
// elsewhere; returns the cells of each phase number (0: none), summed over
// every process.
std::vector<std::int64_t> SortPhases(const Options& options, AxisSteps& steps, multigrid::Volume& turned);

// Studies every axis of `options` in turn: turns the sample, sorts out its
// clusters, solves, prints the summary and adds the axis to `json` (on the
// reporting process), and stores the outputs; the first axis's time counts
// from `start`.  True when every axis converged or does not percolate.
bool StudyAxes(const Options& options, const SampleFacts& sample, AxisSteps& steps, Progress& progress,
               JsonWriter& json, Clock::time_point start);

// Studies the sample as `options` ask, the tensor (StudyTensor, in
// tensor.h) or each axis, into `json` begun by BeginJson, and ends it.
// True when every solve converged.
bool StudySample(const Options& options, const SampleFacts& sample, AxisSteps& steps, Progress& progress,
                 JsonWriter& json, Clock::time_point start);

// The axes the study solves along: those of the options, or every axis of
// the sample for the tensor.
std::vector<int> StudiedAxes(const Options& options, bool stack);

}  // namespace study
