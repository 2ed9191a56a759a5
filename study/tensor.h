// The effective conductivity tensor of a sample taken as a periodic cell
// (vorn --tensor): the homogenisation problem, periodic in every direction,
// a unit drop of potential across the cell along each axis in turn.  Column
// j of the tensor holds the mean current density along each axis i when the
// potential falls along j (relative to a uniform sample of conductivity 1,
// so that one gives the identity).
#pragma once

#include <array>
#include <vector>

#include "axes.h"
#include "grid.h"
#include "json.h"
#include "options.h"
#include "solver.h"
#include "volume.h"

namespace study {

struct Tensor {
  int dimensions = 3;                       // 2 for an image: the x-y block alone
  std::array<std::array<double, 3>, 3> matrix{};  // [i][j]: the mean current along i for the drop along j
  std::array<double, 3> eigenvalues{};      // of the symmetric part, largest first
  std::array<std::array<double, 3>, 3> directions{};  // their unit vectors, one per row
  double asymmetry = 0;                     // max |M - M^T| over max |M|
  std::array<int, 3> iterations{};
  bool converged = true;
};

// The sums over the links along each axis of the turned sample of a solved
// periodic cell (Network::periodicCell) of their current, times the axis's
// factor: of this process's cells, whose plane after the last (wrapped:
// the first plane on one process) has roles `rolesAbove` and phases
// `phasesAbove` (when the network has them), its potential in the halo
// plane nz of `potential`.  `threads` share the planes.
std::array<double, 3> CellLinkCurrents(const multigrid::Volume& roles, const multigrid::Field<double>& potential,
                                       const multigrid::Network& network, const std::uint8_t* rolesAbove,
                                       const std::uint8_t* phasesAbove, int threads);

// The mean current density along each axis of a periodic cell of `cells`
// cells, nx along x, from the sums of its links' currents over every process
// (CellLinkCurrents), relative to a uniform sample of conductivity 1 under
// the same drop: scaled by nx / cells and the cells' sizes (Da / Dx).
std::array<double, 3> MeanCurrents(const std::array<double, 3>& sums, int nx, std::int64_t cells,
                                   const multigrid::Network& network);

// The eigenvalues, largest first, and unit eigenvectors of the symmetric
// part of the tensor's matrix (its first `dimensions` rows and columns), and
// the asymmetry.
void Principal(Tensor& tensor);

// Solves the periodic cell along every axis of the sample (those of an
// image: x and y), prints the tensor's summary and adds "tensor" to `json`.
// True when every solve converged.
bool StudyTensor(const Options& options, const SampleFacts& sample, AxisSteps& steps, Progress& progress,
                 JsonWriter& json, Clock::time_point start);

}  // namespace study
