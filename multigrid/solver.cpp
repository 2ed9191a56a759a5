#include "solver.h"

#include <xmmintrin.h>

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "clusters.h"
#include "operators.h"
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

using Clock = std::chrono::steady_clock;

// Flushes denormal floats to zero (and reads them as zero) in this thread:
// arithmetic on them is an order of magnitude slower.
void FlushDenormals() { _mm_setcsr(_mm_getcsr() | 0x8040); }

template <class T>
struct Level {
  explicit Level(const Layout& layout)
      : op(layout), b(layout), rc(layout), v(layout), w(layout), x(layout), solo(layout.cells() <= kSoloCells) {}
  CoarseOperator<T> op;
  Field<T> b;   // right-hand side, restricted from the level above
  Field<T> rc;  // residual after the first Krylov step
  Field<T> v;   // first cycle's correction
  Field<T> w;   // A v
  Field<T> x;   // correction handed back to the level above
  bool solo;
  DenseCholesky dense;  // the coarsest level only
};

// What the workers share: the hierarchy, the outer vectors and the results.
template <class T>
struct Shared {
  Shared(const Volume& roles, const SolveOptions& options)
      : fine(Layout(roles.nx, roles.ny, roles.nz)),
        x(fine.layout),
        r(fine.layout),
        z(fine.layout),
        p(fine.layout),
        q(fine.layout),
        sums(options.threads) {
    Layout layout = fine.layout;
    do {
      layout = layout.coarser();
      levels.emplace_back(layout);
    } while (layout.cells() > kCoarsestCells);
    levels.back().dense.reserve(layout.cells());
    int widest = fine.layout.nx + 2;
    for (int k = 0; k < options.threads; ++k) scratch.emplace_back(widest);
  }

  FineOperator fine;
  Field<double> x;     // solution, double whatever the working precision
  Field<T> r, z, p, q;  // residual, preconditioned residual, search direction, A p
  std::vector<Level<T>> levels;
  std::vector<Scratch> scratch;
  TeamSums sums;
  Solution solution;
};

// One worker's run of the whole solve.
template <class T>
class Worker {
 public:
  Worker(Shared<T>& shared, const Volume& roles, const SolveOptions& options, int worker, vorn::Barrier& barrier,
         Clock::time_point start)
      : s_(shared),
        roles_(roles),
        options_(options),
        team_(worker, options.threads, &barrier, &shared.sums),
        scratch_(shared.scratch[worker]),
        start_(start) {}

  void run() {
    FlushDenormals();
    setup();
    iterate();
  }

 private:
  int last() const { return static_cast<int>(s_.levels.size()) - 1; }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void setup() {
    s_.fine.setup(team_, roles_);
    team_.sync();
    const FineOperator& fine = s_.fine;
    s_.levels[0].op.build(team_, fine);
    team_.sync();
    for (int k = 1; k <= last(); ++k) {
      s_.levels[k].op.build(team_, s_.levels[k - 1].op);
      team_.sync();
    }
    if (team_.leader()) {
      s_.levels[last()].dense.factor(s_.levels[last()].op);
      s_.solution.setupSeconds = seconds();
    }
    team_.sync();
  }

  // Flexible CG: the direction is made A-orthogonal to the previous one
  // only, which is what a preconditioner that varies needs.  The solution
  // is kept in double; the residual in the working precision, which is
  // enough since it is recomputed from the solution before it is trusted.
  void iterate() {
    InitialGuess(team_, s_.fine, s_.x);
    team_.sync();
    auto [rr, bb] = trueResidual();
    const double bnorm = std::sqrt(bb);
    bool fresh = true;  // r is b - A x recomputed, not the recurrence
    double pq = 1;
    for (int iteration = 0;; ++iteration) {
      Step step = this->step(iteration, std::sqrt(rr) / bnorm);
      if (step.residual <= options_.tolerance && !fresh) {
        // The recurrence drifts from the true residual by roundings in the
        // working precision: confirm, and go on from the true one.
        rr = trueResidual()[0];
        fresh = true;
        step.residual = std::sqrt(rr) / bnorm;
      }
      bool converged = step.residual <= options_.tolerance;
      if (team_.leader()) {
        s_.solution.history.push_back(step);
        if (options_.monitor) options_.monitor(step);
        s_.solution.last = step;
        s_.solution.converged = converged;
      }
      if (converged || iteration == options_.maxIterations) return;

      // z = M r, and z . q with the q of the previous direction.
      const double zq = cycle(s_.fine, s_.r, s_.z, 0, &s_.q);
      // p = z + beta p and q = A p, formed as A z + beta q so that p is
      // not needed whole before its stencil is applied.
      const T beta = static_cast<T>(iteration == 0 ? 0.0 : -zq / pq);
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
      rr = ApplyDots<1>(team_, s_.fine.layout, [&](int z, int y, int nx) {
        const T* pl = s_.p.line(z, y);
        const T* ql = s_.q.line(z, y);
        double* xl = s_.x.line(z, y);
        T* rl = s_.r.line(z, y);
        double sum = 0;
#pragma omp simd reduction(+ : sum)
        for (int i = 0; i < nx; ++i) {
          xl[i] += alpha * pl[i];
          rl[i] = static_cast<T>(rl[i] - alpha * ql[i]);
          sum += double(rl[i]) * rl[i];
        }
        return std::array<double, 1>{sum};
      })[0];
      fresh = false;
    }
  }

  // r = b - A x, with A x formed in double, where b is 1 on the conducting
  // cells of the last column (their link to the electrode at 1); returns
  // |r|^2 and |b|^2.
  std::array<double, 2> trueResidual() {
    const FineOperator& fine = s_.fine;
    const int lastColumn = fine.layout.nx - 1;
    return Apply<2>(team_, fine, s_.x, scratch_.get<double>(0), [&](int z, int y, const double* ax, int nx) {
      const std::uint8_t* d = fine.degree.line(z, y);
      T* rl = s_.r.line(z, y);
      const double b = d[lastColumn] ? 1.0 : 0.0;
      double sum = 0;
#pragma omp simd reduction(+ : sum)
      for (int i = 0; i < nx; ++i) {
        rl[i] = static_cast<T>((i == lastColumn ? b : 0.0) - ax[i]);
        sum += double(rl[i]) * rl[i];
      }
      return std::array<double, 2>{sum, b};
    });
  }

  Step step(int iteration, double residual) {
    const FineOperator& fine = s_.fine;
    const Layout& L = fine.layout;
    const int lastColumn = L.nx - 1;
    auto [i0, i1] = ApplyDots<2>(team_, L, [&](int z, int y, int) {
      const std::uint8_t* d = fine.degree.line(z, y);
      const double* xl = s_.x.line(z, y);
      return std::array<double, 2>{d[0] ? xl[0] : 0.0, d[lastColumn] ? 1.0 - xl[lastColumn] : 0.0};
    });
    // A fully conducting sample carries (cells across) / (nx + 1).
    const double reference = static_cast<double>(L.ny) * L.nz / (L.nx + 1);
    return {iteration, residual, i0 / reference, i1 / reference, seconds()};
  }

  // out = an approximate solution of A out = rhs on a level with the
  // hierarchy below it: pre-smoothing, coarse correction of the restricted
  // residual, post-smoothing.  Returns dot(out, *with) when asked for.
  template <class Op>
  double cycle(const Op& op, const Field<T>& rhs, Field<T>& out, int next, const Field<T>* with = nullptr) {
    T* sum = scratch_.get<T>(0);
    SmoothFromZero(team_, op, rhs, out);
    team_.sync();
    SmoothColour(team_, op, rhs, out, 1, sum);
    team_.sync();
    ResidualRestrict(team_, op, rhs, out, s_.levels[next].b, sum, scratch_.get<T>(1));
    team_.sync();
    correct(next);
    Prolong(team_, op, out, s_.levels[next].x);
    team_.sync();
    SmoothColour(team_, op, rhs, out, 1, sum);
    team_.sync();
    double dot = SmoothColour(team_, op, rhs, out, 0, sum, with);
    if (with) return team_.sum(dot);  // its barrier ends the pass too
    team_.sync();
    return 0;
  }

  // levels[k].x from levels[k].b; ends with every worker in step.
  void correct(int k) {
    Level<T>& level = s_.levels[k];
    if (level.solo && team_.count() > 1) {
      if (team_.leader()) {
        Team whole = std::exchange(team_, Team());
        correct(k);
        team_ = whole;
      }
      team_.sync();
      return;
    }
    if (k == last()) {
      level.dense.solve(level.b, level.x);
      return;
    }
    krylov(k);
  }

  // Two steps of flexible CG on level k, each preconditioned by level k's
  // cycle: this keeps the convergence of aggregation multigrid nearly
  // independent of the number of levels.
  void krylov(int k) {
    Level<T>& level = s_.levels[k];
    const Layout& L = level.op.layout;
    cycle(level.op, level.b, level.v, k + 1);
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
      Scale(team_, L, level.v, T(0), level.x);
      team_.sync();
      return;
    }
    const double c1 = alpha1 / rho1;
    const T c1t = static_cast<T>(c1);
    double rr = ApplyDots<1>(team_, L, [&](int z, int y, int nx) {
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
      Scale(team_, L, level.v, c1t, level.x);
      team_.sync();
      return;
    }
    cycle(level.op, level.rc, level.x, k + 1);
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
      Scale(team_, L, level.v, c1t, level.x);
      team_.sync();
      return;
    }
    const T cv = static_cast<T>(c1 - gamma * alpha2 / (rho1 * rho2));
    const T cd = static_cast<T>(alpha2 / rho2);
    Update(team_, L, [&](int z, int y, int nx) {
      const T* vl = level.v.line(z, y);
      T* xl = level.x.line(z, y);
      for (int i = 0; i < nx; ++i) xl[i] = cv * vl[i] + cd * xl[i];
    });
    team_.sync();
  }

  Shared<T>& s_;
  const Volume& roles_;
  const SolveOptions& options_;
  Team team_;
  Scratch& scratch_;
  Clock::time_point start_;
};

template <class T>
Solution SolveIn(const Volume& roles, const SolveOptions& options) {
  Clock::time_point start = Clock::now();
  Shared<T> shared(roles, options);
  vorn::RunWorkers(options.threads, [&](int worker, vorn::Barrier& barrier) {
    try {
      Worker<T>(shared, roles, options, worker, barrier, start).run();
    } catch (const TeamCancelled&) {
    }
  });
  Solution solution = std::move(shared.solution);
  solution.potential = std::move(shared.x);
  solution.levels = static_cast<int>(shared.levels.size()) + 1;
  return solution;
}

}  // namespace

Solution Solve(const Volume& roles, const SolveOptions& options) {
  return options.doubleVectors ? SolveIn<double>(roles, options) : SolveIn<float>(roles, options);
}

}  // namespace multigrid::MULTIGRID_ISA
