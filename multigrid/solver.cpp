#include "solver.h"

#include <xmmintrin.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "clusters.h"
#include "operators.h"
#include "pieces.h"
#include "team.h"

// Compiled once per instruction set (MULTIGRID_ISA names the namespace);
// dispatch.cpp picks the widest the processor has.
namespace multigrid::MULTIGRID_ISA {
namespace {

// The coarsest level is solved exactly: a dense factor of at most this many
// cells costs little to form and to apply.
constexpr std::int64_t kCoarsestCells = 512;
// Levels this small are done by one worker: a barrier costs more than the work.
constexpr std::int64_t kSoloCells = 32768;
// A coarse K-cycle step ends after its first Krylov step when that already
// reduced the residual by this factor (Notay and Vassilevski's threshold).
constexpr double kKrylovEnough = 0.25;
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

// The unknowns and links of a level on a grid (cells or blocks), counted
// over what its operator stores: a link to the next cell along each axis,
// the one across a slab's last plane included (the neighbouring slab's
// halo), so that the slabs of a split level add up to the whole.
template <class Op>
LevelReport GridReport(LevelReport::Kind kind, const Op& op, std::int64_t bytes) {
  const Layout& L = op.layout;
  LevelReport report{kind, 0, 0, bytes};
  for (int z = 0; z < L.nz; ++z)
    for (int y = 0; y < L.ny; ++y)
      for (int x = 0; x < L.nx; ++x) {
        if (op.diagonalAt(z, y, x) == 0) continue;
        ++report.unknowns;
        for (int axis = 0; axis < 3; ++axis) report.links += op.link(axis, z, y, x) != 0;
      }
  return report;
}

template <class T>
struct Level {
  Level(const Layout& layout, std::int64_t cells)
      : op(layout), b(layout), rc(layout), v(layout), w(layout), x(layout), solo(cells <= kSoloCells) {}
  CoarseOperator<T> op;
  Field<T> b;   // right-hand side, restricted from the level above
  Field<T> rc;  // residual after the first Krylov step
  Field<T> v;   // first cycle's correction
  Field<T> w;   // A v
  Field<T> x;   // correction handed back to the level above
  bool solo;
  DenseCholesky dense;  // the coarsest level only

  LevelReport report() const {
    std::int64_t bytes = 0;
    for (const Field<T>* f : {&op.linkX, &op.linkY, &op.linkZ, &op.diag, &b, &rc, &v, &w, &x}) bytes += f->bytes();
    return GridReport(LevelReport::kBlocks, op, bytes);
  }
};

// A level of pieces (see pieces.h): the hierarchy of a solve on one
// machine.  Its vectors follow once its operator is formed.
template <class T>
struct PieceLevel {
  PieceOperator<T> op;
  PieceField<T> b, rc, v, w, x;
  bool solo = false;
  DenseCholesky dense;  // the coarsest level only, unless it has no links (see Worker::buildPieces)

  void allocate() {
    for (PieceField<T>* f : {&b, &rc, &v, &w, &x}) *f = PieceField<T>(op.layout);
    solo = op.pieces() <= kSoloCells;
  }

  LevelReport report() const {
    return {LevelReport::kPieces, op.pieces(), static_cast<std::int64_t>(op.column.size()) / 2,
            op.bytes() + 5 * op.pieces() * static_cast<std::int64_t>(sizeof(T))};
  }
};

// A split solve's slab of the gathered level: restricted into, prolonged
// from, and the operator rank 0 assembles its whole level from.
template <class T>
struct Part {
  explicit Part(const Layout& layout) : op(layout), b(layout), x(layout) {}
  CoarseOperator<T> op;
  Field<T> b, x;
  std::vector<std::int64_t> bytes;  // of a plane field's planes, on every rank
};

// How a split solve's slabs look at each level: rank r's slab of coarse
// level k (levels[k], 2^(k + 1) times coarser than the fine one) begins at
// plane bounds[r] >> (k + 1).  A level is split while every rank's slab of
// the level above halves whole (the bounds stay divisible) into at least a
// plane; the first level that is not is gathered onto rank 0, and so is the
// first level small enough for one worker: below it, an exchange between
// ranks would cost more than the work, as a barrier does between threads.
class Split {
 public:
  Split(const Peers& peers, const std::vector<Layout>& whole) : peers_(peers), whole_(whole) {
    const std::vector<int>& bounds = peers.bounds();
    gathered_ = 0;
    auto splits = [&](int k) {  // can levels[k] be split, given that levels[k - 1] is?
      for (std::size_t r = 1; r + 1 < bounds.size(); ++r)
        if (bounds[r] % (2 << k)) return false;
      for (int r = 0; r < peers.count(); ++r)
        if (planes(k - 1, r) < 2) return false;
      return true;
    };
    while (gathered_ + 1 < static_cast<int>(whole.size()) && whole[gathered_].cells() > kSoloCells &&
           splits(gathered_ + 1))
      ++gathered_;
  }

  // The index of the gathered level.
  int gathered() const { return gathered_; }
  // Rank r's planes of levels[k] (k = -1: the fine level).
  int planes(int k, int r) const {
    const std::vector<int>& bounds = peers_.bounds();
    const int shift = k + 1;
    const int end = r + 1 < peers_.count() ? bounds[r + 1] >> shift : (k < 0 ? bounds.back() : whole_[k].nz);
    return end - (bounds[r] >> shift);
  }
  Layout slab(int k) const { return {whole_[k].nx, whole_[k].ny, planes(k, peers_.rank())}; }

 private:
  const Peers& peers_;
  const std::vector<Layout>& whole_;
  int gathered_ = 0;
};

// What the workers share: the hierarchy (of blocks or of pieces, see
// SolveWith), the outer vectors and the results.
template <class T, class LevelT>
struct Shared {
  static constexpr bool kPieces = std::is_same_v<LevelT, PieceLevel<T>>;

  Shared(const Volume& roles, const SolveOptions& options)
      : peers(options.peers),
        fine(Layout(roles.nx, roles.ny, roles.nz)),
        x(fine.layout),
        r(fine.layout),
        z(fine.layout),
        p(fine.layout),
        q(fine.layout),
        sums(options.threads) {
    for (int k = 0; k < options.threads; ++k) scratch.emplace_back(fine.layout.nx + 2);
    if constexpr (!kPieces) allocateBlockLevels(roles);  // levels of pieces: see Worker::setup
  }

  // The levels of blocks; a split solve's are this process's slab of each,
  // or the whole level once gathered (on rank 0; nothing elsewhere).
  void allocateBlockLevels(const Volume& roles) {
    std::vector<Layout> whole;
    Layout layout(roles.nx, roles.ny, peers ? peers->planes() : roles.nz);
    do {
      layout = layout.coarser();
      whole.push_back(layout);
    } while (layout.cells() > kCoarsestCells);
    const bool here = !peers || peers->root();  // the whole of the gathered levels
    if (!peers) {
      for (const Layout& level : whole) levels.emplace_back(level, level.cells());
    } else {
      Split split(*peers, whole);
      gathered = split.gathered();
      for (int k = 0; k < static_cast<int>(whole.size()); ++k)
        levels.emplace_back(k < gathered ? split.slab(k) : here ? whole[k] : Layout(), whole[k].cells());
      part = std::make_unique<Part<T>>(split.slab(gathered));
      for (int r = 0; r < peers->count(); ++r)
        part->bytes.push_back(split.planes(gathered, r) * whole[gathered].plane * std::int64_t{sizeof(T)});
    }
    if (here) levels.back().dense.reserve(layout.cells());
  }

  const Peers* peers;
  int gathered = -1;  // the index of the gathered level of a split solve
  std::unique_ptr<Part<T>> part;
  std::vector<std::uint8_t> rolesBelow, rolesAbove;  // the neighbouring slabs' faces
  FineOperator fine;
  Field<double> x;     // solution, double whatever the working precision
  Field<T> r, z, p, q;  // residual, preconditioned residual, search direction, A p
  std::vector<LevelT> levels;
  std::vector<Scratch> scratch;
  TeamSums sums;
  Solution solution;
  bool shortOfMemory = false;  // for the levels of pieces
  bool inspecting = false;     // set up, then apply the preconditioner to the probe vector (Inspect)
};

// One worker's run of the whole solve.
template <class T, class LevelT>
class Worker {
  static constexpr bool kPieces = Shared<T, LevelT>::kPieces;

 public:
  Worker(Shared<T, LevelT>& shared, const Volume& roles, const SolveOptions& options, int worker, vorn::Barrier& barrier,
         Clock::time_point start)
      : s_(shared),
        roles_(roles),
        options_(options),
        team_(worker, options.threads, &barrier, &shared.sums, options.peers),
        scratch_(shared.scratch[worker]),
        start_(start) {}

  void run() {
    FlushDenormals();
    if (!setup()) return;
    if (s_.inspecting) precondition();
    else iterate();
  }

 private:
  int last() const { return static_cast<int>(s_.levels.size()) - 1; }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  bool split() const { return s_.peers != nullptr; }
  bool whole() const { return !split() || s_.peers->root(); }

  // False when the levels of pieces found the memory short.
  bool setup() {
    const bool neighbours = split();
    s_.fine.setup(team_, roles_, neighbours ? s_.rolesBelow.data() : nullptr,
                  neighbours ? s_.rolesAbove.data() : nullptr);
    team_.sync();
    team_.exchange(s_.fine.degree);
    if constexpr (kPieces) {
      if (team_.leader()) buildPieces();
      team_.sync();
      if (s_.shortOfMemory) return false;
      int widest = 0;
      for (const LevelT& level : s_.levels) widest = std::max(widest, level.op.layout.widest());
      scratch_.widen(widest);
    } else {
      build(0, s_.fine);
      for (int k = 1; k <= last(); ++k) build(k, s_.levels[k - 1].op);
      if (team_.leader() && whole()) s_.levels[last()].dense.factor(s_.levels[last()].op);
    }
    if (team_.leader()) s_.solution.setupSeconds = seconds();
    team_.sync();
    return true;
  }

  // The levels of pieces, down to one small enough for a dense factor, or
  // to a single block, whose pieces are the sample's conducting clusters,
  // unlinked: then its smoothing sweep is its exact solve.
  void buildPieces() {
    try {
      auto& levels = s_.levels;
      levels.emplace_back();
      levels[0].op.buildFromCells(s_.fine);
      while (levels.back().op.pieces() > kCoarsestCells && levels.back().op.layout.blocks.cells() > 1) {
        levels.emplace_back();
        levels.back().op.buildFromPieces(levels[levels.size() - 2].op);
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
            });
    } catch (const std::bad_alloc&) {
      s_.levels.clear();
      s_.shortOfMemory = true;
    }
  }

  // Forms levels[k]'s operator from the one above it.  The gathered level
  // is formed slab by slab and assembled on rank 0, the levels below it by
  // rank 0 alone.
  template <class Finer>
  void build(int k, const Finer& finer) {
    CoarseOperator<T>& op = s_.levels[k].op;
    if (!split() || k < s_.gathered) {
      op.build(team_, finer);
      team_.sync();
      team_.exchange(op.linkZ);
    } else if (k == s_.gathered) {
      Part<T>& part = *s_.part;
      part.op.build(team_, finer);
      team_.sync();
      if (team_.leader())
        for (auto [from, to] : {std::pair{&part.op.linkX, &op.linkX}, {&part.op.linkY, &op.linkY},
                                {&part.op.linkZ, &op.linkZ}, {&part.op.diag, &op.diag}})
          s_.peers->gather(from->plane(0), part.bytes[s_.peers->rank()], to->plane(0), part.bytes);
      team_.sync();
    } else if (team_.leader() && whole()) {
      op.build(Team(), finer);
    }
  }

  // z = M r for the probe vector r (see Inspect).
  void precondition() {
    if (team_.leader()) {
      const Layout& L = s_.fine.layout;
      std::int64_t unknown = 0;
      for (int z = 0; z < L.nz; ++z)
        for (int y = 0; y < L.ny; ++y)
          for (int x = 0; x < L.nx; ++x)
            if (s_.fine.degree.line(z, y)[x]) s_.r.line(z, y)[x] = static_cast<T>(ProbeValue(unknown++));
    }
    team_.sync();
    cycle(s_.fine, s_.r, s_.z, 0);
  }

  // Flexible CG: the direction is made A-orthogonal to the previous one
  // only, which is what a preconditioner that varies needs.  The solution
  // is kept in double; the residual in the working precision, which is
  // enough since it is recomputed from the solution before it is trusted.
  void iterate() {
    InitialGuess(team_, s_.fine, s_.x);
    team_.sync();
    // (Every pass that reads a cell's neighbours is preceded by the
    // exchange of the halo planes of the field it reads.)
    Residual r = trueResidual();
    const double bnorm = std::sqrt(r.b2);
    bool fresh = true;  // r is b - A x recomputed, not the recurrence
    double recomputed = std::sqrt(r.r2);  // |r| when it last was
    double pq = 1;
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

      // z = M r, and z . q with the q of the previous direction.
      const double zq = cycle(s_.fine, s_.r, s_.z, 0, &s_.q);
      // p = z + beta p and q = A p, formed as A z + beta q so that p is
      // not needed whole before its stencil is applied.
      const T beta = static_cast<T>(iteration == 0 ? 0.0 : -zq / pq);
      team_.exchange(s_.z);
      auto [pq_, pr] = Apply<2>(team_, s_.fine, s_.z, scratch_.get<T>(0), [&](int z, int y, const T* az, int nx) {
        const T* zl = s_.z.line(z, y);
        const T* rl = s_.r.line(z, y);
        T* pl = s_.p.line(z, y);
        T* ql = s_.q.line(z, y);
        double sumPq = 0, sumPr = 0;
#pragma omp simd reduction(+ : sumPq, sumPr)
        for (int i = 0; i < nx; ++i) {
          pl[i] = zl[i] + beta * pl[i];
          ql[i] = az[i] + beta * ql[i];
          sumPq += double(pl[i]) * ql[i];
          sumPr += double(pl[i]) * rl[i];
        }
        return std::array<double, 2>{sumPq, sumPr};
      });
      pq = pq_;
      const double alpha = pr / pq;
      auto [r2, weighted] = ApplyDots<2>(team_, s_.fine.layout, [&](int z, int y, int nx) {
        const T* pl = s_.p.line(z, y);
        const T* ql = s_.q.line(z, y);
        double* xl = s_.x.line(z, y);
        T* rl = s_.r.line(z, y);
        double squares = 0, weights = 0;
#pragma omp simd reduction(+ : squares, weights)
        for (int i = 0; i < nx; ++i) {
          xl[i] += alpha * pl[i];
          rl[i] = static_cast<T>(rl[i] - alpha * ql[i]);
          squares += double(rl[i]) * rl[i];
          weights += (0.5 - xl[i]) * rl[i];
        }
        return std::array<double, 2>{squares, weights};
      });
      r = {r2, r.b2, weighted};
      fresh = false;
    }
  }

  // Whether a step meets the solve's aims (see SolveOptions).
  bool met(const Step& step) const {
    const double sigma = (step.current0 + step.current1) / 2;
    return step.residual <= options_.tolerance && step.errorEstimate <= options_.accuracy &&
           std::fabs(step.current0 - step.current1) <= options_.accuracy * sigma;
  }

  // What the stopping rule reads of a residual r: |r|^2, |b|^2 and the sum
  // of (1/2 - x_i) r_i (see step()).
  struct Residual {
    double r2 = 0, b2 = 0, weighted = 0;
  };

  // r = b - A x, with A x formed in double, where b is 1 on the conducting
  // cells of the last column (their link to the electrode at 1).
  Residual trueResidual() {
    const FineOperator& fine = s_.fine;
    const int lastColumn = fine.layout.nx - 1;
    team_.exchange(s_.x);
    auto [r2, b2, weighted] =
        Apply<3>(team_, fine, s_.x, scratch_.get<double>(0), [&](int z, int y, const double* ax, int nx) {
          const std::uint8_t* d = fine.degree.line(z, y);
          const double* xl = s_.x.line(z, y);
          T* rl = s_.r.line(z, y);
          const double b = d[lastColumn] ? 1.0 : 0.0;
          double squares = 0, weights = 0;
#pragma omp simd reduction(+ : squares, weights)
          for (int i = 0; i < nx; ++i) {
            rl[i] = static_cast<T>((i == lastColumn ? b : 0.0) - ax[i]);
            squares += double(rl[i]) * rl[i];
            weights += (0.5 - xl[i]) * rl[i];
          }
          return std::array<double, 3>{squares, b, weights};
        });
    return {r2, b2, weighted};
  }

  // The step's currents, residual and error estimate.
  //
  // With I0 the current through the electrode at 0 (the sum of x over the
  // conducting cells of the first column) and I1 that through the electrode
  // at 1 (the sum of 1 - x over the last column), σ is (I0 + I1) / 2 over
  // the reference.  The power that x dissipates in the network, P(x) =
  // x.A x - 2 b.x + |b|^2 (every link's drop squared, the electrodes' links
  // included), is least at the exact solution x*, where it is I1* = σ*
  // times the reference, and P(x) - P(x*) = (x - x*).A (x - x*): its error
  // is of second order in x - x*.  Since the sum of r is I1 - I0 (inner
  // links cancel), P(x) = I1 - x.r = (I0 + I1) / 2 + (1/2 - x).r.  So the
  // mean of the currents differs from σ* by (1/2 - x).r over the reference,
  // up to terms of second order: relative to σ, 2 |(1/2 - x).r| / (I0 + I1).
  // (The mean of the currents, not P, is the σ reported: at the accuracy
  // asked for they agree, and the currents are what users compare.)
  Step step(int iteration, const Residual& r, double bnorm, bool recomputed) {
    const FineOperator& fine = s_.fine;
    const Layout& L = fine.layout;
    const int lastColumn = L.nx - 1;
    auto [i0, i1] = ApplyDots<2>(team_, L, [&](int z, int y, int) {
      const std::uint8_t* d = fine.degree.line(z, y);
      const double* xl = s_.x.line(z, y);
      return std::array<double, 2>{d[0] ? xl[0] : 0.0, d[lastColumn] ? 1.0 - xl[lastColumn] : 0.0};
    });
    // A fully conducting sample carries (cells across) / (nx + 1).
    const double reference = static_cast<double>(L.ny) * (split() ? s_.peers->planes() : L.nz) / (L.nx + 1);
    const double estimate = i0 + i1 > 0 ? 2 * std::fabs(r.weighted) / (i0 + i1) : INFINITY;
    return {iteration, std::sqrt(r.r2) / bnorm, i0 / reference, i1 / reference, estimate, recomputed, seconds()};
  }

  // out = an approximate solution of A out = rhs on a level with the
  // hierarchy below it: two sweeps of pre-smoothing, coarse correction of
  // the restricted residual, two sweeps of post-smoothing in the reverse
  // order.  Returns dot(out, *with) when asked for.
  template <class Op, class Vector>
  double cycle(const Op& op, const Vector& rhs, Vector& out, int next, const Vector* with = nullptr) {
    T* sum = scratch_.get<T>(0);
    for (bool fromZero : {true, false}) {
      Sweep(team_, op, rhs, out, 0, fromZero, sum);
      team_.sync();
      team_.exchange(out);
    }
    LevelT& coarse = s_.levels[next];
    if constexpr (kPieces) {
      ResidualRestrict(team_, op, rhs, out, coarse.op, coarse.b, sum, scratch_.get<T>(1));
      team_.sync();
      correct(next);
      Prolong(team_, op, out, coarse.op, coarse.x);
    } else {
      // A split solve restricts into and prolongs from its slab of the
      // gathered level.
      const bool part = split() && next == s_.gathered;
      ResidualRestrict(team_, op, rhs, out, part ? s_.part->b : coarse.b, sum, scratch_.get<T>(1));
      team_.sync();
      correct(next);
      Prolong(team_, op, out, part ? s_.part->x : coarse.x);
    }
    team_.sync();
    team_.exchange(out);
    Sweep(team_, op, rhs, out, 1, false, sum);
    team_.sync();
    team_.exchange(out);
    double dot = Sweep(team_, op, rhs, out, 1, false, sum, with);
    if (with) return team_.sum(dot);  // its barrier ends the pass too
    team_.sync();
    return 0;
  }

  // levels[k].x from levels[k].b; ends with every worker in step.
  void correct(int k) {
    LevelT& level = s_.levels[k];
    if constexpr (!kPieces) if (split() && k == s_.gathered) {
      // Rank 0 solves the whole level on its own; the slabs' parts of the
      // right-hand side come in and those of the correction go back.
      if (team_.leader()) {
        const Peers& peers = *s_.peers;
        Part<T>& part = *s_.part;
        peers.gather(part.b.plane(0), part.bytes[peers.rank()], level.b.plane(0), part.bytes);
        if (peers.root()) {
          Team team = std::exchange(team_, Team());
          solve(k);
          team_ = team;
        }
        peers.scatter(level.x.plane(0), part.bytes, part.x.plane(0), part.bytes[peers.rank()]);
      }
      team_.sync();
      return;
    }
    if (level.solo && team_.count() > 1) {
      if (team_.leader()) {
        Team team = std::exchange(team_, team_.alone());
        correct(k);
        team_ = team;
      }
      team_.sync();
      return;
    }
    solve(k);
  }

  void solve(int k) {
    LevelT& level = s_.levels[k];
    if (k == last()) {
      if constexpr (kPieces)
        if (level.op.pieces() > kCoarsestCells) {  // unlinked: see buildPieces
          Sweep(team_, level.op, level.b, level.x, 0, true, scratch_.get<T>(0));
          return;
        }
      level.dense.solve(level.b, level.x);
      return;
    }
    krylov(k);
  }

  // Two steps of flexible CG on level k, each preconditioned by level k's
  // cycle: this keeps the convergence of aggregation multigrid nearly
  // independent of the number of levels.
  void krylov(int k) {
    LevelT& level = s_.levels[k];
    const auto& lines = level.op.layout;
    cycle(level.op, level.b, level.v, k + 1);
    team_.exchange(level.v);
    auto [rho1, alpha1, bb] =
        Apply<3>(team_, level.op, level.v, scratch_.get<T>(0), [&](int z, int y, const T* av, int nx) {
          const T* vl = level.v.line(z, y);
          const T* bl = level.b.line(z, y);
          T* wl = level.w.line(z, y);
          double vw = 0, vb = 0, b2 = 0;
#pragma omp simd reduction(+ : vw, vb, b2)
          for (int i = 0; i < nx; ++i) {
            wl[i] = av[i];
            vw += double(vl[i]) * av[i];
            vb += double(vl[i]) * bl[i];
            b2 += double(bl[i]) * bl[i];
          }
          return std::array<double, 3>{vw, vb, b2};
        });
    if (!(rho1 > 0)) {  // a zero right-hand side
      Scale(team_, lines, level.v, T(0), level.x);
      team_.sync();
      return;
    }
    const double c1 = alpha1 / rho1;
    const T c1t = static_cast<T>(c1);
    double rr = ApplyDots<1>(team_, lines, [&](int z, int y, int nx) {
      const T* bl = level.b.line(z, y);
      const T* wl = level.w.line(z, y);
      T* rl = level.rc.line(z, y);
      double sum = 0;
#pragma omp simd reduction(+ : sum)
      for (int i = 0; i < nx; ++i) {
        rl[i] = bl[i] - c1t * wl[i];
        sum += double(rl[i]) * rl[i];
      }
      return std::array<double, 1>{sum};
    })[0];
    if (rr <= kKrylovEnough * kKrylovEnough * bb) {
      Scale(team_, lines, level.v, c1t, level.x);
      team_.sync();
      return;
    }
    cycle(level.op, level.rc, level.x, k + 1);
    team_.exchange(level.x);
    auto [gamma, beta, alpha2] =
        Apply<3>(team_, level.op, level.x, scratch_.get<T>(0), [&](int z, int y, const T* ad, int nx) {
          const T* dl = level.x.line(z, y);
          const T* wl = level.w.line(z, y);
          const T* rl = level.rc.line(z, y);
          double dw = 0, dad = 0, dr = 0;
#pragma omp simd reduction(+ : dw, dad, dr)
          for (int i = 0; i < nx; ++i) {
            dw += double(dl[i]) * wl[i];
            dad += double(dl[i]) * ad[i];
            dr += double(dl[i]) * rl[i];
          }
          return std::array<double, 3>{dw, dad, dr};
        });
    const double rho2 = beta - gamma * gamma / rho1;
    if (!(rho2 > 0)) {  // the second direction adds nothing
      Scale(team_, lines, level.v, c1t, level.x);
      team_.sync();
      return;
    }
    const T cv = static_cast<T>(c1 - gamma * alpha2 / (rho1 * rho2));
    const T cd = static_cast<T>(alpha2 / rho2);
    Update(team_, lines, [&](int z, int y, int nx) {
      const T* vl = level.v.line(z, y);
      T* xl = level.x.line(z, y);
      for (int i = 0; i < nx; ++i) xl[i] = cv * vl[i] + cd * xl[i];
    });
    team_.sync();
  }

  Shared<T, LevelT>& s_;
  const Volume& roles_;
  const SolveOptions& options_;
  Team team_;
  Scratch& scratch_;
  Clock::time_point start_;
};

// The levels' reports, added up over the processes of a split solve (each
// counts its slab of a split level, rank 0 the gathered ones).
template <class T, class LevelT>
std::vector<LevelReport> Hierarchy(const Shared<T, LevelT>& shared) {
  std::int64_t fineBytes = shared.fine.degree.bytes() + shared.x.bytes();
  for (const Field<T>* f : {&shared.r, &shared.z, &shared.p, &shared.q}) fineBytes += f->bytes();
  std::vector<LevelReport> hierarchy{GridReport(LevelReport::kGrid, shared.fine, fineBytes)};
  for (const LevelT& level : shared.levels) hierarchy.push_back(level.report());
  if (shared.peers) {
    std::vector<double> counts;
    for (const LevelReport& r : hierarchy) counts.insert(counts.end(), {double(r.unknowns), double(r.links), double(r.bytes)});
    shared.peers->sum(counts.data(), static_cast<int>(counts.size()));
    for (std::size_t k = 0; k < hierarchy.size(); ++k) {
      hierarchy[k].unknowns = static_cast<std::int64_t>(counts[3 * k]);
      hierarchy[k].links = static_cast<std::int64_t>(counts[3 * k + 1]);
      hierarchy[k].bytes = static_cast<std::int64_t>(counts[3 * k + 2]);
    }
  }
  return hierarchy;
}

// Sets up the solve of `roles` on every worker and iterates it, or with
// `inspecting` applies the preconditioner once to the probe vector.
template <class T, class LevelT>
std::unique_ptr<Shared<T, LevelT>> Run(const Volume& roles, const SolveOptions& options, bool inspecting) {
  Clock::time_point start = Clock::now();
  // A process short of memory stops every one of a split solve, before the
  // first exchange.
  std::unique_ptr<Shared<T, LevelT>> shared;
  bool shortOfMemory = false;
  try {
    shared = std::make_unique<Shared<T, LevelT>>(roles, options);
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
  if (options.peers) {
    // The roles of the neighbouring slabs' faces, for the links across.
    const std::int64_t plane = static_cast<std::int64_t>(roles.nx) * roles.ny;
    shared->rolesBelow.assign(plane, kAtZero);
    shared->rolesAbove.assign(plane, kAtZero);
    options.peers->exchangeFaces(roles.line(0, 0), roles.line(0, roles.nz - 1), shared->rolesBelow.data(),
                                shared->rolesAbove.data(), plane);
  }
  vorn::RunWorkers(options.threads, [&](int worker, vorn::Barrier& barrier) {
    try {
      Worker<T, LevelT>(*shared, roles, options, worker, barrier, start).run();
    } catch (const TeamCancelled&) {
    }
  });
  if (shared->shortOfMemory) throw std::bad_alloc();
  return shared;
}

template <class T, class LevelT>
Solution SolveIn(const Volume& roles, const SolveOptions& options) {
  std::unique_ptr<Shared<T, LevelT>> shared = Run<T, LevelT>(roles, options, false);
  Solution solution = std::move(shared->solution);
  solution.hierarchy = Hierarchy(*shared);
  solution.potential = std::move(shared->x);
  return solution;
}

// A grid level assembled (see AssembledLevel), and the number of each of
// its cells among its unknowns (-1 outside the solve) for the maps.
template <class Op, class T>
AssembledLevel AssembleGrid(const LevelReport& report, const Op& op, std::vector<std::int64_t>& number) {
  const Layout& L = op.layout;
  AssembledLevel level{report, L.nx, L.ny, L.nz, {}, {}, {0}, {}, {}, {}};
  auto index = [&](int x, int y, int z) { return x + L.nx * (y + static_cast<std::int64_t>(L.ny) * z); };
  number.assign(L.cells(), -1);
  for (int z = 0; z < L.nz; ++z)
    for (int y = 0; y < L.ny; ++y)
      for (int x = 0; x < L.nx; ++x)
        if (op.diagonalAt(z, y, x) != 0) {
          number[index(x, y, z)] = static_cast<std::int64_t>(level.cell.size());
          level.cell.push_back(index(x, y, z));
        }
  Field<T> probe(L);
  for (std::int64_t u = 0; u < static_cast<std::int64_t>(level.cell.size()); ++u) {
    const std::int64_t c = level.cell[u];
    const int x = static_cast<int>(c % L.nx), y = static_cast<int>(c / L.nx % L.ny), z = static_cast<int>(c / L.nx / L.ny);
    auto entry = [&](std::int64_t column, double value) {
      level.column.push_back(column);
      level.value.push_back(value);
    };
    entry(u, op.diagonalAt(z, y, x));
    const int at[3] = {x, y, z}, size[3] = {L.nx, L.ny, L.nz};
    for (int axis = 0; axis < 3; ++axis) {
      int next[3] = {x, y, z}, before[3] = {x, y, z};
      ++next[axis];
      --before[axis];
      // a link is stored with the cell it leaves along the axis
      if (at[axis] + 1 < size[axis] && op.link(axis, z, y, x) != 0)
        entry(number[index(next[0], next[1], next[2])], -op.link(axis, z, y, x));
      if (at[axis] > 0 && op.link(axis, before[2], before[1], before[0]) != 0)
        entry(number[index(before[0], before[1], before[2])], -op.link(axis, before[2], before[1], before[0]));
    }
    level.rowStart.push_back(static_cast<std::int64_t>(level.column.size()));
    probe.line(z, y)[x] = static_cast<T>(ProbeValue(u));
  }
  level.applied.resize(level.cell.size());
  std::vector<T> row(L.nx + 2);
  Team alone;
  Apply<1>(alone, op, probe, row.data(), [&](int z, int y, const T* ax, int nx) {
    for (int x = 0; x < nx; ++x)
      if (number[index(x, y, z)] >= 0) level.applied[number[index(x, y, z)]] = ax[x];
    return std::array<double, 1>{};
  });
  return level;
}

template <class T>
AssembledLevel AssemblePieces(const LevelReport& report, const PieceOperator<T>& op) {
  const Layout& B = op.layout.blocks;
  AssembledLevel level{report, B.nx, B.ny, B.nz, {}, {}, {0}, {}, {}, {}};
  PieceField<T> probe(op.layout);
  for (std::int64_t b = 0; b < B.cells(); ++b)
    for (std::int64_t p = op.layout.blockStart[b]; p < op.layout.blockStart[b + 1]; ++p) {
      level.cell.push_back(b);
      level.column.push_back(p);
      level.value.push_back(op.diag[p]);
      for (std::int64_t k = op.rowStart[p]; k < op.rowStart[p + 1]; ++k) {
        level.column.push_back(op.column[k]);
        level.value.push_back(-double(op.weight[k]));
      }
      level.rowStart.push_back(static_cast<std::int64_t>(level.column.size()));
      probe.data()[p] = static_cast<T>(ProbeValue(p));
    }
  level.applied.resize(op.pieces());
  std::vector<T> row(op.layout.widest() + 1);
  Team alone;
  Apply<1>(alone, op, probe, row.data(), [&](int z, int y, const T* ax, int nx) {
    std::copy(ax, ax + nx, level.applied.begin() + op.layout.start(z, y));
    return std::array<double, 1>{};
  });
  return level;
}

// Each unknown of a grid level (cells numbered `finer`, on `fine`) to the
// unknown of its 2 x 2 x 2 block on the next (numbered `coarser`).
std::vector<std::int64_t> BlockMap(const AssembledLevel& fine, const std::vector<std::int64_t>& coarser,
                                   const AssembledLevel& coarse) {
  const int f[3] = {fine.nx > 1 ? 2 : 1, fine.ny > 1 ? 2 : 1, fine.nz > 1 ? 2 : 1};
  std::vector<std::int64_t> map;
  for (std::int64_t c : fine.cell) {
    const std::int64_t x = c % fine.nx, y = c / fine.nx % fine.ny, z = c / fine.nx / fine.ny;
    map.push_back(coarser[x / f[0] + coarse.nx * (y / f[1] + static_cast<std::int64_t>(coarse.ny) * (z / f[2]))]);
  }
  return map;
}

// Each fine cell of `fine` to its piece on the first piece level.
template <class T>
std::vector<std::int64_t> PieceMap(const AssembledLevel& fine, const PieceOperator<T>& op) {
  const int f[3] = {fine.nx > 1 ? 2 : 1, fine.ny > 1 ? 2 : 1, fine.nz > 1 ? 2 : 1};
  std::vector<std::int64_t> map;
  for (std::int64_t c : fine.cell) {
    const int x = static_cast<int>(c % fine.nx), y = static_cast<int>(c / fine.nx % fine.ny),
              z = static_cast<int>(c / fine.nx / fine.ny);
    const std::int64_t b = op.layout.block(x / f[0], y / f[1], z / f[2]);
    const int k = x % f[0] + 2 * (y % f[1]) + 4 * (z % f[2]);  // the cell's place in its block
    map.push_back(op.layout.blockStart[b] + kBlockPieces.of[op.cellSets[b]][k]);
  }
  return map;
}

template <class T, class LevelT>
Inspection InspectIn(const Volume& roles, const SolveOptions& options) {
  std::unique_ptr<Shared<T, LevelT>> shared = Run<T, LevelT>(roles, options, true);
  const std::vector<LevelReport> reports = Hierarchy(*shared);
  Inspection inspection;
  std::vector<std::int64_t> finer, coarser;
  inspection.levels.push_back(AssembleGrid<FineOperator, T>(reports[0], shared->fine, finer));
  const AssembledLevel& fine = inspection.levels[0];
  for (std::int64_t c : fine.cell) {
    const std::int64_t x = c % fine.nx, y = c / fine.nx % fine.ny, z = c / fine.nx / fine.ny;
    inspection.preconditioned.push_back(shared->z.line(static_cast<int>(z), static_cast<int>(y))[x]);
  }
  for (std::size_t k = 0; k < shared->levels.size(); ++k) {
    if constexpr (Shared<T, LevelT>::kPieces) {
      const PieceOperator<T>& op = shared->levels[k].op;
      AssembledLevel level = AssemblePieces(reports[k + 1], op);
      level.aggregate = k == 0 ? PieceMap(fine, op) : std::vector<std::int64_t>(shared->levels[k - 1].op.parent.begin(),
                                                                                 shared->levels[k - 1].op.parent.end());
      inspection.levels.push_back(std::move(level));
    } else {
      AssembledLevel level = AssembleGrid<CoarseOperator<T>, T>(reports[k + 1], shared->levels[k].op, coarser);
      level.aggregate = BlockMap(inspection.levels.back(), coarser, level);
      inspection.levels.push_back(std::move(level));
      std::swap(finer, coarser);
    }
  }
  return inspection;
}

}  // namespace

// The share of the 2 x 2 x 2 blocks of the sample that hold a conducting
// cell.
double OccupiedBlocks(const Volume& roles) {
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
  return static_cast<double>(occupied) / static_cast<double>(blocks.cells());
}

// Levels of pieces where the conducting space is sparse: there they store
// only the occupied blocks, where levels of blocks store every one, and the
// iterations stay flat with the size (a sphere pack at porosity 0.15, 30 %
// of its blocks occupied: 12 from 64^3 to 512^3, against 20 to 35).  In a
// dense one (a random mask of 70 %, every block occupied) the block levels'
// stencils run three times faster per iteration than the pieces' rows, for
// 12 to 14 iterations instead of 10.  A split solve keeps the block levels,
// whose slabs split as the sample does.
constexpr double kPiecesBelowOccupancy = 0.5;

bool TakesPieces(const Volume& roles, const SolveOptions& options) {
  if (options.peers || options.coarsening == Coarsening::kBlocks) return false;
  return options.coarsening == Coarsening::kPieces || OccupiedBlocks(roles) < kPiecesBelowOccupancy;
}

template <class T>
Solution SolveWith(const Volume& roles, const SolveOptions& options) {
  if (TakesPieces(roles, options)) return SolveIn<T, PieceLevel<T>>(roles, options);
  return SolveIn<T, Level<T>>(roles, options);
}

Solution Solve(const Volume& roles, const SolveOptions& options) {
  return options.doubleVectors ? SolveWith<double>(roles, options) : SolveWith<float>(roles, options);
}

Inspection Inspect(const Volume& roles, const SolveOptions& options) {
  SolveOptions alone = options;
  alone.peers = nullptr;
  if (TakesPieces(roles, alone))
    return alone.doubleVectors ? InspectIn<double, PieceLevel<double>>(roles, alone)
                               : InspectIn<float, PieceLevel<float>>(roles, alone);
  return alone.doubleVectors ? InspectIn<double, Level<double>>(roles, alone)
                             : InspectIn<float, Level<float>>(roles, alone);
}

}  // namespace multigrid::MULTIGRID_ISA
