// The coarse levels of a solve on one machine: aggregates that follow the
// pore space's connectivity.
//
// A coarse unknown is a piece of a 2 x 2 x 2 block of the level above: a
// set of its unknowns joined by links inside the block.  A block of a pore
// mask often holds two or more pieces that meet only far away (the two
// sides of a thin solid wall, two grains' throats); one aggregate for the
// whole block would tie their potentials together and spoil the coarse
// correction, a little more at every level, so the iterations grew with the
// sample's size (a sphere pack: 20 at 64^3, 30 at 256^3, 35 at 512^3; with
// pieces 12 at every size).
//
// A level is kept as sparse rows, its pieces numbered block by block in
// storage order of the block grid.  Links join pieces of the same or of
// face-neighbouring blocks only (so it is at the fine level, and a piece is
// a union of pieces of one block), and never two pieces of the same block
// (else they would be one): the parity of the block is a red-black colouring,
// except across a periodic side of an odd number of blocks, where the last
// block and the first have one parity: those of the last row or plane are
// coloured apart (see PieceColour).
// The rows of one row of blocks form a line, as a row of cells does on the
// fine level, and the passes share their work among threads by lines.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "grid.h"
#include "operators.h"
#include "team.h"
#include "workers.h"

namespace multigrid::MULTIGRID_ISA {

// The pieces of a 2 x 2 x 2 block of fine cells: cell k of the block is
// (k & 1, k >> 1 & 1, k >> 2); for each set of cells in the solve (bit k),
// the piece of each cell and the number of pieces.
struct BlockPieces {
  std::uint8_t of[256][8] = {};
  std::uint8_t count[256] = {};

  constexpr BlockPieces() {
    for (int set = 0; set < 256; ++set) {
      int pieces = 0;
      bool seen[8] = {};
      for (int k = 0; k < 8; ++k) {
        if (!(set >> k & 1) || seen[k]) continue;
        int stack[8], top = 0;
        stack[top++] = k;
        seen[k] = true;
        while (top) {
          const int c = stack[--top];
          of[set][c] = static_cast<std::uint8_t>(pieces);
          for (int bit : {1, 2, 4}) {
            const int n = c ^ bit;
            if (set >> n & 1 && !seen[n]) seen[n] = true, stack[top++] = n;
          }
        }
        ++pieces;
      }
      count[set] = static_cast<std::uint8_t>(pieces);
    }
  }
};
inline constexpr BlockPieces kBlockPieces;

// The numbering of a level's pieces: the grid of blocks and where each
// block's pieces begin.  Lines are rows of blocks.
struct PieceLayout {
  Layout blocks;
  PageVector<std::int32_t> blockStart;  // blocks.cells() + 1 entries (pieces are numbered in 32 bits)

  std::int64_t pieces() const { return blockStart.empty() ? 0 : blockStart.back(); }  // (none on a rank that holds no part)
  std::int64_t lines() const { return blocks.lines(); }
  int ny() const { return blocks.ny; }
  std::int64_t block(int x, int y, int z) const { return (static_cast<std::int64_t>(z) * blocks.ny + y) * blocks.nx + x; }
  // The first piece of line l, and of line (z, y); l = lines() is the end.
  std::int64_t lineStart(std::int64_t l) const { return blockStart[l * blocks.nx]; }
  std::int64_t start(int z, int y) const { return lineStart(static_cast<std::int64_t>(z) * blocks.ny + y); }
  int width(int z, int y) const {
    const std::int64_t l = static_cast<std::int64_t>(z) * blocks.ny + y;
    return static_cast<int>(lineStart(l + 1) - lineStart(l));
  }
  int widest() const {
    std::int64_t most = 0;
    for (std::int64_t l = 0; l < lines(); ++l) most = std::max(most, lineStart(l + 1) - lineStart(l));
    return static_cast<int>(most);
  }
};

// A block's colour on a piece level: its parity, and apart from the others
// (bits 1 to 3) the last row, plane or column across a periodic side of an
// odd number of blocks, whose neighbours across the side have its parity.
inline std::uint8_t PieceColour(const Layout& blocks, int X, int Y, int Z) {
  const bool lastY = blocks.wrapsY() && blocks.ny % 2 == 1 && Y == blocks.ny - 1;
  const bool lastZ = blocks.wrapsZ() && blocks.nz % 2 == 1 && Z == blocks.nz - 1;
  const bool lastX = blocks.wrapsX() && blocks.nx % 2 == 1 && X == blocks.nx - 1;
  return static_cast<std::uint8_t>((X + Y + Z) & 1 | lastY << 1 | lastZ << 2 | lastX << 3);
}

inline int LinesPerPlane(const PieceLayout& L) { return L.ny(); }
inline int Width(const PieceLayout& L, int z, int y) { return L.width(z, y); }

// One value per piece.
template <class T>
class PieceField {
 public:
  PieceField() = default;
  explicit PieceField(const PieceLayout& layout) : layout_(&layout), data_(layout.pieces()) {}
  T* line(int z, int y) { return data_.data() + layout_->start(z, y); }
  const T* line(int z, int y) const { return data_.data() + layout_->start(z, y); }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }

 private:
  const PieceLayout* layout_ = nullptr;
  PageVector<T> data_;
};

template <class T>
const T* Origin(const PieceField<T>& f) { return f.data(); }
template <class T>
T* Origin(PieceField<T>& f) { return f.data(); }

// The grid of the fine level's cells.
template <class Fine>
const Layout& CellsOf(const Fine& fine) {
  return fine.layout;
}

// The set of cells in the solve of each block of `blocks`, the grid one
// coarser than the fine level's: bit k for cell (k & 1, k >> 1 & 1, k >> 2).
template <class Fine>
void FindCellSets(const Fine& fine, const Layout& blocks, PageVector<std::uint8_t>& sets) {
  const Layout& F = fine.layout;
  const int fx = F.nx > 1 ? 2 : 1, fy = F.ny > 1 ? 2 : 1, fz = F.nz > 1 ? 2 : 1;
  sets.assign(blocks.cells(), 0);
  std::uint8_t* set = sets.data();
  for (int Z = 0; Z < blocks.nz; ++Z)
    for (int Y = 0; Y < blocks.ny; ++Y, set += blocks.nx)
      for (int j = 0; j < 4; ++j) {  // the fine line (dy, dz) = (j & 1, j >> 1), its cells k = 2 j + dx
        const int y = fy * Y + (j & 1), z = fz * Z + (j >> 1);
        if (y >= F.ny || z >= F.nz) continue;
        const auto* line = fine.solved(z, y);
        for (int x = 0; x < F.nx; ++x) set[x / fx] |= static_cast<std::uint8_t>((line[x] != 0) << (2 * j + x % fx));
      }
}

// A piece's row is short (three to six links, and no two alike): the
// vectorised loop, with its setup and remainder, took three times the
// scalar loop's time.
#pragma GCC push_options
#pragma GCC optimize("no-tree-vectorize")

template <class T>
struct PieceOperator {
  PieceLayout layout;
  PageVector<std::int32_t> rowStart;  // pieces + 1 entries (the links too are numbered in 32 bits)
  PageVector<std::int32_t> column;
  PageVector<T> weight;  // of each link: the operator's entry is -weight
  PageVector<T> diag, inverse;  // and 1 / diag
  // The pieces of each colour (their blocks' PieceColour), colour c's from
  // colourStart[c] on, in order: a sweep walks each colour's pieces apart,
  // where a walk through all of them, testing each piece's colour, would
  // mispredict a branch at every other piece.
  PageVector<std::int32_t> byColour;
  std::array<std::int64_t, 17> colourStart{};
  PageVector<std::uint8_t> colour;  // while the rows are formed
  // How this level aggregates the one above.  From the fine level: the
  // set of cells in the solve of each block (its pieces follow from it).
  // From a piece level: each finer piece's piece here, and the finer pieces
  // of each piece here.
  PageVector<std::uint8_t> cellSets;
  PageVector<std::int32_t> parent;
  PageVector<std::int64_t> childStart;
  PageVector<std::int32_t> child;
  // Where each piece's settled finer pieces begin among its children: those
  // of the colour the finer level's sweeps relax last, whose residual the
  // smoothing before the restriction leaves at zero (but for rounding), so
  // that the restriction skips them.
  PageVector<std::int64_t> settledStart;

  std::int64_t pieces() const { return layout.pieces(); }
  const T* diagonal(int z, int y) const { return diag.data() + layout.start(z, y); }
  std::int64_t bytes() const {
    auto of = [](const auto& v) { return static_cast<std::int64_t>(v.size() * sizeof(v[0])); };
    return of(layout.blockStart) + of(rowStart) + of(column) + of(weight) + of(diag) + of(inverse) + of(byColour) +
           of(cellSets) + of(parent) + of(childStart) + of(child) + of(settledStart);
  }

  // The weighted sum of the values of the pieces linked to `piece`.
  template <class X>
  X linkSum(std::int64_t piece, const X* x) const {
    X sum = 0;
    for (std::int64_t k = rowStart[piece]; k < rowStart[piece + 1]; ++k) sum += weight[k] * x[column[k]];
    return sum;
  }
  // out = the link sums of the pieces of line (z, y).
  template <class X>
  void neighbourSum(int z, int y, const PieceField<X>& x, X* out) const {
    const std::int64_t first = layout.start(z, y);
    for (int i = 0; i < layout.width(z, y); ++i) out[i] = linkSum(first + i, x.data());
  }

  // The Galerkin product with piecewise-constant interpolation onto the
  // pieces of the fine level's blocks.
  template <class Fine>
  void buildFromCells(const Fine& fine, int threads) {
    numberFromCells(fine);
    const Layout& B = layout.blocks;
    std::int64_t links = 0;  // at most one for each link of a cell across a face of its block, from either side
    if constexpr (requires { fine.facesCrossed(); }) links = fine.facesCrossed();
    formRows(threads, links, [&](Rows& rows, int Z) {
      for (int Y = 0; Y < B.ny; ++Y) {
        for (int X = 0; X < B.nx; ++X) {
          const std::int64_t b = layout.block(X, Y, Z);
          if (!cellSets[b]) continue;
          rows.begin(layout.blockStart[b], layout.blockStart[b + 1], PieceColour(B, X, Y, Z));
          if constexpr (requires { fine.blockRows(layout, cellSets, X, Y, Z, rows); })
            fine.blockRows(layout, cellSets, X, Y, Z, rows);  // the fine level's own, faster
          else
            cellRows(fine, X, Y, Z, rows);
          rows.end();
        }
      }
    });
  }

  // The layout alone: the pieces of the blocks of the fine level's cells.
  // (A slab of a split solve numbers its own blocks' pieces so, its part of
  // the whole level's numbering.)
  template <class Fine>
  void numberFromCells(const Fine& fine) {
    layout.blocks = CellsOf(fine).coarser();
    const Layout& B = layout.blocks;
    FindCellSets(fine, B, cellSets);
    layout.blockStart.assign(B.cells() + 1, 0);
    std::int64_t count = 0;
    for (std::int64_t b = 0; b < B.cells(); ++b) {
      count += kBlockPieces.count[cellSets[b]];
      if (count >= INT32_MAX) throw std::bad_alloc();  // see CheckNumbering
      layout.blockStart[b + 1] = static_cast<std::int32_t>(count);
    }
  }

  // The Galerkin product with piecewise-constant interpolation onto the
  // pieces of the 2 x 2 x 2 blocks of `finer`'s blocks.
  void buildFromPieces(PieceOperator& finer, int threads) {
    const Layout& F = finer.layout.blocks;
    layout.blocks = F.coarser();
    const Layout& B = layout.blocks;
    const int f[3] = {F.nx > 1 ? 2 : 1, F.ny > 1 ? 2 : 1, F.nz > 1 ? 2 : 1};
    finer.parent.assign(finer.pieces(), -1);
    layout.blockStart.assign(B.cells() + 1, 0);
    std::vector<std::int64_t> members, stack;
    auto forChildBlocks = [&](int X, int Y, int Z, auto&& visit) {
      for (int z = f[2] * Z; z < std::min(f[2] * Z + f[2], F.nz); ++z)
        for (int y = f[1] * Y; y < std::min(f[1] * Y + f[1], F.ny); ++y)
          for (int x = f[0] * X; x < std::min(f[0] * X + f[0], F.nx); ++x) {
            const std::int64_t b = finer.layout.block(x, y, z);
            visit(finer.layout.blockStart[b], finer.layout.blockStart[b + 1]);
          }
    };
    // Pieces here: flood fills over the finer links within the block.
    std::int64_t count = 0;
    for (int Z = 0; Z < B.nz; ++Z)
      for (int Y = 0; Y < B.ny; ++Y)
        for (int X = 0; X < B.nx; ++X) {
          members.clear();
          // The child blocks come in storage order: their pieces, ascending.
          forChildBlocks(X, Y, Z, [&](std::int64_t a, std::int64_t e) {
            for (std::int64_t p = a; p < e; ++p) members.push_back(p);
          });
          auto inBlock = [&](std::int64_t p) { return std::binary_search(members.begin(), members.end(), p); };
          for (std::int64_t seed : members) {
            if (finer.parent[seed] >= 0) continue;
            finer.parent[seed] = static_cast<std::int32_t>(count);
            stack.assign(1, seed);
            while (!stack.empty()) {
              const std::int64_t p = stack.back();
              stack.pop_back();
              for (std::int64_t k = finer.rowStart[p]; k < finer.rowStart[p + 1]; ++k) {
                const std::int32_t q = finer.column[k];
                if (finer.parent[q] < 0 && inBlock(q))
                  finer.parent[q] = static_cast<std::int32_t>(count), stack.push_back(q);
              }
            }
            ++count;
          }
          const std::int64_t b = layout.block(X, Y, Z);
          layout.blockStart[b + 1] = static_cast<std::int32_t>(count);  // (fewer than the finer level's)
        }
    absorbDeadEnds(finer, count);
    CheckNumbering();
    // Each piece's finer pieces, in order.
    childStart.assign(pieces() + 1, 0);
    for (std::int32_t p : finer.parent) ++childStart[p + 1];
    for (std::int64_t i = 0; i < pieces(); ++i) childStart[i + 1] += childStart[i];
    child.resize(finer.pieces());
    std::vector<std::int64_t> next(childStart.begin(), childStart.end() - 1);
    for (std::int64_t p = 0; p < finer.pieces(); ++p) child[next[finer.parent[p]]++] = static_cast<std::int32_t>(p);
    // (no more links than the finer level's)
    formRows(threads, static_cast<std::int64_t>(finer.column.size()), [&](Rows& rows, int Z) {
      for (std::int64_t b = B.cells() / B.nz * Z; b < B.cells() / B.nz * (Z + 1); ++b) {
        const int X = static_cast<int>(b % B.nx), Y = static_cast<int>(b / B.nx % B.ny);
        rows.begin(layout.blockStart[b], layout.blockStart[b + 1], PieceColour(B, X, Y, Z));
        for (std::int64_t piece = layout.blockStart[b]; piece < layout.blockStart[b + 1]; ++piece)
          for (std::int64_t c = childStart[piece]; c < childStart[piece + 1]; ++c) {
            const std::int32_t p = child[c];
            rows.diagonal(piece, finer.diag[p]);
            for (std::int64_t k = finer.rowStart[p]; k < finer.rowStart[p + 1]; ++k) {
              const std::int32_t q = finer.column[k];
              if (finer.parent[q] == piece) rows.diagonal(piece, -double(finer.weight[k]));
              else rows.link(piece, finer.parent[q], finer.weight[k]);
            }
          }
        rows.end();
      }
    });
    settleChildren(finer);
  }

  std::int64_t colourCount(int c) const { return colourStart[c + 1] - colourStart[c]; }

 private:
  // Forms the rows of the level: plane(rows, Z) those of the blocks of
  // plane Z, on `threads` workers sharing the planes, each into rows of its
  // own, joined after.  `links` bounds the links of the level, when known:
  // the arrays then take their memory once, where growing they would be
  // copied and their fresh pages faulted in again at each step.
  template <class Plane>
  void formRows(int threads, std::int64_t links, Plane&& plane) {
    rowStart.assign(pieces() + 1, 0);
    diag.assign(pieces(), T(0));
    inverse.assign(pieces(), T(0));
    colour.assign(pieces(), 0);
    const int planes = layout.blocks.nz, workers = std::max(1, std::min(threads, planes));
    std::vector<PageVector<std::int32_t>> columns(workers);
    std::vector<PageVector<T>> weights(workers);
    std::vector<std::int64_t> offset(workers + 1, 0);
    auto first = [&](int w) { return static_cast<int>(vorn::ShareStart(planes, w, workers)); };
    auto piecesOf = [&](int w) {  // the worker's planes' first piece, and the end
      const std::int64_t perPlane = layout.blocks.cells() / planes;
      return std::pair{layout.blockStart[perPlane * first(w)], layout.blockStart[perPlane * first(w + 1)]};
    };
    std::atomic<bool> short_ = false;
    auto onWorkers = [&](auto&& work) {
      vorn::RunWorkers(workers, [&](int w, vorn::Barrier&) {
        try {
          work(w);
        } catch (const std::bad_alloc&) {
          short_ = true;  // (a worker's exception would end the process)
        }
      });
      if (short_) throw std::bad_alloc();
    };
    onWorkers([&](int w) {
      const std::int64_t share = links / planes * (first(w + 1) - first(w));
      columns[w].reserve(share + share / 4 + 64);
      weights[w].reserve(share + share / 4 + 64);
      Rows rows(*this, columns[w], weights[w]);
      for (int Z = first(w); Z < first(w + 1); ++Z) plane(rows, Z);
    });
    for (int w = 0; w < workers; ++w) offset[w + 1] = offset[w] + static_cast<std::int64_t>(columns[w].size());
    if (offset[workers] >= INT32_MAX) throw std::bad_alloc();  // see CheckNumbering
    column.resize(offset[workers]);
    weight.resize(offset[workers]);
    onWorkers([&](int w) {
      std::copy(columns[w].begin(), columns[w].end(), column.begin() + offset[w]);
      std::copy(weights[w].begin(), weights[w].end(), weight.begin() + offset[w]);
      PageVector<std::int32_t>().swap(columns[w]);
      PageVector<T>().swap(weights[w]);
      const auto [begin, end] = piecesOf(w);
      for (std::int64_t p = begin; p < end; ++p) rowStart[p + 1] += static_cast<std::int32_t>(offset[w]);
    });
    sortColours();
  }

  // The terms of the rows of block (X, Y, Z)'s pieces from the fine
  // level's cells, read one by one, into `rows` (a Rows, declared below).
  template <class Fine, class Former>
  void cellRows(const Fine& fine, int X, int Y, int Z, Former& rows) const {
    const Layout& F = CellsOf(fine);
    const Layout& B = layout.blocks;
    const int fx = F.nx > 1 ? 2 : 1, fy = F.ny > 1 ? 2 : 1, fz = F.nz > 1 ? 2 : 1;
    const int n[3] = {F.nx, F.ny, F.nz};
    const bool wraps[3] = {F.wrapsX(), F.wrapsY(), F.wrapsZ()};
    const std::int64_t b = layout.block(X, Y, Z), first = layout.blockStart[b];
    const int set = cellSets[b];
    const std::uint8_t* piece = kBlockPieces.of[set];
    const int at[3] = {X, Y, Z}, size[3] = {B.nx, B.ny, B.nz};
    for (int k = 0; k < 8; ++k) {
      if (!(set >> k & 1)) continue;
      const int c[3] = {fx * X + (k & 1), fy * Y + (k >> 1 & 1), fz * Z + (k >> 2)};
      rows.diagonal(first + piece[k], fine.diagonalAt(c[2], c[1], c[0]));
      for (int axis = 0; axis < 3; ++axis) {
        const int bit = 1 << axis;
        // A link inside the block joins cells of one piece: it cancels
        // in the diagonal, counted from each end.
        if (!(k & bit) && set >> (k | bit) & 1)
          rows.diagonal(first + piece[k], -2.0 * fine.link(axis, c[2], c[1], c[0]));
        // The links to the cells of the neighbouring blocks across the
        // faces this cell lies on; the last cell of an odd periodic
        // side lies on both, the first block's across the side.
        const bool thin = !(k & bit) && c[axis] + 1 == n[axis] && wraps[axis];
        for (int step : {-1, 1}) {
          if (step != (k & bit ? 1 : -1) && !(thin && step > 0)) continue;
          int near[3] = {c[0], c[1], c[2]};
          near[axis] = step > 0 ? Layout::After(c[axis], n[axis], wraps[axis])
                                : Layout::Before(c[axis], n[axis], wraps[axis]);
          if (near[axis] < 0 || near[axis] == n[axis]) continue;
          int nearBlock[3] = {X, Y, Z};
          nearBlock[axis] = at[axis] + step >= 0 && at[axis] + step < size[axis] && !thin
                                ? at[axis] + step
                                : near[axis] / (axis == 0 ? fx : axis == 1 ? fy : fz);
          const int nearK = k & ~bit | (near[axis] & 1) << axis;
          const std::int64_t next = layout.block(nearBlock[0], nearBlock[1], nearBlock[2]);
          if (!(cellSets[next] >> nearK & 1)) continue;
          // The link is stored with the cell it leaves along the axis.
          const double w = step > 0 ? fine.link(axis, c[2], c[1], c[0]) : fine.link(axis, near[2], near[1], near[0]);
          if (next == b) rows.diagonal(first + piece[k], -w);  // two cells across a side of two
          else rows.link(first + piece[k], layout.blockStart[next] + kBlockPieces.of[cellSets[next]][nearK], w);
        }
      }
    }
  }

  // Puts each piece's settled children last (see settledStart).
  void settleChildren(const PieceOperator& finer) {
    int lastColour = -1;  // the last of the second parity's colours a sweep relaxes
    for (int c = 1; c < 16; c += 2)
      if (finer.colourCount(c)) lastColour = c;
    std::vector<std::uint8_t> settled(finer.pieces(), 0);
    if (lastColour >= 0)
      for (std::int64_t i = finer.colourStart[lastColour]; i < finer.colourStart[lastColour + 1]; ++i)
        settled[finer.byColour[i]] = 1;
    settledStart.resize(pieces());
    for (std::int64_t piece = 0; piece < pieces(); ++piece) {
      std::int32_t* begin = child.data() + childStart[piece];
      settledStart[piece] = childStart[piece] +
                            (std::stable_partition(begin, child.data() + childStart[piece + 1],
                                                   [&](std::int32_t p) { return !settled[p]; }) - begin);
    }
  }

  // byColour and colourStart from the pieces' colours, which go.  Within
  // a colour, the pieces of each plane of blocks come by the length of
  // their rows: a sweep's loop over a row's links then ends where the
  // branch predictor expects (a row of another length at every other piece
  // cost a mispredicted branch each), and its reads stay within a few
  // planes.
  void sortColours() {
    constexpr int kLengths = 8;  // rows of more links share the last bucket
    const int planes = layout.blocks.nz;
    auto key = [&](std::int64_t p, int plane) {
      const int length = static_cast<int>(std::min<std::int64_t>(rowStart[p + 1] - rowStart[p], kLengths - 1));
      return (static_cast<std::int64_t>(colour[p]) * planes + plane) * kLengths + length;
    };
    std::vector<std::int64_t> start(16 * planes * kLengths + 1, 0);
    const std::int64_t perPlane = static_cast<std::int64_t>(layout.blocks.nx) * layout.blocks.ny;
    for (int plane = 0; plane < planes; ++plane)
      for (std::int64_t p = layout.blockStart[plane * perPlane]; p < layout.blockStart[(plane + 1) * perPlane]; ++p)
        ++start[key(p, plane) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (int c = 0; c <= 16; ++c) colourStart[c] = start[static_cast<std::int64_t>(c) * planes * kLengths];
    byColour.resize(pieces());
    for (int plane = 0; plane < planes; ++plane)
      for (std::int64_t p = layout.blockStart[plane * perPlane]; p < layout.blockStart[(plane + 1) * perPlane]; ++p)
        byColour[start[key(p, plane)]++] = static_cast<std::int32_t>(p);
    PageVector<std::uint8_t>().swap(colour);
  }

  // A finer piece with a single link that is alone in its piece here is a
  // dead end: no current enters it, its potential follows its neighbour's,
  // so it joins the neighbour's piece, across the block face.  Its only
  // link then lies inside that piece: the links, and the colouring, stay
  // those of the neighbour's block.  Deep levels are mostly such pieces
  // (two thirds of a sphere pack's fifth level), which would otherwise stay
  // apart level after level and make every K-cycle there cost as much as
  // the level above.  `count` is the number of pieces before.
  void absorbDeadEnds(PieceOperator& finer, std::int64_t count) {
    std::vector<std::int32_t> size(count, 0);
    for (std::int32_t t : finer.parent) ++size[t];
    auto lone = [&](std::int64_t p) { return finer.rowStart[p + 1] - finer.rowStart[p] == 1 && size[finer.parent[p]] == 1; };
    std::vector<std::int32_t> into(finer.pieces(), -1);  // the neighbour a dead end joins
    std::vector<std::int64_t> kept(count + 1, 0);        // pieces kept before each one
    for (std::int64_t p = 0; p < finer.pieces(); ++p)
      if (lone(p)) {
        const std::int32_t q = finer.column[finer.rowStart[p]];
        if (!lone(q)) into[p] = q;  // (two lone ends linked to each other stay apart)
      }
    for (std::int64_t p = 0; p < finer.pieces(); ++p)
      if (into[p] >= 0) kept[finer.parent[p] + 1] = -1;  // marks the piece gone
    for (std::int64_t t = 0; t < count; ++t) kept[t + 1] = kept[t] + (kept[t + 1] == 0);
    for (std::int32_t& start : layout.blockStart) start = static_cast<std::int32_t>(kept[start]);
    for (std::int64_t p = 0; p < finer.pieces(); ++p)
      if (into[p] < 0) finer.parent[p] = static_cast<std::int32_t>(kept[finer.parent[p]]);
    for (std::int64_t p = 0; p < finer.pieces(); ++p)
      if (into[p] >= 0) finer.parent[p] = finer.parent[into[p]];
  }

  // Column numbers are 32-bit: a level of more pieces is beyond any memory.
  void CheckNumbering() const {
    if (pieces() >= INT32_MAX) throw std::bad_alloc();
  }

  // Forms the rows of one block at a time: its pieces' links summed by the
  // piece they lead to, in order of that piece.
  class Rows {
   public:
    // Rows ending in `column` and `weight`, which rowStart counts from.
    Rows(PieceOperator& op, PageVector<std::int32_t>& column, PageVector<T>& weight)
        : op_(op), column_(column), weight_(weight) {}
    void begin(std::int64_t first, std::int64_t end, int parity) {
      first_ = first;
      end_ = end;
      parity_ = parity;
      links_.clear();
      diagonal_.assign(end - first, 0.0);
      cells_.assign(end - first, 0.0);
    }
    // The diagonal's terms: the finer unknowns' diagonals (positive) and
    // their links inside the piece (negative).
    void diagonal(std::int64_t piece, double d) {
      diagonal_[piece - first_] += d;
      if (d > 0) cells_[piece - first_] += d;
    }
    void link(std::int64_t piece, std::int64_t to, double w) { links_.push_back({piece, to, w}); }
    void end() {
      // A block's links are a few dozen at most: an insertion sort.
      for (std::size_t i = 1; i < links_.size(); ++i)
        for (std::size_t j = i; j > 0 && links_[j].before(links_[j - 1]); --j) std::swap(links_[j], links_[j - 1]);
      std::size_t k = 0;
      for (std::int64_t piece = first_; piece < end_; ++piece) {
        for (; k < links_.size() && links_[k].piece == piece; ++k) {
          if (k > 0 && links_[k - 1].piece == piece && links_[k - 1].to == links_[k].to) {
            weight_.back() += static_cast<T>(links_[k].w);
            continue;
          }
          column_.push_back(static_cast<std::int32_t>(links_[k].to));
          weight_.push_back(static_cast<T>(links_[k].w));
        }
        op_.rowStart[piece + 1] = static_cast<std::int32_t>(column_.size());  // (a worker's, within 32 bits: see formRows)
        double& d = diagonal_[piece - first_];
        if (Vanishing(op_.layout.blocks, d, cells_[piece - first_])) d = 0;
        op_.diag[piece] = static_cast<T>(d);
        op_.inverse[piece] = static_cast<T>(d != 0 ? 1 / d : 0);
        op_.colour[piece] = static_cast<std::uint8_t>(parity_);
      }
    }

   private:
    struct Link {
      std::int64_t piece, to;
      double w;
      bool before(const Link& other) const { return piece != other.piece ? piece < other.piece : to < other.to; }
    };
    PieceOperator& op_;
    PageVector<std::int32_t>& column_;
    PageVector<T>& weight_;
    std::int64_t first_ = 0, end_ = 0;
    int parity_ = 0;
    std::vector<Link> links_;
    std::vector<double> diagonal_, cells_;
  };
};

#pragma GCC pop_options

// Red-black Gauss-Seidel on a piece level, a piece's colour the parity of
// its block: colour `first`, a barrier, the other colour, each parity's
// pieces of the last row or plane of an odd periodic side after a barrier
// of their own (see PieceColour).  From zero, the first colour gets b /
// diagonal and the other zero.
template <class T, class B, class X>
void Sweep(Team& team, const PieceOperator<T>& op, const PieceField<B>& b, PieceField<X>& x, int first,
           bool fromZero, X*) {
  X* xv = x.data();
  const B* bv = b.data();
  const T* inverse = op.inverse.data();
  // Calls piece(p) for this worker's share of colour c's pieces.  A piece
  // of one colour reads only pieces of the others: the order within a
  // colour is free, and so is its sharing among the workers.
  auto forColour = [&](int c, auto&& piece) {
    const std::int32_t* list = op.byColour.data() + op.colourStart[c];
    const std::int64_t n = op.colourCount(c);
    for (std::int64_t i = team.begin(n); i < team.end(n); ++i) piece(list[i]);
  };
  auto relax = [&](std::int32_t p) { xv[p] = (X(bv[p]) + op.linkSum(p, xv)) * X(inverse[p]); };
  // Parity `parity`'s colours in turn from the `from`-th, a barrier before
  // each but the first unless `after` another.
  auto half = [&](int parity, int from, bool after) {
    for (int c = parity + 2 * from; c < 16; c += 2) {
      if (op.colourCount(c) == 0) continue;
      if (after) team.sync();
      forColour(c, relax);
      after = true;
    }
  };
  if (fromZero) {
    for (int c = 0; c < 16; ++c)
      forColour(c, [&](std::int32_t p) { xv[p] = c == first ? X(bv[p]) * X(inverse[p]) : X(0); });
    half(first, 1, true);
  } else {
    half(first, 0, false);
  }
  team.sync();
  half(1 - first, 0, false);
}

// The same between piece levels: coarse = the sum of the residual over each
// coarse piece's finer pieces, once the smoothing has left it (see
// settledStart).
template <class T, class B, class X>
void ResidualRestrict(Team& team, const PieceOperator<T>& op, const PieceField<B>& b, PieceField<X>& x,
                      const PieceOperator<T>& coarseOp, PieceField<X>& coarse, X*, X*) {
  const PieceLayout& C = coarseOp.layout;
  const std::int64_t first = C.lineStart(team.begin(C.lines())), last = C.lineStart(team.end(C.lines()));
  const X* xv = x.data();
  const B* bv = b.data();
  X* cv = coarse.data();
  for (std::int64_t piece = first; piece < last; ++piece) {
    X sum = 0;
    for (std::int64_t c = coarseOp.childStart[piece]; c < coarseOp.settledStart[piece]; ++c) {
      const std::int32_t p = coarseOp.child[c];
      sum += X(bv[p]) - (X(op.diag[p]) * xv[p] - op.linkSum(p, xv));
    }
    cv[piece] = sum;
  }
}

template <class T, class X>
void Prolong(const Team& team, const PieceOperator<T>& op, PieceField<X>& x, const PieceOperator<T>&,
             const PieceField<X>& coarse) {
  const PieceLayout& L = op.layout;
  X* xv = x.data();
  const X* e = coarse.data();
  for (std::int64_t p = L.lineStart(team.begin(L.lines())); p < L.lineStart(team.end(L.lines())); ++p)
    xv[p] += e[op.parent[p]];
}

// Calls cell(i, piece) for each cell i of a fine line with its piece, the
// line's part `row` (2 dy + 4 dz) of the blocks of coarse line (Z, Y), or
// pair(i, piece) for cells i and i + 1 of a block of one piece (most are):
// blocks without a cell in the solve are skipped, and a cell of a block
// that is not in the solve is handed the block's first piece.
template <class T, class Cell, class Pair>
void ForCellsOfBlocks(const PieceOperator<T>& op, int fx, int Y, int Z, int row, Cell&& cell, Pair&& pair) {
  const PieceLayout& C = op.layout;
  const std::int64_t line = C.block(0, Y, Z);
  for (int X = 0; X < C.blocks.nx; ++X) {
    const int set = op.cellSets[line + X];
    if (!set) continue;
    const std::int64_t first = C.blockStart[line + X];
    if (fx == 2 && kBlockPieces.count[set] == 1) {
      pair(2 * X, first);
    } else {
      for (int dx = 0; dx < fx; ++dx) cell(fx * X + dx, first + kBlockPieces.of[set][row + dx]);
    }
  }
}

// coarse = the sum over each piece of the residual b - A x of the fine
// cells in it.  The worker takes a share of the coarse lines and the fine
// lines under them.
template <class T, class Fine, class B, class X>
void ResidualRestrict(Team& team, const Fine& op, const Field<B>& b, Field<X>& x, const PieceOperator<T>& coarseOp,
                      PieceField<X>& coarse, X* sum, X* residual) {
  team.exchange(x, false);
  const Layout& F = op.layout;
  const int fx = F.nx > 1 ? 2 : 1, fy = F.ny > 1 ? 2 : 1, fz = F.nz > 1 ? 2 : 1;
  ForLines(team, coarseOp.layout, [&](int Z, int Y) {
    X* cl = coarse.line(Z, Y);
    std::fill(cl, cl + coarseOp.layout.width(Z, Y), X(0));
    X* cv = coarse.data();
    // A cell outside the solve adds its zero to the block's first piece.
    ResidualsUnder(op, b, x, Z, Y, sum, residual, [&](int z, int y, const X* r) {
      ForCellsOfBlocks(coarseOp, fx, Y, Z, 2 * (y - fy * Y) + 4 * (z - fz * Z),
                       [&](int i, std::int64_t piece) { cv[piece] += r[i]; },
                       [&](int i, std::int64_t piece) { cv[piece] += r[i] + r[i + 1]; });
    });
  });
}

// x += the coarse correction of each fine cell's piece.
template <class T, class Fine, class X>
void Prolong(const Team& team, const Fine& op, Field<X>& x, const PieceOperator<T>& coarseOp,
             const PieceField<X>& coarse) {
  const Layout& F = op.layout;
  const int fx = F.nx > 1 ? 2 : 1, fy = F.ny > 1 ? 2 : 1, fz = F.nz > 1 ? 2 : 1;
  const X* e = coarse.data();
  Update(team, F, [&](int z, int y, int) {
    const auto* d = op.diagonal(z, y);
    X* xl = x.line(z, y);
    const int Y = y / fy, Z = z / fz;
    auto add = [&](int i, std::int64_t piece) { xl[i] += Inside<X>(d[i]) * e[piece]; };
    ForCellsOfBlocks(coarseOp, fx, Y, Z, 2 * (y - fy * Y) + 4 * (z - fz * Z), add, [&](int i, std::int64_t piece) {
      add(i, piece);
      add(i + 1, piece);
    });
  });
}

}  // namespace multigrid::MULTIGRID_ISA
