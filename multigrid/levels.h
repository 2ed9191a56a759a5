// The levels of a solve's hierarchy below the fine one: one struct per
// kind (whole blocks, or connected pieces of blocks), each with its
// operator and the vectors its K-cycle uses, and how a split solve shares
// the levels of blocks among the processes.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "grid.h"
#include "operators.h"
#include "peers.h"
#include "pieces.h"
#include "solver.h"

namespace multigrid::MULTIGRID_ISA {

// The coarsest level is solved exactly: a dense factor of at most this many
// cells costs little to form and to apply.
constexpr std::int64_t kCoarsestCells = 512;
// Levels this small are done by one worker: a barrier costs more than the work.
constexpr std::int64_t kSoloCells = 32768;

// The unknowns and links of a level on a grid (cells or blocks), counted
// over what its operator stores: a link to the next cell along each axis,
// the one across a slab's last plane included (the neighbouring slab's
// halo), so that the slabs of a split level add up to the whole.
// Whether the link onward from coordinate c of a periodic axis of two cells
// joins the two a second time.
inline bool Twice(bool wraps, int n, int c) { return wraps && n == 2 && c == 1; }

template <class Op>
LevelReport GridReport(LevelReport::Kind kind, const Op& op, std::int64_t bytes) {
  const Layout& L = op.layout;
  LevelReport report{kind, 0, 0, bytes};
  for (int z = 0; z < L.nz; ++z)
    for (int y = 0; y < L.ny; ++y)
      for (int x = 0; x < L.nx; ++x) {
        if (op.diagonalAt(z, y, x) == 0) continue;
        ++report.unknowns;
        const bool pairs[3] = {!Twice(L.wrapsX(), L.nx, x), !Twice(L.wrapsY(), L.ny, y), !Twice(L.wrapsZ(), L.nz, z)};
        for (int axis = 0; axis < 3; ++axis) report.links += pairs[axis] && op.link(axis, z, y, x) != 0;
      }
  return report;
}

// The same for the fine level, in one pass of plain loops over its lines.
template <class Fine>
LevelReport FineReport(const Fine& fine, std::int64_t bytes) {
  const Layout& L = fine.layout;
  LevelReport report{LevelReport::kGrid, 0, 0, bytes};
  for (int z = 0; z < L.nz; ++z)
    for (int y = 0; y < L.ny; ++y) {
      const auto* d = fine.solved(z, y);
      const auto* next = fine.solved(z, y) + L.row;  // the next line of the plane (ghosts past the last)
      const auto* above = fine.solved(z + 1, y);     // the next plane's, or the halo
      const bool pairY = !Twice(L.wrapsY(), L.ny, y), pairZ = !Twice(L.wrapsZ(), L.nz, z);
      std::int64_t cells = 0, links = 0;
      for (int x = 0; x < L.nx; ++x) {
        cells += d[x] != 0;
        links += (d[x] != 0 && d[x + 1] != 0) + (pairY && d[x] != 0 && next[x] != 0) + (pairZ && d[x] != 0 && above[x] != 0);
      }
      if (Twice(L.wrapsX(), L.nx, 1)) links -= d[1] != 0 && d[2] != 0;  // the second link of a period of two
      report.unknowns += cells;
      report.links += links;
    }
  return report;
}

template <class T>
struct Level {
  Level(const Layout& layout, std::int64_t cells)
      : op(layout), b(layout), v(layout), x(layout), solo(cells <= kSoloCells) {}
  CoarseOperator<T> op;
  Field<T> b;  // right-hand side, restricted from the level above; then the residual after the first Krylov step
  Field<T> v;  // first cycle's correction
  Field<T> x;  // correction handed back to the level above; A v before it
  bool solo;
  DenseCholesky dense;  // the coarsest level only

  LevelReport report() const {
    std::int64_t bytes = 0;
    for (const Field<T>* f : {&op.linkX, &op.linkY, &op.linkZ, &op.diag, &b, &v, &x}) bytes += f->bytes();
    return GridReport(LevelReport::kBlocks, op, bytes);
  }
};

// A level of pieces (see pieces.h): the hierarchy of a solve on one
// machine.  Its vectors follow once its operator is formed.
template <class T>
struct PieceLevel {
  PieceOperator<T> op;
  PieceField<T> b, v, x;  // as a Level's
  bool solo = false;
  DenseCholesky dense;  // the coarsest level only, unless it has no links (see Worker::buildPieces)

  void allocate() {
    for (PieceField<T>* f : {&b, &v, &x}) *f = PieceField<T>(op.layout);
    solo = op.pieces() <= kSoloCells;
  }

  LevelReport report() const {
    return {LevelReport::kPieces, op.pieces(), static_cast<std::int64_t>(op.column.size()) / 2,
            op.bytes() + 3 * op.pieces() * static_cast<std::int64_t>(sizeof(T))};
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

// A split solve's slab of its first level of pieces, which rank 0 holds
// whole (see Worker::setupSplitPieces): the slab's own blocks, their pieces
// numbered as the whole level numbers them (the slabs' in turn, since
// blocks are numbered plane by plane), restricted into and prolonged from.
template <class T>
struct PiecePart {
  PieceOperator<T> op;  // its layout and cell sets: no rows
  PieceField<T> b, x;
  std::vector<std::int64_t> bytes;  // of a piece field, on every rank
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
  // (Its periodic side in z is across the first and last slab.)
  Layout slab(int k) const {
    return {whole_[k].nx, whole_[k].ny, planes(k, peers_.rank()), whole_[k].wrapY, false, whole_[k].wrapX};
  }

 private:
  const Peers& peers_;
  const std::vector<Layout>& whole_;
  int gathered_ = 0;
};

// The levels below the fine one, and how a split solve holds them: this
// process's slab of each level of blocks above the gathered one, the whole
// of the gathered level and those below it on rank 0 (nothing elsewhere),
// and its slab of the gathered level apart.  Levels of pieces are gathered
// from the first.
template <class T, class LevelT>
struct Hierarchy {
  static constexpr bool kPieces = std::is_same_v<LevelT, PieceLevel<T>>;

  std::vector<LevelT> levels;
  const Peers* peers = nullptr;  // the other processes of a split solve
  int gathered = -1;             // the index of a split solve's gathered level (of pieces, the first)
  std::unique_ptr<std::conditional_t<kPieces, PiecePart<T>, Part<T>>> part;

  bool split() const { return peers != nullptr; }
  // Whether this process holds the whole of the gathered levels.
  bool whole() const { return !split() || peers->root(); }
  int last() const { return static_cast<int>(levels.size()) - 1; }
};

}  // namespace multigrid::MULTIGRID_ISA
