// The preconditioner: a multigrid K-cycle (Notay and Vassilevski, "Recursive
// Krylov-based multigrid cycles", 2008) over the levels of a hierarchy.
//
// A cycle on a level: two red-black Gauss-Seidel sweeps (the first from
// zero), the residual restricted to the next level, the coarse correction,
// prolonged back, and two sweeps in the reverse order.  The coarse
// correction is the next level's own K-cycle: up to two steps of flexible
// CG, each preconditioned by a cycle on that level, which keeps the
// convergence of aggregation multigrid nearly independent of the number of
// levels; the coarsest level is solved exactly.  Every worker of a team
// runs the same calls on its share of each level's lines; levels small
// enough for one worker, and a split solve's gathered level (on rank 0),
// are done alone while the others wait.
#pragma once

#include <array>
#include <utility>

#include "levels.h"
#include "operators.h"
#include "pieces.h"
#include "team.h"

namespace multigrid::MULTIGRID_ISA {

// A coarse K-cycle step ends after its first Krylov step when that already
// reduced the residual by this factor (Notay and Vassilevski's threshold).
constexpr double kKrylovEnough = 0.25;

template <class T, class LevelT>
class KCycle {
  static constexpr bool kPieces = Hierarchy<T, LevelT>::kPieces;

 public:
  // `team` is the worker's, swapped for a team of one while a level is
  // done alone.
  KCycle(Hierarchy<T, LevelT>& hierarchy, Team& team, Scratch& scratch)
      : h_(hierarchy), team_(team), scratch_(scratch) {}

  // out = an approximate solution of A out = rhs on a level with levels[next]
  // below it.  Ends with every worker in step.
  template <class Op, class Vector>
  void operator()(const Op& op, Vector& rhs, Vector& out, int next) {
    T* sum = scratch_.template get<T>(0);
    for (bool fromZero : {true, false}) {
      Sweep(team_, op, rhs, out, 0, fromZero, sum);
      team_.sync();
    }
    ResidualRestrict(team_, op, rhs, out, coarseOperator(next), coarseRight(next), sum, scratch_.template get<T>(1));
    team_.sync();
    correct(next);
    Prolong(team_, op, out, coarseOperator(next), coarseCorrection(next));
    team_.sync();
    for (int k = 0; k < 2; ++k) {
      Sweep(team_, op, rhs, out, 1, false, sum);
      team_.sync();
    }
  }

 private:
  // A split solve restricts into and prolongs from its slab of the
  // gathered level (of pieces, numbered in the slab's part).
  bool intoPart(int k) const { return h_.split() && k == h_.gathered; }
  auto& coarseRight(int k) { return intoPart(k) ? h_.part->b : h_.levels[k].b; }
  auto& coarseCorrection(int k) { return intoPart(k) ? h_.part->x : h_.levels[k].x; }
  const auto& coarseOperator(int k) const {
    if constexpr (kPieces)
      if (intoPart(k)) return h_.part->op;
    return h_.levels[k].op;
  }

  // levels[k].x from levels[k].b; ends with every worker in step.
  void correct(int k) {
    if (intoPart(k)) return correctGathered(k);
    correctHere(k);
  }
  void correctHere(int k) {
    if (h_.levels[k].solo && team_.count() > 1) {
      if (team_.leader()) {
        Team team = std::exchange(team_, team_.alone());
        correctHere(k);
        team_ = team;
      }
      team_.sync();
      return;
    }
    if (k == h_.last()) solveCoarsest();
    else krylov(k);
  }

  // The gathered level: rank 0's workers solve the whole level on their
  // own; the slabs' parts of the right-hand side come in and those of the
  // correction go back.
  void correctGathered(int k) {
    LevelT& level = h_.levels[k];
    const Peers& peers = *h_.peers;
    auto& part = *h_.part;
    if (team_.leader()) peers.gather(First(part.b), part.bytes[peers.rank()], First(level.b), part.bytes);
    team_.sync();
    if (peers.root()) team_.apart([&] { correctHere(k); });
    team_.sync();
    if (team_.leader()) peers.scatter(First(level.x), part.bytes, First(part.x), part.bytes[peers.rank()]);
    team_.sync();
  }
  // Where a part of a field begins, as a split solve sends it.
  static T* First(Field<T>& f) { return f.plane(0); }
  static T* First(PieceField<T>& f) { return f.data(); }

  // The coarsest level exactly: its dense factor, or on a last level of
  // unlinked pieces (see Worker::buildPieces) a sweep from zero, which is b / d.
  void solveCoarsest() {
    LevelT& level = h_.levels[h_.last()];
    if constexpr (kPieces)
      if (level.op.pieces() > kCoarsestCells) {
        Sweep(team_, level.op, level.b, level.x, 0, true, scratch_.template get<T>(0));
        return;
      }
    level.dense.solve(level.b, level.x);
  }

  // Two steps of flexible CG for A x = b on level k from x = 0, each
  // preconditioned by level k's cycle.  With v = M b and w = A v, the first
  // step is x1 = c1 v, c1 = (v.b) / (v.A v), leaving rc = b - c1 w.  The
  // second takes d = M rc, made A-orthogonal to v: d' = d - (d.w / v.w) v,
  // and steps along it by (d'.rc) / (d'.A d'); since v.rc = 0, d'.rc = d.rc
  // and d'.A d' = d.A d - (d.w)^2 / (v.w).  So x = c1 v + (d.rc / rho2) d',
  // rho2 = d.A d - (d.w)^2 / (v.w), which is the update below.
  //
  // Three vectors a level: w lives in x until d takes its place, rc in b
  // (the finer level restricts into b afresh before every call), and d.w
  // is taken as v.A d, A being symmetric.
  void krylov(int k) {
    LevelT& level = h_.levels[k];
    const auto& lines = level.op.layout;
    (*this)(level.op, level.b, level.v, k + 1);
    auto [vAv, vb, bb] =
        Apply<3>(team_, level.op, level.v, scratch_.template get<T>(0), [&](int z, int y, const T* av, int nx) {
          const T* vl = level.v.line(z, y);
          const T* bl = level.b.line(z, y);
          T* wl = level.x.line(z, y);
          double vw = 0, vbl = 0, b2 = 0;
#pragma omp simd reduction(+ : vw, vbl, b2)
          for (int i = 0; i < nx; ++i) {
            wl[i] = av[i];
            vw += double(vl[i]) * av[i];
            vbl += double(vl[i]) * bl[i];
            b2 += double(bl[i]) * bl[i];
          }
          return std::array<double, 3>{vw, vbl, b2};
        });
    if (!(vAv > 0)) {  // a zero right-hand side
      Scale(team_, lines, level.v, T(0), level.x);
      team_.sync();
      return;
    }
    const double c1 = vb / vAv;
    const T c1t = static_cast<T>(c1);
    const double rr = ApplyDots<1>(team_, lines, [&](int z, int y, int nx) {
      T* rl = level.b.line(z, y);
      const T* wl = level.x.line(z, y);
      double sum = 0;
#pragma omp simd reduction(+ : sum)
      for (int i = 0; i < nx; ++i) {
        rl[i] = rl[i] - c1t * wl[i];
        sum += double(rl[i]) * rl[i];
      }
      return std::array<double, 1>{sum};
    })[0];
    if (rr <= kKrylovEnough * kKrylovEnough * bb) {
      Scale(team_, lines, level.v, c1t, level.x);
      team_.sync();
      return;
    }
    (*this)(level.op, level.b, level.x, k + 1);  // d, in x
    auto [dw, dAd, drc] =
        Apply<3>(team_, level.op, level.x, scratch_.template get<T>(0), [&](int z, int y, const T* ad, int nx) {
          const T* dl = level.x.line(z, y);
          const T* vl = level.v.line(z, y);
          const T* rl = level.b.line(z, y);
          double sw = 0, sad = 0, sr = 0;
#pragma omp simd reduction(+ : sw, sad, sr)
          for (int i = 0; i < nx; ++i) {
            sw += double(vl[i]) * ad[i];
            sad += double(dl[i]) * ad[i];
            sr += double(dl[i]) * rl[i];
          }
          return std::array<double, 3>{sw, sad, sr};
        });
    const double rho2 = dAd - dw * dw / vAv;
    if (!(rho2 > 0)) {  // the second direction adds nothing
      Scale(team_, lines, level.v, c1t, level.x);
      team_.sync();
      return;
    }
    const T cv = static_cast<T>(c1 - dw * drc / (vAv * rho2));
    const T cd = static_cast<T>(drc / rho2);
    Update(team_, lines, [&](int z, int y, int nx) {
      const T* vl = level.v.line(z, y);
      T* xl = level.x.line(z, y);
      for (int i = 0; i < nx; ++i) xl[i] = cv * vl[i] + cd * xl[i];
    });
    team_.sync();
  }

  Hierarchy<T, LevelT>& h_;
  Team& team_;
  Scratch& scratch_;
};

}  // namespace multigrid::MULTIGRID_ISA
