/*
 * Carries a sample through its study, one axis after another: each pass turns the sample, reduces
 * its phases to conducting or not, sorts out the clusters, solves, and hands the figures on for
 * printing, JSON and stored outputs. A single volume travels through the pass and is overwritten
 * at two of its steps, so whatever needs an earlier state must be taken before the next rewrite.
 * Work that depends on how the sample is held goes through AxisSteps, while AxisResult collects
 * the figures as they arise. When the tensor is asked for, StudySample passes the work to
 * StudyTensor and the axis loop does not run.
 */
#include "axes.h"

#include <cstdio>

#include "tensor.h"

namespace study {

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Phase numbers index both the counts and the conductivities, so entry 0 stands for cells of no
// phase, whose conductivity is 0. With phases of conductivity 2 and 0 the table is {0, 2, 0}, and
// cells 0, 1, 2 become 0, 1, 0.
std::vector<std::int64_t> SortPhases(const Options& options, AxisSteps& steps, multigrid::Volume& turned) {
  const std::vector<double> conductivity = options.phases.conductivities();
  std::vector<std::int64_t> cells(conductivity.size());
  // One entry for each value a byte can take, so the lookup below stays within the table whatever
  // a cell holds.
  std::uint8_t conducts[256] = {};
  for (std::size_t k = 0; k < conductivity.size(); ++k) conducts[k] = conductivity[k] > 0;
  std::uint8_t* cell = turned.cells.data();
  for (std::int64_t i = 0; i < turned.count(); ++i) {
    // The count has to come before the rewrite, which destroys the phase number.
    ++cells[cell[i]];
    cell[i] = conducts[cell[i]];
  }
  steps.sum(cells);
  return cells;
}

namespace {

AxisResult NewAxis(const Options& options, const SampleFacts& sample, int axis, double readSeconds) {
  AxisResult result;
  result.axis = kAxisNames[axis];
  result.nx = sample.nx;
  result.ny = sample.ny;
  result.nz = sample.nz;
  result.stack = sample.stack;
  result.slices = sample.slices;
  // Widened before multiplying: 2000 x 2000 x 2000 cells are 8,000,000,000, more than a 32-bit int
  // holds.
  result.cells = static_cast<std::int64_t>(sample.nx) * sample.ny * sample.nz;
  result.readSeconds = readSeconds;
  result.maxIterations = options.solve.maxIterations;
  result.tolerance = options.solve.tolerance;
  result.accuracy = options.solve.accuracy;
  result.voxelSize = options.voxelSize;
  result.voxelUnit = options.voxelUnit;
  result.voxelSource = options.voxelSource;
  result.faceElectrodes = options.faceElectrodes;
  result.periodicSides = options.periodicSides;
  result.phases = options.phases.phases();
  return result;
}

// Solves an axis whose clusters are sorted out (result.census), when any
// cell conducts, on `network`: its setup and steps told to `progress`, and
// the solve's figures into `result`.
multigrid::Solution SolveAxis(const Options& options, AxisSteps& steps, const multigrid::Volume& roles,
                              const multigrid::Network& network, Progress& progress, AxisResult& result) {
  result.percolates = result.census.conducting > 0;
  // The empty solution leaves the solve's figures in `result` as NewAxis set them.
  if (!result.percolates) return {};
  progress.note(std::string("axis ") + result.axis + "  setting up the solver", true);
  multigrid::SolveOptions settings = options.solve;
  // The copy still points at the caller's phases volume, which must therefore outlive the solve.
  settings.network = network;
  // The potential is asked for only when a field, a current density or pictures will be made from
  // it.
  settings.potential = !options.field.empty() || !options.current.empty() || !options.pictures.empty();
  const char letter = result.axis;
  // `progress` is held by reference, so the monitor must not be called after this function
  // returns; the letter is copied.
  settings.monitor = [&progress, letter](const multigrid::Step& step) { progress.step(letter, step); };
  multigrid::Solution solution = steps.solve(roles, settings);
  progress.finish(letter, solution.last);
  result.converged = solution.converged;
  result.last = solution.last;
  result.hierarchy = solution.hierarchy;
  result.setupSeconds = solution.setupSeconds;
  return solution;
}

}  // namespace

bool StudyAxes(const Options& options, const SampleFacts& sample, AxisSteps& steps, Progress& progress,
               JsonWriter& json, Clock::time_point start) {
  bool allConverged = true;
  for (std::size_t k = 0; k < options.axes.size(); ++k) {
    // The first axis is charged with the time since `start`, which takes in the reading of the
    // sample.
    const Clock::time_point axisStart = k == 0 ? start : Clock::now();
    const int axis = options.axes[k];
    // The turned mask, rewritten in place into the cells that conduct, then
    // into each cell's role once the clusters are sorted out; its phases
    // kept for the solve when they conduct unlike.
    multigrid::Volume roles = steps.turn(axis, k + 1 == options.axes.size());
    multigrid::Network network = NetworkOf(options, axis);
    multigrid::Volume phases;
    if (options.phases.graded()) {
      // Copied before SortPhases reduces the phase numbers to 0 and 1. `network` keeps a pointer
      // to this local, which lives until storeOutputs at the end of the pass has used it.
      phases = steps.copy(roles);
      network.phases = &phases;
    }
    AxisResult result = NewAxis(options, sample, axis, k == 0 ? sample.readSeconds : 0);
    const std::vector<std::int64_t> cells = SortPhases(options, steps, roles);
    result.phaseCells.assign(cells.begin() + 1, cells.end());
    result.unphasedCells = cells[0];
    // Has to run between SortPhases and sortClusters, while the volume still holds plain 0 and 1.
    if (!options.pictures.empty()) steps.beginPictures(roles, axis);
    result.ranks = steps.ranks(axis);
    progress.note(std::string("axis ") + result.axis + "  labelling the clusters", true);
    const Clock::time_point clustersStart = Clock::now();
    result.census = steps.sortClusters(roles);
    result.clusterSeconds = Since(clustersStart);
    multigrid::Solution solution = SolveAxis(options, steps, roles, network, progress, result);
    // An axis that does not percolate has nothing to solve and does not count as a failure.
    allConverged = allConverged && (!result.percolates || result.converged);
    result.seconds = Since(axisStart);
    result.peakBytes = steps.peakMemory();
    if (steps.reports()) {
      PrintSummary(result);
      // Flushed at each axis so that a summary sent to a pipe or file shows up before the next
      // solve, which may be long.
      std::fflush(stdout);
      WriteAxis(json, result, solution.history);
    }
    steps.storeOutputs(axis, roles, network, result.percolates ? &solution.potential : nullptr, solution.history);
  }
  return allConverged;
}

bool StudySample(const Options& options, const SampleFacts& sample, AxisSteps& steps, Progress& progress,
                 JsonWriter& json, Clock::time_point start) {
  if (!options.tensor) {
    const bool converged = StudyAxes(options, sample, steps, progress, json, start);
    EndJson(json);
    return converged;
  }
  json.endArray();  // no axes: the tensor follows them
  const bool converged = StudyTensor(options, sample, steps, progress, json, start);
  json.endObject();
  return converged;
}

std::vector<int> StudiedAxes(const Options& options, bool stack) {
  // The tensor ignores the axes of the options; an image has no third direction, so only x and y
  // are solved.
  if (!options.tensor) return options.axes;
  return stack ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1};
}

}  // namespace study
