#include "solver.h"

#include <xmmintrin.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "assemble.h"
#include "bricks.h"
#include "clusters.h"
#include "kcycle.h"
#include "levels.h"
#include "operators.h"
#include "pieces.h"
#include "team.h"

// Compiled once per instruction set (MULTIGRID_ISA names the namespace);
// dispatch.cpp picks the widest the processor has.
namespace multigrid::MULTIGRID_ISA {
namespace {

// The residual is recomputed from the solution whenever the recurrence has
// fallen by this factor since it last was: in the working precision the
// recurrence drifts from the true residual by roundings of the order of the
// residual it started from, and left alone it would steer the last
// iterations by that noise (a sphere pack at 256^3 took 34 iterations
// instead of 30).
constexpr double kReplaceBelow = 1e-2;

using Clock = std::chrono::steady_clock;

// Flushes denormal floats to zero (and reads them as zero) in this thread:
// arithmetic on them is an order of magnitude slower.
void FlushDenormals() { _mm_setcsr(_mm_getcsr() | 0x8040); }

// What the workers share: the hierarchy (of blocks or of pieces, see
// SolveWith), the outer vectors and the results.
template <class T, class LevelT, class Fine>
struct Shared {
  static constexpr bool kPieces = Hierarchy<T, LevelT>::kPieces;
  template <class V>
  using Vector = FineVector<Fine, V>;

  // `below` and `above`: the neighbouring slabs' faces of a split solve
  // (their roles), or empty.
  Shared(const Volume& roles, const SolveOptions& options, std::vector<std::uint8_t> below,
         std::vector<std::uint8_t> above)
      : rolesBelow(std::move(below)),
        rolesAbove(std::move(above)),
        fine(MakeFine(roles, options, rolesBelow, rolesAbove)),
        x(fine.layout),
        r(fine.layout),
        z(fine.layout),
        p(fine.layout),
        sums(options.threads) {
    h.peers = options.peers;
    int width = CellsOf(fine).nx + 2;
    if constexpr (kBrickFine<Fine>) width = fine.layout.widest();
    for (int k = 0; k < options.threads; ++k) scratch.emplace_back(width);
    if constexpr (!kPieces) allocateBlockLevels(roles, fine.layout);  // levels of pieces: see Worker::buildPieces
  }

  static Fine MakeFine(const Volume& roles, const SolveOptions& options, const std::vector<std::uint8_t>& below = {},
                       const std::vector<std::uint8_t>& above = {}) {
    const Network& network = options.network;
    const Layout cells(roles.nx, roles.ny, roles.nz, network.periodicSides, network.periodicSides && !options.peers,
                       network.periodicCell);
    auto face = [](const std::vector<std::uint8_t>& roles) { return roles.empty() ? nullptr : roles.data(); };
    if constexpr (kBrickFine<Fine>) return Fine(cells, network, roles, face(below), face(above));
    else return Fine(cells, network);
  }

  // The levels of blocks; a split solve's are this process's slab of each,
  // or the whole level once gathered (on rank 0; nothing elsewhere).
  void allocateBlockLevels(const Volume& roles, const Layout& fineLayout) {
    std::vector<Layout> whole;
    const Peers* peers = h.peers;
    Layout layout(roles.nx, roles.ny, peers ? peers->planes() : roles.nz, fineLayout.wrapY, fineLayout.wrapY,
                  fineLayout.wrapX);
    do {
      layout = layout.coarser();
      whole.push_back(layout);
    } while (layout.cells() > kCoarsestCells);
    const bool here = !peers || peers->root();  // the whole of the gathered levels
    if (!peers) {
      for (const Layout& level : whole) h.levels.emplace_back(level, level.cells());
    } else {
      Split split(*peers, whole);
      h.gathered = split.gathered();
      for (int k = 0; k < static_cast<int>(whole.size()); ++k)
        h.levels.emplace_back(k < h.gathered ? split.slab(k) : here ? whole[k] : Layout(), whole[k].cells());
      h.part = std::make_unique<Part<T>>(split.slab(h.gathered));
      for (int r = 0; r < peers->count(); ++r)
        h.part->bytes.push_back(split.planes(h.gathered, r) * whole[h.gathered].plane * std::int64_t{sizeof(T)});
    }
    if (here) h.levels.back().dense.reserve(layout.cells());
  }

  Hierarchy<T, LevelT> h;
  std::vector<std::uint8_t> rolesBelow, rolesAbove;  // the neighbouring slabs' faces
  Fine fine;
  Vector<double> x;      // solution, double whatever the working precision
  Vector<T> r, z, p;  // residual, preconditioned residual, search direction
  std::vector<Scratch> scratch;
  TeamSums sums;
  Solution solution;
  bool shortOfMemory = false;  // for the levels of pieces
  // While rank 0 of a split solve forms the levels of pieces: the whole
  // sample (see Worker::setupSplitPieces).
  struct Whole {
    Volume roles, phases;
    std::unique_ptr<Fine> fine;
  } whole;
  bool inspecting = false;     // set up, then apply the preconditioner to the probe vector (Inspect)
};

// One worker's run of the whole solve: the setup of every level, then the
// flexible CG preconditioned by the K-cycle (or, inspecting, one cycle).
template <class T, class LevelT, class Fine>
class Worker {
  static constexpr bool kPieces = Shared<T, LevelT, Fine>::kPieces;

 public:
  Worker(Shared<T, LevelT, Fine>& shared, const Volume& roles, const SolveOptions& options, int worker, vorn::Barrier& barrier,
         Clock::time_point start)
      : s_(shared),
        roles_(roles),
        options_(options),
        team_(worker, options.threads, &barrier, &shared.sums, options.peers),
        scratch_(shared.scratch[worker]),
        cycle_(shared.h, team_, scratch_),
        start_(start) {
    const int nx = CellsOf(shared.fine).nx;
    for (int i = 0; i < nx; ++i) reach_.push_back(options.network.periodicCell ? double(nx - 1 - i) / nx : 0.5);
    reach_.push_back(0);  // past the last column: the unused half of a brick of an odd nx
  }

  void run() {
    FlushDenormals();
    if (!setup()) return;
    if (s_.inspecting) precondition();
    else iterate();
  }

 private:
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // False when the levels of pieces found the memory short.
  bool setup() {
    const bool neighbours = s_.h.split();
    s_.fine.setup(team_, roles_, neighbours ? s_.rolesBelow.data() : nullptr,
                  neighbours ? s_.rolesAbove.data() : nullptr);
    team_.sync();
    team_.exchange(s_.fine.stored());
    if constexpr (kPieces) {
      if (s_.h.split()) {
        if (!setupSplitPieces()) return false;
      } else {
        if (team_.leader()) buildPieces(s_.fine);
        team_.sync();
        if (s_.shortOfMemory) return false;
      }
      if constexpr (kBrickFine<Fine>)
        if (team_.leader()) PageVector<std::int32_t>().swap(s_.fine.layout.brickOf);  // half a byte a voxel
      int widest = s_.h.part ? s_.h.part->op.layout.widest() : 0;
      for (const LevelT& level : s_.h.levels) widest = std::max(widest, level.op.layout.widest());
      scratch_.widen(widest);
    } else {
      build(0, s_.fine);
      for (int k = 1; k <= s_.h.last(); ++k) build(k, s_.h.levels[k - 1].op);
      if (team_.leader() && s_.h.whole())
        s_.h.levels.back().dense.factor(s_.h.levels.back().op, options_.network.periodicCell);
    }
    if (team_.leader()) s_.solution.setupSeconds = seconds();
    team_.sync();
    // What the last solve left and this one did not take is of no more use.
    if (team_.leader() && options_.keptPages) options_.keptPages->release();
    return true;
  }

  // The levels of pieces, down to one small enough for a dense factor, or
  // to a single block, whose pieces are the sample's conducting clusters,
  // unlinked: then its smoothing sweep is its exact solve.
  void buildPieces(const Fine& fine) {
    try {
      auto& levels = s_.h.levels;
      levels.emplace_back();
      levels[0].op.buildFromCells(fine, options_.threads);
      while (levels.back().op.pieces() > kCoarsestCells && levels.back().op.layout.blocks.cells() > 1) {
        levels.emplace_back();
        levels.back().op.buildFromPieces(levels[levels.size() - 2].op, options_.threads);
      }
      // The vectors point to their level's numbering: made once no level moves.
      for (LevelT& level : levels) level.allocate();
      PieceLevel<T>& coarsest = levels.back();
      const PieceOperator<T>& op = coarsest.op;
      if (op.pieces() <= kCoarsestCells)
        coarsest.dense.factor(
            op.pieces(), [&](std::int64_t i) { return double(op.diag[i]); },
            [&](std::int64_t i, auto&& visit) {
              for (std::int64_t k = op.rowStart[i]; k < op.rowStart[i + 1]; ++k) visit(op.column[k], op.weight[k]);
            },
            options_.network.periodicCell);
    } catch (const std::bad_alloc&) {
      s_.h.levels.clear();
      s_.shortOfMemory = true;
    }
  }

  // A split solve's levels of pieces: rank 0 forms them from the whole
  // sample's fine level, built from the slabs' roles (and phases) gathered,
  // so that they are those of a solve on one machine whatever the split,
  // and its workers do them on their own (see KCycle::correctGathered);
  // each slab keeps its part of the first level.  Rank 0 holds the whole
  // sample's byte or two a cell while it forms them, and the levels of
  // pieces (a few bytes a cell of a sparse sample) throughout.  False when
  // a process found the memory short.
  bool setupSplitPieces() {
    const Peers& peers = *s_.h.peers;
    auto& whole = s_.whole;
    const Volume* phases = options_.network.phases;
    if (team_.leader()) {
      s_.h.gathered = 0;
      bool enough = true;
      try {
        auto part = std::make_unique<PiecePart<T>>();
        part->op.numberFromCells(s_.fine);
        part->b = PieceField<T>(part->op.layout);
        part->x = PieceField<T>(part->op.layout);
        s_.h.part = std::move(part);
        if (peers.root()) {
          whole.roles = Volume::Zeros(roles_.nx, roles_.ny, peers.planes());
          if (phases) whole.phases = Volume::Zeros(roles_.nx, roles_.ny, peers.planes());
        }
      } catch (const std::bad_alloc&) {
        enough = false;
      }
      // Each rank's pieces, and whether any is short.
      std::vector<double> counts(peers.count() + 1, 0.0);
      counts[peers.rank()] = enough ? static_cast<double>(s_.h.part->op.pieces()) : 0;
      counts.back() = !enough;
      peers.sum(counts.data(), static_cast<int>(counts.size()));
      s_.shortOfMemory = counts.back() > 0;
      if (!s_.shortOfMemory) {
        for (int r = 0; r < peers.count(); ++r) s_.h.part->bytes.push_back(std::int64_t(counts[r]) * sizeof(T));
        std::vector<std::int64_t> slabs;
        for (int r = 0; r < peers.count(); ++r)
          slabs.push_back(std::int64_t{peers.bounds()[r + 1] - peers.bounds()[r]} * roles_.nx * roles_.ny);
        peers.gather(roles_.cells.data(), roles_.count(), whole.roles.cells.data(), slabs);
        if (phases) peers.gather(phases->cells.data(), phases->count(), whole.phases.cells.data(), slabs);
      }
    }
    team_.sync();
    if (s_.shortOfMemory) return false;
    if (peers.root()) team_.apart([&] { buildWholePieces(); });
    if (team_.leader()) {
      // The other ranks hold as many (empty) levels, for the reports' sums.
      double counts[2] = {double(s_.shortOfMemory), peers.root() ? double(s_.h.levels.size()) : 0};
      peers.sum(counts, 2);
      s_.shortOfMemory = counts[0] > 0;
      if (!peers.root()) s_.h.levels.resize(static_cast<std::size_t>(counts[1]));
    }
    team_.sync();
    return !s_.shortOfMemory;
  }

  // On rank 0: the whole sample's fine level, its levels of pieces, and the
  // whole sample let go.
  void buildWholePieces() {
    auto& whole = s_.whole;
    if (team_.leader()) {
      SolveOptions alone = options_;
      alone.peers = nullptr;
      alone.network.phases = options_.network.phases ? &whole.phases : nullptr;
      try {
        whole.fine = std::make_unique<Fine>(Shared<T, LevelT, Fine>::MakeFine(whole.roles, alone));
      } catch (const std::bad_alloc&) {
        s_.shortOfMemory = true;
      }
    }
    team_.sync();
    if (s_.shortOfMemory) return;
    whole.fine->setup(team_, whole.roles);
    team_.sync();
    team_.exchange(whole.fine->stored());
    if (team_.leader()) {
      whole.roles = {};  // (the fine level holds what the pieces need, with the phases)
      buildPieces(*whole.fine);
      whole = {};
    }
    team_.sync();
  }

  // Forms levels[k]'s operator from the one above it.  The gathered level
  // is formed slab by slab and assembled on rank 0, the levels below it by
  // rank 0 alone.
  template <class Finer>
  void build(int k, const Finer& finer) {
    CoarseOperator<T>& op = s_.h.levels[k].op;
    // The links a level's passes read beyond its planes and across its
    // periodic sides.
    auto exchangeLinks = [&op](Team& team) {
      team.exchange(op.linkZ);
      if (op.layout.wrapsY()) team.exchange(op.linkY);
      if (op.layout.wrapsX()) team.exchange(op.linkX);
    };
    if (!s_.h.split() || k < s_.h.gathered) {
      op.build(team_, finer);
      team_.sync();
      exchangeLinks(team_);
    } else if (k == s_.h.gathered) {
      Part<T>& part = *s_.h.part;
      part.op.build(team_, finer);
      team_.sync();
      if (team_.leader())
        for (auto [from, to] : {std::pair{&part.op.linkX, &op.linkX}, {&part.op.linkY, &op.linkY},
                                {&part.op.linkZ, &op.linkZ}, {&part.op.diag, &op.diag}})
          s_.h.peers->gather(from->plane(0), part.bytes[s_.h.peers->rank()], to->plane(0), part.bytes);
      if (team_.leader() && s_.h.whole()) {
        Team alone;
        exchangeLinks(alone);
      }
      team_.sync();
    } else if (team_.leader() && s_.h.whole()) {
      Team alone;
      op.build(alone, finer);
      exchangeLinks(alone);
    }
  }

  // z = M r for the probe vector r (see Inspect).
  void precondition() {
    if constexpr (kBrickFine<Fine>) return;  // (Inspect takes the grid)
    else if (team_.leader()) {
      const Layout& L = CellsOf(s_.fine);
      std::int64_t unknown = 0;
      for (int z = 0; z < L.nz; ++z)
        for (int y = 0; y < L.ny; ++y)
          for (int x = 0; x < L.nx; ++x)
            if (s_.fine.diagonalAt(z, y, x) != 0) s_.r.line(z, y)[x] = static_cast<T>(ProbeValue(unknown++));
    }
    team_.sync();
    cycle_(s_.fine, s_.r, s_.z, 0);
  }

  // Flexible CG: the direction is made A-orthogonal to the previous one
  // only, which is what a preconditioner that varies needs.  The solution
  // is kept in double; the residual in the working precision, which is
  // enough since it is recomputed from the solution before it is trusted.
  void iterate() {
    InitialGuess(team_, s_.fine, s_.x);
    team_.sync();
    Residual r = trueResidual();
    const double bnorm = std::sqrt(r.b2);
    bool fresh = true;  // r is b - A x recomputed, not the recurrence
    double recomputed = std::sqrt(r.r2);  // |r| when it last was
    double pAp = 1;  // of the last direction
    for (int iteration = 0;; ++iteration) {
      Step step = this->step(iteration, r, bnorm, fresh);
      const bool last = iteration == options_.maxIterations;
      if (!fresh && (met(step) || last || std::sqrt(r.r2) < kReplaceBelow * recomputed)) {
        // Confirm convergence, report the last iterate truly, or catch up
        // with the drift: go on from the true residual.
        r = trueResidual();
        fresh = true;
        recomputed = std::sqrt(r.r2);
        step = this->step(iteration, r, bnorm, fresh);
      }
      const bool converged = met(step);
      if (team_.leader()) {
        s_.solution.history.push_back(step);
        if (options_.monitor) options_.monitor(step);
        s_.solution.last = step;
        s_.solution.converged = converged;
      }
      if (converged || last) return;

      // z = M r.
      cycle_(s_.fine, s_.r, s_.z, 0);
      // The direction p = z + beta p, A-orthogonal to the one before; its
      // products follow from z's, with A p before as (A z).p and p.A p =
      // z.A z + 2 beta (A z).p + beta^2 pAp before, so that no vector holds
      // A p: its stencil is applied again where x and r are updated.
      auto [zAz, zAp, zr, pr] = Apply<4>(team_, s_.fine, s_.z, scratch_.get<T>(0), [&](int z, int y, const T* az, int nx) {
        const T* zl = s_.z.line(z, y);
        const T* pl = s_.p.line(z, y);
        const T* rl = s_.r.line(z, y);
        double sumZz = 0, sumZp = 0, sumZr = 0, sumPr = 0;
#pragma omp simd reduction(+ : sumZz, sumZp, sumZr, sumPr)
        for (int i = 0; i < nx; ++i) {
          sumZz += double(zl[i]) * az[i];
          sumZp += double(pl[i]) * az[i];
          sumZr += double(zl[i]) * rl[i];
          sumPr += double(pl[i]) * rl[i];
        }
        return std::array<double, 4>{sumZz, sumZp, sumZr, sumPr};
      });
      const double beta = iteration == 0 ? 0.0 : -zAp / pAp;
      const double alpha = (zr + beta * pr) / (zAz + beta * zAp);  // p.A p = z.A z + beta (A z).p, beta as it is
      const T betaT = static_cast<T>(beta);
      Update(team_, s_.fine.layout, [&](int z, int y, int nx) {
        const T* zl = s_.z.line(z, y);
        T* pl = s_.p.line(z, y);
        for (int i = 0; i < nx; ++i) pl[i] = zl[i] + betaT * pl[i];
      });
      team_.sync();
      const double* reach = reach_.data();
      const bool cell = options_.network.periodicCell;
      auto [r2, weighted, shifted, pAp_] = Apply<4>(team_, s_.fine, s_.p, scratch_.get<T>(0), [&](int z, int y, const T* ap, int nx) {
        const T* pl = s_.p.line(z, y);
        double* xl = s_.x.line(z, y);
        T* rl = s_.r.line(z, y);
        double squares = 0, weights = 0, shifts = 0, products = 0;
        if (!cell) {  // reach 1/2 everywhere, and no shifts wanted: the loop that runs most, kept lean
#pragma omp simd reduction(+ : squares, weights, products)
          for (int i = 0; i < nx; ++i) {
            xl[i] += alpha * pl[i];
            rl[i] = static_cast<T>(rl[i] - alpha * ap[i]);
            squares += double(rl[i]) * rl[i];
            weights += (0.5 - xl[i]) * rl[i];
            products += double(pl[i]) * ap[i];
          }
          return std::array<double, 4>{squares, weights, 0.0, products};
        }
#pragma omp simd reduction(+ : squares, weights, shifts, products)
        for (int i = 0; i < nx; ++i) {
          xl[i] += alpha * pl[i];
          rl[i] = static_cast<T>(rl[i] - alpha * ap[i]);
          squares += double(rl[i]) * rl[i];
          const double reaching = reach[ColumnOf(s_.fine, z, y, i)];
          weights += (reaching - xl[i]) * rl[i];
          shifts += reaching * rl[i];
          products += double(pl[i]) * ap[i];
        }
        return std::array<double, 4>{squares, weights, shifts, products};
      });
      pAp = pAp_;
      r = {r2, r.b2, weighted, shifted};
      fresh = false;
    }
  }

  // Whether a step meets the solve's aims (see SolveOptions).
  bool met(const Step& step) const {
    const double sigma = (step.current0 + step.current1) / 2;
    return step.residual <= options_.tolerance && step.errorEstimate <= options_.accuracy &&
           std::fabs(step.current0 - step.current1) <= options_.accuracy * sigma;
  }

  // What the stopping rule reads of a residual r: |r|^2, |b|^2, the sum of
  // (reach_i - x_i) r_i and that of reach_i r_i (see step()).
  struct Residual {
    double r2 = 0, b2 = 0, weighted = 0, shifted = 0;
  };

  // r = b - A x, with A x formed in double, where b is the right-hand side
  // of the line (see LineSources).
  Residual trueResidual() {
    const Fine& fine = s_.fine;
    const double* reach = reach_.data();
    auto [r2, b2, weighted, shifted] =
        Apply<4>(team_, fine, s_.x, scratch_.get<double>(0), [&](int z, int y, const double* ax, int nx) {
          const double* xl = s_.x.line(z, y);
          T* rl = s_.r.line(z, y);
          // A x less b, in A x's own row (the worker's scratch): r is its
          // negation, rounded once.
          double* excess = scratch_.get<double>(0);
          double sources = 0;
          LineSources(fine, z, y, [&](int i, double b) {
            excess[i] = ax[i] - b;
            sources += b * b;
          });
          double squares = 0, weights = 0, shifts = 0;
#pragma omp simd reduction(+ : squares, weights, shifts)
          for (int i = 0; i < nx; ++i) {
            const double reaching = reach[ColumnOf(fine, z, y, i)];
            rl[i] = static_cast<T>(-excess[i]);
            squares += double(rl[i]) * rl[i];
            weights += (reaching - xl[i]) * rl[i];
            shifts += reaching * rl[i];
          }
          return std::array<double, 4>{squares, sources, weights, shifts};
        });
    return {r2, b2, weighted, shifted};
  }

  // The step's currents, residual and error estimate.
  //
  // With I0 the current through the electrode at 0 (the sum of x over the
  // conducting cells of the first column, times their links' conductance)
  // and I1 that through the electrode at 1 (likewise of 1 - x over the last
  // column), σ is (I0 + I1) / 2 over the reference.  The power that x dissipates in the network, P(x) =
  // x.A x - 2 b.x + |b|^2 (every link's drop squared, the electrodes' links
  // included), is least at the exact solution x*, where it is I1* = σ*
  // times the reference, and P(x) - P(x*) = (x - x*).A (x - x*): its error
  // is of second order in x - x*.  Since the sum of r is I1 - I0 (inner
  // links cancel), P(x) = I1 - x.r = (I0 + I1) / 2 + (1/2 - x).r.  So the
  // mean of the currents differs from σ* by (1/2 - x).r over the reference,
  // up to terms of second order: relative to σ, 2 |(1/2 - x).r| / (I0 + I1).
  // (The mean of the currents, not P, is the σ reported: at the accuracy
  // asked for they agree, and the currents are what users compare.)
  //
  // In a periodic cell, I0 is the current across the side x (the drop of 1
  // across its links and their cells' difference) and I1 the mean of the
  // currents across the nx planes between columns, which differ from I0
  // by the residual: I1 = I0 - sum of reach_i r_i over the cells, reach_i
  // = (nx - 1 - i) / nx for a cell of column i.  By the same argument the
  // power differs from I1 by the sum of (reach_i - x_i) r_i.
  Step step(int iteration, const Residual& r, double bnorm, bool recomputed) {
    const Fine& fine = s_.fine;
    const Layout& L = CellsOf(fine);
    const bool cell = options_.network.periodicCell;
    auto [i0, i1] = ApplyDots<2>(team_, fine.layout, [&](int z, int y, int) {
      return LineCurrents(fine, z, y, s_.x.line(z, y));
    });
    if (cell) i1 = i0 - r.shifted;
    const double reference = fine.reference(static_cast<double>(L.ny) * (s_.h.split() ? s_.h.peers->planes() : L.nz));
    const double estimate = i0 + i1 > 0 ? 2 * std::fabs(r.weighted) / (i0 + i1) : INFINITY;
    return {iteration, std::sqrt(r.r2) / bnorm, i0 / reference, i1 / reference, estimate, recomputed, seconds()};
  }

  Shared<T, LevelT, Fine>& s_;
  const Volume& roles_;
  const SolveOptions& options_;
  Team team_;
  Scratch& scratch_;
  KCycle<T, LevelT> cycle_;
  Clock::time_point start_;
  // Each column's weight in the error estimate: 1/2 between electrodes
  // (see step()).
  std::vector<double> reach_;
};

// The levels' reports, added up over the processes of a split solve (each
// counts its slab of a split level, rank 0 the gathered ones).
template <class T, class LevelT, class Fine>
std::vector<LevelReport> Reports(const Shared<T, LevelT, Fine>& shared) {
  std::int64_t fineBytes = shared.fine.bytes() + shared.x.bytes();
  for (const auto* f : {&shared.r, &shared.z, &shared.p}) fineBytes += f->bytes();
  std::vector<LevelReport> hierarchy{FineReport(shared.fine, fineBytes)};
  for (const LevelT& level : shared.h.levels) hierarchy.push_back(level.report());
  std::vector<double> counts;
  for (const LevelReport& r : hierarchy) counts.insert(counts.end(), {double(r.unknowns), double(r.links), double(r.bytes)});
  if (shared.h.peers) shared.h.peers->sum(counts.data(), static_cast<int>(counts.size()));
  for (std::size_t k = 0; k < hierarchy.size(); ++k) {
    hierarchy[k].unknowns = static_cast<std::int64_t>(counts[3 * k]);
    hierarchy[k].links = static_cast<std::int64_t>(counts[3 * k + 1]);
    hierarchy[k].bytes = static_cast<std::int64_t>(counts[3 * k + 2]);
  }
  return hierarchy;
}

// Sets up the solve of `roles` on every worker and iterates it, or with
// `inspecting` applies the preconditioner once to the probe vector.
template <class T, class LevelT, class Fine>
std::unique_ptr<Shared<T, LevelT, Fine>> Run(const Volume& roles, const SolveOptions& options, bool inspecting) {
  Clock::time_point start = Clock::now();
  // A process short of memory stops every one of a split solve, before the
  // first exchange.
  std::unique_ptr<Shared<T, LevelT, Fine>> shared;
  // The roles of the neighbouring slabs' faces, for the links across.
  std::vector<std::uint8_t> below, above;
  if (options.peers) {
    const std::int64_t plane = static_cast<std::int64_t>(roles.nx) * roles.ny;
    below.assign(plane, kAtZero);
    above.assign(plane, kAtZero);
    options.peers->exchangeFaces(roles.line(0, 0), roles.line(0, roles.nz - 1), below.data(), above.data(), plane);
  }
  bool shortOfMemory = false;
  try {
    shared = std::make_unique<Shared<T, LevelT, Fine>>(roles, options, std::move(below), std::move(above));
  } catch (const std::bad_alloc&) {
    shortOfMemory = true;
  }
  if (options.peers) {
    double shortage = shortOfMemory;
    options.peers->sum(&shortage, 1);
    shortOfMemory = shortage > 0;
  }
  if (shortOfMemory) throw std::bad_alloc();
  shared->inspecting = inspecting;
  vorn::RunWorkers(options.threads, [&](int worker, vorn::Barrier& barrier) {
    try {
      Worker<T, LevelT, Fine>(*shared, roles, options, worker, barrier, start).run();
    } catch (const TeamCancelled&) {
    }
  });
  if (shared->shortOfMemory) throw std::bad_alloc();
  return shared;
}

template <class T, class LevelT, class Fine>
Solution SolveIn(const Volume& roles, const SolveOptions& options) {
  KeepingPages keeping(options.keptPages);  // outlives the solver's arrays but the potential
  std::unique_ptr<Shared<T, LevelT, Fine>> shared = Run<T, LevelT, Fine>(roles, options, false);
  Solution solution = std::move(shared->solution);
  solution.hierarchy = Reports(*shared);
  if constexpr (kBrickFine<Fine>) {
    // The grid's potential takes the memory of the rest of the solve.
    for (auto* v : {&shared->r, &shared->z, &shared->p}) *v = {};
    shared->h.levels.clear();
    if (options.potential) solution.potential = OnGrid(shared->fine, shared->x);
  } else {
    solution.potential = std::move(shared->x);
  }
  return solution;
}

template <class T, class LevelT, class Fine>
Inspection InspectIn(const Volume& roles, const SolveOptions& options) {
  if constexpr (kBrickFine<Fine>) {
    throw std::logic_error("Inspect takes the grid");  // (see Inspect)
  } else {
  std::unique_ptr<Shared<T, LevelT, Fine>> shared = Run<T, LevelT, Fine>(roles, options, true);
  const std::vector<LevelReport> reports = Reports(*shared);
  Inspection inspection;
  std::vector<std::int64_t> finer, coarser;
  inspection.levels.push_back(AssembleGrid<Fine, T>(reports[0], shared->fine, finer));
  const AssembledLevel& fine = inspection.levels[0];
  for (std::int64_t c : fine.cell) {
    const std::int64_t x = c % fine.nx, y = c / fine.nx % fine.ny, z = c / fine.nx / fine.ny;
    inspection.preconditioned.push_back(shared->z.line(static_cast<int>(z), static_cast<int>(y))[x]);
  }
  for (std::size_t k = 0; k < shared->h.levels.size(); ++k) {
    if constexpr (Shared<T, LevelT, Fine>::kPieces) {
      const PieceOperator<T>& op = shared->h.levels[k].op;
      AssembledLevel level = AssemblePieces(reports[k + 1], op);
      level.aggregate = k == 0 ? PieceMap(fine, op) : std::vector<std::int64_t>(shared->h.levels[k - 1].op.parent.begin(),
                                                                                 shared->h.levels[k - 1].op.parent.end());
      inspection.levels.push_back(std::move(level));
    } else {
      AssembledLevel level = AssembleGrid<CoarseOperator<T>, T>(reports[k + 1], shared->h.levels[k].op, coarser);
      level.aggregate = BlockMap(inspection.levels.back(), coarser, level);
      inspection.levels.push_back(std::move(level));
      std::swap(finer, coarser);
    }
  }
  return inspection;
  }
}

}  // namespace

// The share of the 2 x 2 x 2 blocks of the sample that hold a conducting
// cell (of every slab, when split).
double OccupiedBlocks(const Volume& roles, const Peers* peers) {
  const Layout blocks = Layout(roles.nx, roles.ny, roles.nz).coarser();
  std::vector<std::uint8_t> row(blocks.nx);
  std::int64_t occupied = 0;
  for (int Z = 0; Z < blocks.nz; ++Z)
    for (int Y = 0; Y < blocks.ny; ++Y) {
      std::fill(row.begin(), row.end(), 0);
      for (int z = 2 * Z; z < std::min(2 * Z + 2, roles.nz); ++z)
        for (int y = 2 * Y; y < std::min(2 * Y + 2, roles.ny); ++y) {
          const std::uint8_t* line = roles.line(y, z);
          for (int x = 0; x < roles.nx; ++x) row[x / 2] |= line[x] == kConducting;
        }
      for (std::uint8_t r : row) occupied += r;
    }
  double counts[2] = {static_cast<double>(occupied), static_cast<double>(blocks.cells())};
  if (peers) peers->sum(counts, 2);
  return counts[1] > 0 ? counts[0] / counts[1] : 0;
}

// Levels of pieces where the conducting space is sparse: there they store
// only the occupied blocks, where levels of blocks store every one, and the
// iterations stay flat with the size (a sphere pack at porosity 0.15, 30 %
// of its blocks occupied: 12 from 64^3 to 512^3, against 20 to 35).  In a
// dense one (a random mask of 70 %, every block occupied) the block levels'
// stencils run three times faster per iteration than the pieces' rows, for
// 12 to 14 iterations instead of 10.  A split solve's levels of pieces are
// rank 0's (see Worker::setupSplitPieces).  Where the levels are pieces, the
// fine level keeps bricks (see bricks.h).
constexpr double kPiecesBelowOccupancy = 0.5;

struct Forms {
  bool pieces = false, bricks = false;
};

Forms FormsOf(const Volume& roles, const SolveOptions& options) {
  if (options.coarsening == Coarsening::kBlocks) return {};
  const bool sparse = OccupiedBlocks(roles, options.peers) < kPiecesBelowOccupancy;
  Forms forms;
  forms.pieces = options.coarsening == Coarsening::kPieces || sparse;
  const Network& network = options.network;
  const int planes = options.peers ? options.peers->planes() : roles.nz;  // the whole sample's
  const Layout cells(roles.nx, roles.ny, planes, network.periodicSides, network.periodicSides, network.periodicCell);
  forms.bricks = forms.pieces && BrickLayout::Fits(cells) &&
                 (options.fineForm == FineForm::kBricks || (options.fineForm == FineForm::kAuto && sparse));
  return forms;
}

// Calls work.template operator()<T, LevelT, Fine>() with the types of the
// solve `options` ask for: the working precision, the kind of coarse level,
// and the fine operator (the unit links' own, whose arithmetic is today's to
// the bit, the weighted one, or that of phases; on the grid or in bricks).
template <class Work>
auto WithTypes(const Volume& roles, const SolveOptions& options, Work&& work) {
  const Forms forms = FormsOf(roles, options);
  auto withFine = [&]<class T, class LevelT>() {
    if constexpr (std::is_same_v<LevelT, PieceLevel<T>>)
      if (forms.bricks)
        return options.network.phases ? work.template operator()<T, LevelT, BrickFineOperator<BrickLinks::kPhases>>()
               : options.network.unit() ? work.template operator()<T, LevelT, BrickFineOperator<BrickLinks::kUnit>>()
                                        : work.template operator()<T, LevelT, BrickFineOperator<BrickLinks::kAxes>>();
    if (options.network.phases) return work.template operator()<T, LevelT, PhaseFineOperator>();
    if (options.network.unit()) return work.template operator()<T, LevelT, FineOperator>();
    return work.template operator()<T, LevelT, WeightedFineOperator>();
  };
  auto withLevel = [&]<class T>() {
    if (forms.pieces) return withFine.template operator()<T, PieceLevel<T>>();
    return withFine.template operator()<T, Level<T>>();
  };
  if (options.doubleVectors) return withLevel.template operator()<double>();
  return withLevel.template operator()<float>();
}

Solution Solve(const Volume& roles, const SolveOptions& options) {
  return WithTypes(roles, options,
                   [&]<class T, class LevelT, class Fine>() { return SolveIn<T, LevelT, Fine>(roles, options); });
}

Inspection Inspect(const Volume& roles, const SolveOptions& options) {
  SolveOptions alone = options;
  alone.peers = nullptr;
  alone.fineForm = FineForm::kGrid;  // the assembly reads the grid
  return WithTypes(roles, alone,
                   [&]<class T, class LevelT, class Fine>() { return InspectIn<T, LevelT, Fine>(roles, alone); });
}

}  // namespace multigrid::MULTIGRID_ISA
