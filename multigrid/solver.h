// The conduction solve: the potential of the sample's conducting cells,
// between electrodes at 0 (before x = 0) and 1 (after x = nx - 1).
//
// Conjugate gradients (flexible, since the preconditioner changes from one
// application to the next) on the conducting cells only, preconditioned by
// a K-cycle over a hierarchy of aggregated levels: 2 x 2 x 2 blocks of the
// level above, or where the conducting space is sparse the connected pieces
// of those blocks (pieces.h), coarse operators the Galerkin products with
// piecewise-constant interpolation (for blocks a 7-point operator whose links
// are the sums of the fine links crossing each block face), two red-black
// Gauss-Seidel sweeps before the coarse correction and two in the reverse
// order after (on the fine level each colour pair fused into one walk
// through memory), two flexible CG steps at every coarse level with the
// next level's cycle as preconditioner, and a dense Cholesky factor at the
// coarsest level.  The fine operator is never assembled: a byte per cell
// (its number of links, or its phase) is all it keeps, or the diagonal in
// double for cells that are not cubes and electrodes on the faces.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "grid.h"
#include "peers.h"
#include "volume.h"

namespace multigrid {

// A relative residual at which the potential is well converged: on random
// masks and sphere packs of formation factor 3 to 210 it left σ within 1e-6
// of its exact value.  The conductivity's own promise is kept by the bound
// below, whatever the formation factor.
constexpr double kDefaultTolerance = 2e-8;
// The relative accuracy of σ asked for by default.
constexpr double kDefaultAccuracy = 1e-5;

// One point of the convergence history.
struct Step {
  int iteration = 0;
  double residual = 0;  // |b - A x| / |b|
  double current0 = 0;  // through the electrode at 0, relative to a fully conducting sample
  double current1 = 0;  // through the electrode at 1, likewise
  // |σ - σ exact| / σ to first order in the residual, σ the mean of the two
  // currents and σ exact that of the network's exact solution (see
  // Worker::step in solver.cpp).
  double errorEstimate = 0;
  bool recomputed = false;  // residual and estimate of b - A x recomputed, not of the recurrence
  double seconds = 0;   // since the solve began (setup included)
};

// The network a solve stands for, beyond unit links between cubic cells:
// the cells' sizes along the axes of the solve (the current along x), which
// make a link along x conduct DY DZ / DX and so on, and where the electrodes
// stand: a cell outside the first and last column, joined by a link like
// any other (a length of nx + 1 cells), or on the sample's faces, joined by
// half a cell's link, twice its conductance (a length of nx, as TauFactor
// takes it).  σ stays relative to a fully conducting sample of the same
// size, so a uniform sample gives 1 either way.
struct Network {
  std::array<double, 3> spacing{1, 1, 1};
  bool faceElectrodes = false;

  // The conductance of a link along each axis, relative to one along x:
  // (DX / DA)^2.
  double factor(int axis) const { return spacing[0] * spacing[0] / (spacing[axis] * spacing[axis]); }
  // That of a link to an electrode, relative to one along x.
  double electrode() const { return faceElectrodes ? 2 : 1; }
  // A row of nx cells between the electrodes is nx - 1 links and two links
  // to them: nx - 1 + 2 / electrode links long (nx + 1, or nx on the
  // faces), a cell's centre i + 1 / electrode of them from the first.  A
  // periodic cell's row is nx links long.
  double length(int nx) const { return periodicCell ? nx : nx - 1 + 2 / electrode(); }
  // The potential of a uniform sample at column i of nx: rising from 0 to 1
  // between the electrodes, or falling by 1 across a periodic cell.
  double linear(int i, int nx) const {
    return periodicCell ? 1 - (i + 0.5) / nx : (i + 1 / electrode()) / length(nx);
  }
  // The cells' phases, when they conduct unlike: the conductivity of each
  // phase by its number (relative to a reference of 1; phase 0 insulates),
  // and the phase of every cell of the solve's sample, indexed as its roles
  // (this slab's, when split).  Without them every conducting cell conducts
  // 1.  Two cells of conductivities a and b are two half cells in series,
  // joined by a link of 2 a b / (a + b) (times the axis's factor); a cell's
  // link to an electrode conducts its own conductivity (times the
  // electrode's), so that a uniform sample of conductivity k gives σ = k.
  std::vector<double> conductivity;
  const Volume* phases = nullptr;
  // The sides across the current (y and z) sealed, or periodic: each
  // joined to the opposite one by the links of its cells.
  bool periodicSides = false;
  // The sample as a periodic cell (the homogenisation problem): periodic
  // sides, x periodic too and no electrodes, the potential falling by 1
  // across the cell along x (a link from x = nx - 1 across the side to x =
  // 0 carries a drop of 1 besides its cells' difference).  A constant per
  // cluster is then free: the system is singular, and consistent (the
  // drops drive as much current into each cluster as out of it), which
  // conjugate gradients take as it is; the coarsest level, solved by a
  // factor, has one unknown of each cluster held (see DenseCholesky).
  bool periodicCell = false;

  static double Series(double a, double b) { return 2 * a * b / (a + b); }

  // A network of unit links: cubic cells (of any one size), the electrodes
  // a cell outside (or none, in a periodic cell), one conductivity.
  bool unit() const { return spacing[0] == spacing[1] && spacing[1] == spacing[2] && !faceElectrodes && !phases; }
};

// How the coarse levels aggregate the level above (see solver.cpp): by
// whole 2 x 2 x 2 blocks, by the connected pieces of those blocks, or as the
// sample's sparseness suggests (over every slab of a split solve).
enum class Coarsening { kAuto, kBlocks, kPieces };

// How the fine level keeps its cells (see solver.cpp): the whole grid, or
// only the bricks (2 x 2 x 2 blocks) that hold a cell in the solve, with
// levels of pieces below, or as the sample's sparseness suggests.  Bricks
// take a sample whose periodic sides are each of an even number of cells;
// elsewhere the grid is taken whatever is asked.
enum class FineForm { kAuto, kGrid, kBricks };

// The solve stops once the relative residual is at most `tolerance`, and
// both the error estimate and the relative difference of the two currents
// at most `accuracy`, all of the residual recomputed from the solution.
struct SolveOptions {
  double tolerance = kDefaultTolerance;
  double accuracy = kDefaultAccuracy;
  int maxIterations = 1000;
  int threads = 1;
  bool doubleVectors = false;  // double instead of float preconditioner vectors and coarse levels
  Coarsening coarsening = Coarsening::kAuto;
  FineForm fineForm = FineForm::kAuto;
  Network network;
  // Called by one worker after every iteration (and for the start); it must
  // not throw.
  std::function<void(const Step&)> monitor;
  // The other processes, when the sample is split among them in slabs:
  // every one calls Solve at once with its own slab as `roles`.
  const Peers* peers = nullptr;
  // Where the solve's arrays go when it ends, and come from when there
  // (see KeptPages in pages.h): for the solves of one study on samples of
  // one size.  What the solve does not take back is unmapped once it is
  // set up.
  KeptPages* keptPages = nullptr;
  // Whether the solution's potential is wanted on the grid (for outputs, or
  // the tensor's currents): a solve in bricks hands back none otherwise,
  // which spares the grid's eight bytes a cell.
  bool potential = true;
};

// One level of a solve's hierarchy, as reports list it.
struct LevelReport {
  // the fine cells on the grid, whole 2 x 2 x 2 blocks, connected pieces of
  // blocks, the fine cells in bricks
  enum Kind { kGrid, kBlocks, kPieces, kBricks };
  Kind kind = kGrid;
  std::int64_t unknowns = 0;  // cells or aggregates in the solve
  std::int64_t links = 0;     // pairs of unknowns the operator joins (an entry and its mirror: one link)
  std::int64_t bytes = 0;     // of the level's operator and vectors
};

struct Solution {
  bool converged = false;
  Step last;                     // the final iterate; its residual is a true one, b - A x recomputed
  std::vector<Step> history;     // every iteration, the start included
  Field<double> potential;       // on the conducting cells, 0 elsewhere (this slab's, when split); see SolveOptions
  std::vector<LevelReport> hierarchy;  // the fine level first; over every process of a split solve
  double setupSeconds = 0;
};

// Solves on the cells of `roles` that are kConducting (see clusters.h); there
// must be at least one.  Throws std::bad_alloc before any work when memory
// runs short (on every process of a split solve when it runs short on any),
// and imgio's Failure when the threads cannot be run.
//
// Split among processes, the solve is the same: each process holds its slab
// of every level, exchanges halo planes before each operator application and
// takes part in every sum.  Once the slabs of a level would become too thin
// to halve again, that level is gathered onto rank 0, which goes on down to
// the coarsest level alone and hands the correction back; so the
// preconditioner, and the iteration count, do not depend on the split.
Solution Solve(const Volume& roles, const SolveOptions& options);

// What the tests check the solver's levels against: each level assembled
// from what it stores, with the map from the level above and the product of
// its matrix-free operator with a probe vector, and one application of the
// preconditioner to the probe vector on the fine level.  Unknowns are
// numbered in storage order: cells in the solve, or pieces as their level
// numbers them.
struct AssembledLevel {
  LevelReport report;
  int nx = 0, ny = 0, nz = 0;        // the grid of the unknowns: the level's cells, or a piece level's blocks
  std::vector<std::int64_t> cell;    // each unknown's cell of that grid, x + nx (y + ny z)
  std::vector<std::int64_t> aggregate;  // each unknown of the level above: its unknown here (none on the fine level)
  std::vector<std::int64_t> rowStart, column;  // the operator as stored, row by row, the diagonal among the entries
  std::vector<double> value;
  std::vector<double> applied;       // the matrix-free operator times ProbeValue(unknown)
};
struct Inspection {
  std::vector<AssembledLevel> levels;
  std::vector<double> preconditioned;  // the preconditioner applied to ProbeValue on the fine unknowns
};

// The probe vectors' entries: exact in any language that reads them.
inline double ProbeValue(std::int64_t i) { return static_cast<double>(i * 7919 % 1000) / 500 - 1; }

// Sets up the solve of `roles` (on one machine: `options.peers` is ignored)
// and inspects it instead of iterating.
Inspection Inspect(const Volume& roles, const SolveOptions& options);

}  // namespace multigrid
