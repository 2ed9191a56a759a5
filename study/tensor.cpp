/*
 * Builds a conductivity tensor column by column: for each axis the sample is turned so that the
 * potential falls along x, its clusters are sorted, the cell is solved, and the currents over the
 * links are summed and scaled into mean current densities. The turned axes are then mapped back to
 * the sample's to place the values in the matrix. A column whose cell nothing crosses stays zero.
 * Once the columns are in, Principal() derives the eigenvalues, directions and asymmetry, which
 * the printed summary and the JSON then read.
 */
#include "tensor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "clusters.h"
#include "sample.h"
#include "workers.h"

namespace study {

// Each cell counts only the link to its next neighbour along an axis, so a link enters the sums
// once. The halo plane nz of the potential must be filled before the call, because the last
// plane's z links read it.
std::array<double, 3> CellLinkCurrents(const multigrid::Volume& roles, const multigrid::Field<double>& potential,
                                       const multigrid::Network& network, const std::uint8_t* rolesAbove,
                                       const std::uint8_t* phasesAbove, int threads) {
  using multigrid::Layout;
  const int nx = roles.nx, ny = roles.ny, nz = roles.nz;
  // The sums of each worker's share of the planes, added in worker order.
  const int workers = std::max(1, std::min(threads, nz));
  // Each worker writes to its own element, so no lock is needed. Adding the shares in a fixed
  // order keeps the rounding the same from run to run for a given number of workers.
  std::vector<std::array<double, 3>> shares(workers, std::array<double, 3>{});
  vorn::RunWorkers(workers, [&](int worker, vorn::Barrier&) {
    std::array<double, 3>& sums = shares[worker];
    // A share ends where the next worker's starts, so the planes are split without gaps or
    // overlaps.
    for (int z = static_cast<int>(vorn::ShareStart(nz, worker, workers)); z < vorn::ShareStart(nz, worker + 1, workers); ++z)
      for (int y = 0; y < ny; ++y) {
        // This line and the next along x (itself), y (wrapped) and z (past
        // the last plane, the plane above).  A sample of one plane (an
        // image) is its own plane above: a cell linked to itself carries
        // nothing.
        const int lineY[3] = {y, Layout::After(y, ny, true), y};
        const std::uint8_t* role = roles.line(y, z);
        const double* here = potential.line(z, y);
        const std::uint8_t* phase = network.phases ? network.phases->line(y, z) : nullptr;
        for (int axis = 0; axis < 3; ++axis) {
          const int nearZ = axis == 2 ? z + 1 : z;
          const bool above = nearZ == nz;
          // Roles and phases have no halo plane, so past the last plane they come from the
          // separate arrays, indexed as y * nx. The potential needs no such choice.
          const std::uint8_t* nearRole = above ? rolesAbove + std::int64_t{y} * nx : roles.line(lineY[axis], nearZ);
          const double* near = potential.line(nearZ, lineY[axis]);
          const std::uint8_t* nearPhase = !phase ? nullptr
                                          : above ? phasesAbove + std::int64_t{y} * nx
                                                  : network.phases->line(lineY[axis], nearZ);
          // The current from cell x to the next along the axis, when both
          // conduct (unit links: weighed by 0 or 1, without a branch):
          // along x the next is on the same line, and the last cell's is
          // the first, across the side where the potential falls by 1
          // besides the cells' difference.
          auto current = [&](int x, int nearX, double fall) {
            const bool both = role[x] == multigrid::kConducting && nearRole[nearX] == multigrid::kConducting;
            if (!phase) return double(both) * (here[x] - near[nearX] + fall);
            // Leaves before the conductivities are looked up, so Series() is asked only about two
            // conducting cells.
            if (!both) return 0.0;
            const double link =
                multigrid::Network::Series(network.conductivity[phase[x]], network.conductivity[nearPhase[nearX]]);
            return link * (here[x] - near[nearX] + fall);
          };
          // Along x the neighbour is one cell further on the same line; along y and z it has the
          // same x on another line, so nothing is shifted.
          const int shift = axis == 0;
          double sum = 0;
          for (int x = 0; x + shift < nx; ++x) sum += current(x, x + shift, 0);
          // Closes the line. In a uniform cell with nx = 4 and potentials 0.75, 0.5, 0.25, 0 the
          // inner links carry 0.25 each, and this one 0 - 0.75 + 1 = 0.25 as well, so the line
          // sums to 1.
          if (shift) sum += current(nx - 1, 0, 1);
          sums[axis] += network.factor(axis) * sum;
        }
      }
  });
  std::array<double, 3> sums{};
  for (const std::array<double, 3>& share : shares)
    for (int axis = 0; axis < 3; ++axis) sums[axis] += share[axis];
  return sums;
}

std::array<double, 3> MeanCurrents(const std::array<double, 3>& sums, int nx, std::int64_t cells,
                                   const multigrid::Network& network) {
  std::array<double, 3> mean{};
  // For 4 x 4 x 4 uniform cells of equal spacing and factor 1, the 16 lines along x sum to 16, and
  // 16 * 4 / 64 = 1. Along axis 0 the ratio of spacings is 1 whatever the cell's shape.
  for (int axis = 0; axis < 3; ++axis)
    mean[axis] = sums[axis] * nx / static_cast<double>(cells) * network.spacing[axis] / network.spacing[0];
  return mean;
}

// Works on a symmetrised copy and leaves tensor.matrix as it is. For an image the third eigenvalue
// and direction are not written.
void Principal(Tensor& tensor) {
  const int d = tensor.dimensions;
  double a[3][3] = {}, v[3][3] = {}, largest = 0, asymmetry = 0;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      // Entries 0.5 and 0.3 across the diagonal become 0.4 both, and their difference of 0.2 goes
      // into the asymmetry.
      a[i][j] = (tensor.matrix[i][j] + tensor.matrix[j][i]) / 2;
      largest = std::max(largest, std::fabs(tensor.matrix[i][j]));
      asymmetry = std::max(asymmetry, std::fabs(tensor.matrix[i][j] - tensor.matrix[j][i]));
    }
  // A matrix of zeros, as when nothing crosses the cell, gets asymmetry 0 instead of 0 / 0.
  tensor.asymmetry = largest > 0 ? asymmetry / largest : 0;
  // Starts as the identity and gathers the rotations, so that column k ends as the eigenvector of
  // a[k][k].
  for (int i = 0; i < d; ++i) v[i][i] = 1;
  // Cyclic Jacobi rotations: a handful of sweeps take a 3 x 3 matrix to
  // diagonal within rounding.
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (int p = 0; p < d; ++p)
      for (int q = p + 1; q < d; ++q) off += a[p][q] * a[p][q];
    // off is a sum of squares, so the bound means off-diagonal entries about 1e-15 of the largest.
    // With <= a matrix of zeros stops here at once.
    if (off <= 1e-30 * largest * largest) break;
    for (int p = 0; p < d; ++p)
      for (int q = p + 1; q < d; ++q) {
        // Already zero: nothing to rotate away, and theta would divide by it.
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        // The smaller root of t * t + 2 * theta * t - 1 = 0, which keeps the angle within 45
        // degrees. Equal diagonals need the sign 1 at theta = 0: for 2, 2 and off-diagonal 1, t is
        // 1 and the diagonal becomes 1 and 3.
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < d; ++k) {  // columns p and q
          // Both old values are saved, since the second line needs the one the first overwrites.
          // Columns and rows must both be rotated to keep the matrix symmetric and its eigenvalues
          // unchanged.
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < d; ++k) {  // rows p and q
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < d; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  int order[3] = {0, 1, 2};
  // Sorts indices, not values, so that each eigenvalue stays paired with its column of v.
  std::sort(order, order + d, [&](int i, int j) { return a[i][i] > a[j][j]; });
  for (int r = 0; r < d; ++r) {
    const int k = order[r];
    tensor.eigenvalues[r] = a[k][k];
    // Each direction with its largest component positive, so that a
    // rerun prints the same signs.
    int big = 0;
    for (int i = 1; i < d; ++i)
      if (std::fabs(v[i][k]) > std::fabs(v[big][k])) big = i;
    // Turns column k of v into row r; (-0.8, 0.6) comes out as (0.8, -0.6), the same axis.
    for (int i = 0; i < d; ++i) tensor.directions[r][i] = v[big][k] < 0 ? -v[i][k] : v[i][k];
  }
}

namespace {

void PrintTensor(const Tensor& t, const SampleFacts& sample, const Options& options, double seconds,
                 long long peakBytes) {
  auto line = [](const std::string& name, const std::string& value) {
    std::printf("  %-24s%s\n", name.c_str(), value.c_str());
  };
  auto numbers = [&](const std::array<double, 3>& values, const char* format) {
    std::string text;
    char item[64];
    for (int i = 0; i < t.dimensions; ++i) {
      std::snprintf(item, sizeof item, format, values[i]);
      text += (i ? "  " : "") + std::string(item);
    }
    return text;
  };
  char text[160];
  std::printf("tensor (the sample as a periodic cell)\n");
  // For an image the format takes only the first two numbers; printf functions ignore surplus
  // arguments.
  std::snprintf(text, sizeof text, sample.stack ? "%d x %d x %d" : "%d x %d", sample.nx, sample.ny, sample.nz);
  line("size", text);
  const auto& d = options.voxelSize;
  std::snprintf(text, sizeof text, sample.stack ? "%g x %g x %g" : "%g x %g", d[0], d[1], d[2]);
  line("voxel size", text + (options.voxelUnit.empty() ? "" : " " + options.voxelUnit) + " (" + options.voxelSource + ")");
  // The space flag leaves a blank where a minus would stand, which keeps the columns aligned.
  for (int i = 0; i < t.dimensions; ++i) line(std::string("row ") + kAxisNames[i], numbers(t.matrix[i], "% .8e"));
  line("eigenvalues", numbers(t.eigenvalues, "% .8e"));
  for (int r = 0; r < t.dimensions; ++r) line("direction " + std::to_string(r + 1), numbers(t.directions[r], "% .6f"));
  std::snprintf(text, sizeof text, "%.2e relative", t.asymmetry);
  line("asymmetry", text);
  std::string iterations;
  // A column that was not solved shows 0.
  for (int j = 0; j < t.dimensions; ++j) iterations += (j ? ", " : "") + std::to_string(t.iterations[j]);
  line("iterations", iterations + (t.dimensions == 3 ? " (x, y, z)" : " (x, y)"));
  line("status", t.converged ? "converged" : "not converged within " + std::to_string(options.solve.maxIterations) +
                                                " iterations");
  std::snprintf(text, sizeof text, "%.3f", seconds);
  line("seconds", text);
  // The cells are multiplied as doubles, because 2048 x 2048 x 2048 already exceeds an int.
  std::snprintf(text, sizeof text, "%lld bytes (%.1f per cell)", peakBytes,
                static_cast<double>(peakBytes) / (static_cast<double>(sample.nx) * sample.ny * sample.nz));
  line("peak memory", text);
}

void WriteTensor(JsonWriter& json, const Tensor& t) {
  auto row = [&](const std::array<double, 3>& values) {
    json.beginInlineArray();
    for (int i = 0; i < t.dimensions; ++i) json.value(values[i]);
    json.endArray();
  };
  json.key("tensor");
  json.beginObject();
  json.key("matrix");
  json.beginArray();
  for (int i = 0; i < t.dimensions; ++i) row(t.matrix[i]);
  json.endArray();
  json.key("eigenvalues");
  row(t.eigenvalues);
  json.key("directions");
  json.beginArray();
  for (int i = 0; i < t.dimensions; ++i) row(t.directions[i]);
  json.endArray();
  json.member("asymmetry", t.asymmetry);
  json.key("iterations");
  json.beginInlineArray();
  for (int j = 0; j < t.dimensions; ++j) json.value(t.iterations[j]);
  json.endArray();
  json.member("converged", t.converged);
  json.endObject();
}

}  // namespace

bool StudyTensor(const Options& options, const SampleFacts& sample, AxisSteps& steps, Progress& progress,
                 JsonWriter& json, Clock::time_point start) {
  Tensor tensor;
  tensor.dimensions = sample.stack ? 3 : 2;
  // One column's solver arrays, for the next of its size.  (Its potential
  // and labelling too would be held while the next column is labelled,
  // above the solve's peak.)
  multigrid::KeptPages kept;
  std::array<int, 3> keptSize{};
  for (int j = 0; j < tensor.dimensions; ++j) {
    // The last turn tells the steps that the sample is no longer needed, so from then on its size
    // must come from `sample`.
    multigrid::Volume roles = steps.turn(j, j + 1 == tensor.dimensions);
    multigrid::Network network = NetworkOf(options, j);
    network.periodicSides = network.periodicCell = true;
    // Declared outside the if because network.phases points at it through the solve and the link
    // sums.
    multigrid::Volume phases;
    if (options.phases.graded()) {
      phases = steps.copy(roles);
      network.phases = &phases;
    }
    SortPhases(options, steps, roles);
    const char letter = kAxisNames[j];
    progress.note(std::string("axis ") + letter + "  labelling the clusters of the periodic cell", true);
    // Leaves column j and its iteration count at zero and does not count as a failure to converge.
    if (steps.sortCellClusters(roles).conducting == 0) continue;  // nothing crosses the cell
    progress.note(std::string("axis ") + letter + "  setting up the solver", true);
    multigrid::SolveOptions settings = options.solve;
    settings.network = network;
    // Frees arrays of another size before the solve needs new ones. A 100 x 100 x 50 sample keeps
    // them for y, then drops them for z, where the turned size is 50 x 100 x 100.
    if (std::array{roles.nx, roles.ny, roles.nz} != keptSize) kept.release();
    keptSize = {roles.nx, roles.ny, roles.nz};
    settings.keptPages = &kept;
    settings.monitor = [&progress, letter](const multigrid::Step& step) { progress.step(letter, step); };
    multigrid::Solution solution = steps.solve(roles, settings);
    progress.finish(letter, solution.last);
    tensor.iterations[j] = solution.last.iteration;
    tensor.converged = tensor.converged && solution.converged;
    // Divides by the cells of the whole sample, not of `roles`, which may be one process's part.
    const std::array<double, 3> mean = MeanCurrents(steps.cellLinkCurrents(roles, solution.potential, network), roles.nx,
                                                    static_cast<std::int64_t>(sample.nx) * sample.ny * sample.nz, network);
    for (int t = 0; t < 3; ++t) {
      // Turning swaps x with axis j. For j = 2 the turned axes 0, 1, 2 are the sample's 2, 1, 0;
      // for an image t = 2 gives i = 2, which is dropped.
      const int i = t == 0 ? j : t == j ? 0 : t;  // the turned axis t is the sample's axis i (see Turned)
      if (i < tensor.dimensions) tensor.matrix[i][j] = mean[t];
    }
  }
  Principal(tensor);
  const long long peak = steps.peakMemory();
  if (steps.reports()) {
    PrintTensor(tensor, sample, options, Since(start), peak);
    std::fflush(stdout);
    WriteTensor(json, tensor);
  }
  return tensor.converged;
}

}  // namespace study
