// The fine level of a sparse sample: only its bricks, the 2 x 2 x 2 blocks
// of cells that hold a cell in the solve.
//
// A sphere pack of porosity 0.16 solves 15 % of its cells and occupies 30 %
// of its blocks: the grid's passes walk more than six times the cells they
// work on, bricks twice.  A brick's eight values are one vector (lane k the
// cell (k & 1, k >> 1 & 1, k >> 2) of the block, so a cell's colour, the
// parity of x + y + z, is that of its lane), and its neighbours across each
// face are the lanes of the six bricks around it, found in a table: a
// stencil is loads, blends and permutes of whole bricks, with no test.
// Missing neighbours point to brick 0, kept zero, as cells outside the solve
// stay zero in every vector.
//
// Bricks are numbered from 1 in storage order of the block grid; the
// bricks of one row of blocks form a line, as a row of cells does on the
// grid, and the passes share their work among threads by lines.  The first
// level of pieces (pieces.h) aggregates the pieces of the same blocks, so
// the transfers between the two are within a brick.  Across a periodic
// side, a wrapped axis must hold an even number of cells (or two), so that
// every brick is whole: samples of an odd one take the grid.
//
// The slab of a split sample also holds ghost bricks, numbered after its
// own: those of the blocks beyond its faces whose cells next to the face
// are in the solve, which a halo exchange fills (BrickField::swapFaces).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "clusters.h"
#include "grid.h"
#include "levels.h"
#include "operators.h"
#include "pages.h"
#include "pieces.h"
#include "solver.h"
#include "team.h"
#include "volume.h"

namespace multigrid::MULTIGRID_ISA {

// A brick's eight values.  (Vector extensions that g++ and clang share:
// __builtin_shufflevector, __builtin_convertvector, arithmetic and
// comparisons.)
template <class X>
struct Lanes;
template <>
struct Lanes<float> {
  using Values = float __attribute__((vector_size(32)));
};
template <>
struct Lanes<double> {
  using Values = double __attribute__((vector_size(64)));
};
template <class X>
using BrickValues = typename Lanes<X>::Values;

template <class X>
BrickValues<X> LoadBrick(const X* at) {
  BrickValues<X> v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <class X>
void StoreBrick(X* at, const BrickValues<X>& v) {
  std::memcpy(at, &v, sizeof v);
}
// A brick of another type (a byte per lane, or doubles) as lanes of X.
template <class X, class T>
BrickValues<X> LoadBrickAs(const T* at) {
  if constexpr (std::is_same_v<T, X>) {
    return LoadBrick(at);
  } else {
    using Bytes = std::uint8_t __attribute__((vector_size(8)));
    std::conditional_t<std::is_same_v<T, double>, BrickValues<double>, Bytes> v;
    std::memcpy(&v, at, sizeof v);
    return __builtin_convertvector(v, BrickValues<X>);
  }
}

inline bool Bit(int set, int lane) { return set >> lane & 1; }

// Where the bricks are: the grid of cells, that of blocks, the number of
// each occupied block's brick, and for each brick its cells in the solve,
// its column of blocks and its six neighbours.
struct BrickLayout {
  Layout cells;
  Layout blocks;                               // cells.coarser()
  PageVector<std::int32_t> brickOf;            // per block: its brick, 0 if none; for the setup only
  PageVector<std::int32_t> rowStart;           // per row of blocks, its first brick; lines() + 1 entries
  PageVector<std::uint8_t> set;                // per brick: bit k, lane k's cell is in the solve
  PageVector<std::int32_t> column;             // per brick: its X
  PageVector<std::array<std::int32_t, 6>> near;  // per brick: the bricks at -x, +x, -y, +y, -z, +z
  // A split sample's ghost bricks below the slab and above it: the first
  // of each side's, and each one's block in its plane of blocks.
  std::int32_t ghostStart[2] = {0, 0};
  std::vector<std::int32_t> ghostBlock[2];
  // The planes of a halo exchange: the face lanes of each block of a plane,
  // sent down and up, and received from below and above (see swapFaces).
  mutable std::vector<std::byte> faces[4];

  std::int64_t lines() const { return blocks.lines(); }
  std::int64_t bricks() const { return rowStart.back(); }  // brick 0 included, the ghosts not
  std::int64_t stored() const { return static_cast<std::int64_t>(set.size()); }  // the ghosts too
  std::int64_t block(int X, int Y, int Z) const { return (static_cast<std::int64_t>(Z) * blocks.ny + Y) * blocks.nx + X; }
  std::int64_t lineStart(std::int64_t l) const { return rowStart[l]; }
  std::int64_t start(int z, int y) const { return rowStart[static_cast<std::int64_t>(z) * blocks.ny + y]; }
  int width(int z, int y) const {
    const std::int64_t l = static_cast<std::int64_t>(z) * blocks.ny + y;
    return static_cast<int>(8 * (rowStart[l + 1] - rowStart[l]));
  }
  int widest() const {
    std::int64_t most = 0;
    for (std::int64_t l = 0; l < lines(); ++l) most = std::max<std::int64_t>(most, rowStart[l + 1] - rowStart[l]);
    return static_cast<int>(8 * most);
  }
  // The slot of cell (x, y, z) among the vectors' values, its block's
  // brick holding it (during the setup: see brickOf).
  std::int64_t slot(int x, int y, int z) const {
    return 8 * std::int64_t{brickOf[block(x / 2, y / 2, z / 2)]} + (x & 1) + 2 * (y & 1) + 4 * (z & 1);
  }

  // Whether every brick of `cells` would be whole across its periodic sides.
  static bool Fits(const Layout& cells) {
    auto even = [](bool wraps, int n) { return !wraps || n % 2 == 0; };
    return even(cells.wrapsX(), cells.nx) && even(cells.wrapsY(), cells.ny) && even(cells.wrapsZ(), cells.nz);
  }

  // The bricks of the kConducting cells of `roles`, and of a slab of a
  // split sample the ghosts of the neighbouring slabs' faces `below` and
  // `above` (their roles), or none at an end of the sample.  Only the
  // slab at the sample's far end may have an odd number of planes (the
  // inner bounds are even), and it has none above.
  void build(const Layout& cells_, const Volume& roles, const std::uint8_t* below = nullptr,
             const std::uint8_t* above = nullptr) {
    cells = cells_;
    blocks = cells.coarser();
    brickOf.assign(blocks.cells(), 0);
    rowStart.assign(lines() + 1, 0);
    set.assign(1, 0);
    column.assign(1, 0);
    std::vector<std::uint8_t> row(blocks.nx);
    std::int32_t count = 1;  // brick 0 is the zero brick
    for (int Z = 0; Z < blocks.nz; ++Z)
      for (int Y = 0; Y < blocks.ny; ++Y) {
        std::fill(row.begin(), row.end(), 0);
        for (int dz = 0; dz < 2 && 2 * Z + dz < cells.nz; ++dz)
          for (int dy = 0; dy < 2 && 2 * Y + dy < cells.ny; ++dy) {
            const std::uint8_t* line = roles.line(2 * Y + dy, 2 * Z + dz);
            const int lane = 2 * dy + 4 * dz;
            for (int x = 0; x < cells.nx; ++x)
              row[x / 2] |= static_cast<std::uint8_t>((line[x] == kConducting) << (lane + (x & 1)));
          }
        rowStart[static_cast<std::int64_t>(Z) * blocks.ny + Y] = count;
        for (int X = 0; X < blocks.nx; ++X) {
          if (!row[X]) continue;
          if (count == INT32_MAX) throw std::bad_alloc();  // numbers are 32-bit
          brickOf[block(X, Y, Z)] = count++;
          set.push_back(row[X]);
          column.push_back(X);
        }
      }
    rowStart[lines()] = count;
    // The ghosts: lanes 4 to 7 of the blocks below, 0 to 3 of those above.
    const std::int64_t perPlane = std::int64_t{blocks.nx} * blocks.ny;
    std::vector<std::int32_t> ghostOf[2];
    for (int side = 0; side < 2; ++side) {
      const std::uint8_t* face = side ? above : below;
      ghostStart[side] = count;
      ghostBlock[side].clear();
      if (!face) continue;
      ghostOf[side].assign(perPlane, 0);
      for (int Y = 0; Y < blocks.ny; ++Y)
        for (int X = 0; X < blocks.nx; ++X) {
          int lanes = 0;
          for (int dy = 0; dy < 2 && 2 * Y + dy < cells.ny; ++dy)
            for (int dx = 0; dx < 2 && 2 * X + dx < cells.nx; ++dx)
              lanes |= (face[std::int64_t{2 * Y + dy} * cells.nx + 2 * X + dx] == kConducting) << (dx + 2 * dy);
          if (!lanes) continue;
          if (count == INT32_MAX) throw std::bad_alloc();
          ghostOf[side][std::int64_t{Y} * blocks.nx + X] = count++;
          ghostBlock[side].push_back(Y * blocks.nx + X);
          set.push_back(static_cast<std::uint8_t>(side ? lanes : lanes << 4));
          column.push_back(X);
        }
    }
    for (int k = 0; k < 4; ++k) faces[k].assign(below || above ? 4 * sizeof(double) * perPlane : 0, std::byte{0});
    // A brick's neighbour along an axis holds the cell beyond its face,
    // across the periodic side too (with two cells, the brick itself), or
    // beyond the slab's face.
    near.assign(count, {0, 0, 0, 0, 0, 0});
    const int n[3] = {cells.nx, cells.ny, cells.nz};
    const bool wraps[3] = {cells.wrapsX(), cells.wrapsY(), cells.wrapsZ()};
    for (int Z = 0; Z < blocks.nz; ++Z)
      for (int Y = 0; Y < blocks.ny; ++Y)
        for (std::int64_t b = start(Z, Y); b < start(Z, Y) + width(Z, Y) / 8; ++b) {
          const int at[3] = {column[b], Y, Z};
          for (int axis = 0; axis < 3; ++axis)
            for (int side = 0; side < 2; ++side) {
              const int c = side ? Layout::After(2 * at[axis] + 1, n[axis], wraps[axis])
                                 : Layout::Before(2 * at[axis], n[axis], wraps[axis]);
              if (axis == 2 && (c < 0 || c >= n[axis]) && !ghostOf[side].empty()) {
                near[b][4 + side] = ghostOf[side][std::int64_t{Y} * blocks.nx + at[0]];
                continue;
              }
              if (c < 0 || c >= n[axis]) continue;
              int next[3] = {at[0], at[1], at[2]};
              next[axis] = c / 2;
              near[b][2 * axis + side] = brickOf[block(next[0], next[1], next[2])];
            }
        }
  }
};

// Calls cell(slot, x, y, z) for every cell in the solve.
template <class Cell>
void ForBrickCells(const BrickLayout& L, Cell&& cell) {
  for (int Z = 0; Z < L.blocks.nz; ++Z)
    for (int Y = 0; Y < L.blocks.ny; ++Y)
      for (std::int64_t b = L.start(Z, Y); b < L.start(Z, Y) + L.width(Z, Y) / 8; ++b)
        for (int lane = 0; lane < 8; ++lane)
          if (Bit(L.set[b], lane))
            cell(8 * b + lane, 2 * L.column[b] + (lane & 1), 2 * Y + (lane >> 1 & 1), 2 * Z + (lane >> 2));
}

inline int LinesPerPlane(const BrickLayout& L) { return L.blocks.ny; }
inline int Width(const BrickLayout& L, int z, int y) { return L.width(z, y); }

// One value per lane of every brick, brick 0 included (and zero).
template <class T>
class BrickField {
 public:
  BrickField() = default;
  explicit BrickField(const BrickLayout& layout) : layout_(&layout), data_(8 * layout.stored()) {}
  const BrickLayout& layout() const { return *layout_; }
  T* line(int z, int y) { return data_.data() + 8 * layout_->start(z, y); }
  const T* line(int z, int y) const { return data_.data() + 8 * layout_->start(z, y); }
  T* brick(std::int64_t b) { return data_.data() + 8 * b; }
  const T* brick(std::int64_t b) const { return data_.data() + 8 * b; }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::uint64_t bytes() const { return data_.size() * sizeof(T); }

  // Brings the ghost bricks up to date from the neighbouring slabs (see
  // Team::exchange): each slab sends the lanes of its first fine plane
  // down and of its last up, laid out by block in a plane of blocks, and
  // its ghosts take theirs from those it receives.
  void swapFaces(const Peers& peers) {
    const BrickLayout& L = *layout_;
    const int lastZ = L.blocks.nz - 1;
    const std::int64_t perPlane = std::int64_t{L.blocks.nx} * L.blocks.ny;
    T* send[2] = {reinterpret_cast<T*>(L.faces[0].data()), reinterpret_cast<T*>(L.faces[1].data())};
    for (int side = 0; side < 2; ++side)
      for (int Y = 0; Y < L.blocks.ny; ++Y) {
        const int Z = side ? lastZ : 0;
        for (std::int64_t b = L.start(Z, Y); b < L.start(Z, Y) + L.width(Z, Y) / 8; ++b)
          std::copy_n(brick(b) + 4 * side, 4, send[side] + 4 * (std::int64_t{Y} * L.blocks.nx + L.column[b]));
      }
    T* received[2] = {reinterpret_cast<T*>(L.faces[2].data()), reinterpret_cast<T*>(L.faces[3].data())};
    peers.exchangeFaces(send[0], send[1], received[0], received[1], 4 * perPlane * std::int64_t{sizeof(T)});
    for (int side = 0; side < 2; ++side)
      for (std::size_t g = 0; g < L.ghostBlock[side].size(); ++g)
        std::copy_n(received[side] + 4 * std::int64_t{L.ghostBlock[side][g]}, 4,
                    brick(L.ghostStart[side] + static_cast<std::int64_t>(g)) + 4 * (1 - side));
  }

 private:
  const BrickLayout* layout_ = nullptr;
  Pages<T> data_;
};

template <class T>
const T* Origin(const BrickField<T>& f) { return f.data(); }
template <class T>
T* Origin(BrickField<T>& f) { return f.data(); }

// The sum of each cell's two neighbours along an axis (bit 1, 2, 4 of the
// lane): its partner across the block's middle, lane k ^ bit of the brick
// itself, and beyond the brick's face lane k ^ bit of the brick below
// along the axis when bit is clear, of the brick above when it is set
// (numbered 8 up in the shuffle).
template <int kBit, class V>
[[gnu::always_inline]] inline V AxisSum(const V& own, const V& below, const V& above) {
  if constexpr (kBit == 1)
    return __builtin_shufflevector(own, own, 1, 0, 3, 2, 5, 4, 7, 6) +
           __builtin_shufflevector(below, above, 1, 8, 3, 10, 5, 12, 7, 14);
  else if constexpr (kBit == 2)
    return __builtin_shufflevector(own, own, 2, 3, 0, 1, 6, 7, 4, 5) +
           __builtin_shufflevector(below, above, 2, 3, 8, 9, 6, 7, 12, 13);
  else
    return __builtin_shufflevector(own, own, 4, 5, 6, 7, 0, 1, 2, 3) +
           __builtin_shufflevector(below, above, 4, 5, 6, 7, 8, 9, 10, 11);
}

// 1 in the lanes of a colour (the parity of the lane's bits), 0 elsewhere.
template <class X>
BrickValues<X> ColourLanes(int colour) {
  return colour ? BrickValues<X>{0, 1, 1, 0, 1, 0, 0, 1} : BrickValues<X>{1, 0, 0, 1, 0, 1, 1, 0};
}

// 1 where d is not 0 (a cell in the solve), 0 elsewhere.
template <class V>
V Nonzero(const V& d) {
  return -__builtin_convertvector(d != 0, V);  // (a comparison's true is -1)
}

enum class BrickLinks { kUnit, kAxes, kPhases };

// The fine level as bricks, of unit links (a byte per cell, its number of
// links, as FineOperator keeps), of links of their axes' factors (the
// diagonal in double, as WeightedFineOperator keeps), or of phases (the
// diagonal in double, and the cells' phases for the links' table).
template <BrickLinks kLinks>
struct BrickFineOperator {
  static constexpr bool kPhases = kLinks == BrickLinks::kPhases;
  using Diagonal = std::conditional_t<kLinks == BrickLinks::kUnit, std::uint8_t, double>;
  BrickFineOperator(const Layout& cells, const Network& network_, const Volume& roles,
                    const std::uint8_t* below = nullptr, const std::uint8_t* above = nullptr)
      : network(network_),
        factors{network_.factor(0), network_.factor(1), network_.factor(2)},
        electrodeLink(kLinks == BrickLinks::kUnit ? 1 : network_.electrode()),
        tables(network_) {
    layout.build(cells, roles, below, above);
    diag = BrickField<Diagonal>(layout);
    if constexpr (kPhases) phase = BrickField<std::uint8_t>(layout);
  }
  BrickFineOperator(BrickFineOperator&&) = default;

  BrickLayout layout;
  BrickField<Diagonal> diag;      // 0 outside the solve
  BrickField<std::uint8_t> phase;  // of phases: 0 outside the solve
  Network network;
  std::array<double, 3> factors;
  double electrodeLink;
  PhaseLinks tables;  // of phases

  // The diagonals of the kConducting cells of `roles` (see CountLinks);
  // of phases, the cells' phases first, then the sums of their links.
  void setup(Team& team, const Volume& roles, const std::uint8_t* below = nullptr,
             const std::uint8_t* above = nullptr) {
    CountLinks(team, layout.cells, network, roles, below, above,
               [&](int z, int y, int x, int electrodes, std::array<int, 3> links) {
                 const std::int64_t slot = layout.slot(x, y, z);
                 if constexpr (kPhases) {
                   phase.data()[slot] = network.phases->line(y, z)[x];
                   diag.data()[slot] = electrodes;  // (its electrodes' links to come)
                 } else {
                   diag.data()[slot] = static_cast<Diagonal>(electrodes * electrodeLink + links[0] * factors[0] +
                                                             links[1] * factors[1] + links[2] * factors[2]);
                 }
               });
    if constexpr (kPhases) {
      team.sync();
      team.exchange(phase);  // the ghosts' phases, for the links across the slab's faces
      ForLines(team, layout, [&](int z, int y) {
        for (std::int64_t b = layout.start(z, y); b < layout.start(z, y) + layout.width(z, y) / 8; ++b)
          for (int k = 0; k < 8; ++k) {
            double& d = diag.data()[8 * b + k];
            if (!Bit(layout.set[b], k)) continue;
            double sum = d * tables.electrodeLinks[phase.data()[8 * b + k]];
            forLinks(b, k, [&](int, std::int64_t, double w) { sum += w; });
            d = sum;
          }
      });
    }
  }

  // The conductance of the link along `axis` between the cells of two
  // slots, and that of a cell's link to an electrode.
  double linkAt(int axis, std::int64_t slot, std::int64_t near) const {
    if constexpr (kPhases) return tables.link(axis, phase.data()[slot], phase.data()[near]);
    else return factors[axis];
  }
  double electrodeAt(std::int64_t slot) const {
    if constexpr (kPhases) return tables.electrodeLinks[phase.data()[slot]];
    else return electrodeLink;
  }

  // Of phases: calls link(axis, slot, w) for each link of lane k of brick b
  // to its neighbours (those to cells outside the solve weigh 0).
  template <class Link>
  void forLinks(std::int64_t b, int k, Link&& link) const {
    const std::array<std::int32_t, 6>& n = layout.near[b];
    const std::uint8_t* p = phase.data();
    const int here = p[8 * b + k];
    for (int axis = 0; axis < 3; ++axis) {
      const int bit = 1 << axis;
      for (const std::int64_t near : {b, std::int64_t{n[2 * axis + (k >> axis & 1)]}}) {
        const std::int64_t slot = 8 * near + (k ^ bit);
        link(axis, slot, tables.link(axis, here, p[slot]));
      }
    }
  }
  BrickField<Diagonal>& stored() { return diag; }
  const Diagonal* diagonal(int z, int y) const { return diag.line(z, y); }

  // The weighted sum of brick b's cells' neighbours.
  template <class X>
  [[gnu::always_inline]] BrickValues<X> brickSum(std::int64_t b, const BrickField<X>& x) const {
    if constexpr (kPhases) {
      X sums[8];
      for (int k = 0; k < 8; ++k) {
        X sum = 0;
        forLinks(b, k, [&](int, std::int64_t slot, double w) { sum += X(w) * x.data()[slot]; });
        sums[k] = sum;
      }
      return LoadBrick(sums);
    }
    const std::array<std::int32_t, 6>& n = layout.near[b];
    const BrickValues<X> own = LoadBrick(x.brick(b));
    auto at = [&](int k) { return LoadBrick(x.brick(n[k])); };
    const BrickValues<X> sum[3] = {AxisSum<1>(own, at(0), at(1)), AxisSum<2>(own, at(2), at(3)),
                                   AxisSum<4>(own, at(4), at(5))};
    if constexpr (kLinks == BrickLinks::kAxes) return X(factors[0]) * sum[0] + X(factors[1]) * sum[1] + X(factors[2]) * sum[2];
    else return sum[0] + sum[1] + sum[2];
  }
  template <class X>
  void neighbourSum(int z, int y, const BrickField<X>& x, X* out) const {
    const std::int64_t first = layout.start(z, y), end = first + layout.width(z, y) / 8;
    for (std::int64_t b = first; b < end; ++b) StoreBrick(out + 8 * (b - first), brickSum(b, x));
  }

  // The column of value i of line (z, y).
  int column(int z, int y, int i) const { return 2 * layout.column[layout.start(z, y) + i / 8] + (i & 1); }

  // The terms of the first level of pieces' rows from block (X, Y, Z)'s
  // brick (see PieceOperator::buildFromCells): each cell's diagonal, its
  // links inside the brick (within one piece: twice off the diagonal) and
  // those to the cells of the bricks beyond its faces.
  template <class Rows>
  void blockRows(const PieceLayout& pieces, const PageVector<std::uint8_t>& cellSets, int X, int Y, int Z,
                 Rows& rows) const {
    const std::int64_t block = pieces.block(X, Y, Z);
    const std::int64_t b = layout.brickOf[block], first = pieces.blockStart[block];
    const int set = layout.set[b];
    const std::uint8_t* piece = kBlockPieces.of[set];
    const int at[3] = {X, Y, Z}, size[3] = {layout.blocks.nx, layout.blocks.ny, layout.blocks.nz};
    for (int k = 0; k < 8; ++k) {
      if (!Bit(set, k)) continue;
      rows.diagonal(first + piece[k], double(diag.data()[8 * b + k]));
      for (int axis = 0; axis < 3; ++axis) {
        const int bit = 1 << axis, upper = (k & bit) != 0;
        if (!upper && Bit(set, k | bit)) rows.diagonal(first + piece[k], -2 * linkAt(axis, 8 * b + k, 8 * b + (k | bit)));
        const std::int32_t next = layout.near[b][2 * axis + upper];
        if (!next || !Bit(layout.set[next], k ^ bit)) continue;
        if (next == b) {  // two cells across a side of two
          rows.diagonal(first + piece[k], -linkAt(axis, 8 * b + k, 8 * b + (k ^ bit)));
          continue;
        }
        int nearAt[3] = {X, Y, Z};
        nearAt[axis] = (at[axis] + (upper ? 1 : size[axis] - 1)) % size[axis];
        const std::int64_t nearBlock = pieces.block(nearAt[0], nearAt[1], nearAt[2]);
        rows.link(first + piece[k], pieces.blockStart[nearBlock] + kBlockPieces.of[cellSets[nearBlock]][k ^ bit],
                  linkAt(axis, 8 * b + k, 8 * std::int64_t{next} + (k ^ bit)));
      }
    }
  }

  // The links of cells to cells of other bricks, counted from either end.
  std::int64_t facesCrossed() const {
    std::int64_t count = 0;
    for (std::int64_t b = 1; b < layout.bricks(); ++b)
      for (int k = 0; k < 8; ++k)
        if (Bit(layout.set[b], k))
          for (int axis = 0; axis < 3; ++axis) {
            const std::int32_t next = layout.near[b][2 * axis + (k >> axis & 1)];
            count += next != b && Bit(layout.set[next], k ^ 1 << axis);
          }
    return count;
  }

  std::int64_t bytes() const {
    const BrickLayout& L = layout;
    return diag.bytes() + static_cast<std::int64_t>(L.brickOf.size() * 4 + L.rowStart.size() * 4 + L.set.size() +
                                                    L.column.size() * 4 + L.near.size() * 24);
  }
  double linear(int i) const { return network.linear(i, layout.cells.nx); }
  double reference(double across) const { return across / network.length(layout.cells.nx); }
};

template <class Fine>
inline constexpr bool kBrickFine = false;
template <BrickLinks kLinks>
inline constexpr bool kBrickFine<BrickFineOperator<kLinks>> = true;

// The fine level's vectors.
template <class Fine, class T>
using FineVector = std::conditional_t<kBrickFine<Fine>, BrickField<T>, Field<T>>;

// What the solve and the first level of pieces read of the bricks (see
// their grid forms in operators.h and pieces.h).
template <BrickLinks kLinks>
const Layout& CellsOf(const BrickFineOperator<kLinks>& fine) {
  return fine.layout.cells;
}
template <BrickLinks kLinks>
void FindCellSets(const BrickFineOperator<kLinks>& fine, const Layout& blocks, PageVector<std::uint8_t>& sets) {
  sets.assign(blocks.cells(), 0);
  for (std::int64_t b = 0; b < blocks.cells(); ++b) sets[b] = fine.layout.set[fine.layout.brickOf[b]];
}
template <BrickLinks kLinks>
int ColumnOf(const BrickFineOperator<kLinks>& fine, int z, int y, int i) {
  return fine.column(z, y, i);
}

// Calls cell(i, x, dy, dz) for the value i of each cell of line (z, y) in
// the first column (x = 0) and in the last, in the solve; i counts from the
// line's first value.
template <BrickLinks kLinks, class Cell>
void ForEndCells(const BrickFineOperator<kLinks>& fine, int z, int y, Cell&& cell) {
  const BrickLayout& L = fine.layout;
  const std::int64_t first = L.start(z, y), end = first + L.width(z, y) / 8;
  const int last = L.cells.nx - 1;
  if (first == end) return;
  for (const int x : {0, last}) {
    const std::int64_t b = x == 0 ? first : end - 1;
    if (L.column[b] == x / 2)
      for (int lane = x & 1; lane < 8; lane += 2)
        if (Bit(L.set[b], lane)) cell(static_cast<int>(8 * (b - first) + lane), x, lane >> 1 & 1, lane >> 2);
    if (last == 0) return;  // one column: its cells are visited once
  }
}

// Of a periodic cell: calls link(first, last, w) for each link across the
// side x of line (z, y), from the cell of the last column (value last) to
// that of the first (value first) of one fine line, lanes dy, dz of the
// line's first and last brick, w its conductance.
template <BrickLinks kLinks, class Link>
void ForSideLinks(const BrickFineOperator<kLinks>& fine, int z, int y, Link&& link) {
  const int last = fine.layout.cells.nx - 1;
  if (last == 0) return;  // a single column has no side to cross
  int start[4] = {-1, -1, -1, -1};  // each fine line's value in the first column
  ForEndCells(fine, z, y, [&](int i, int x, int dy, int dz) {
    if (x == 0) start[dy + 2 * dz] = i;
  });
  const std::int64_t origin = 8 * fine.layout.start(z, y);  // the slot of the line's first value
  ForEndCells(fine, z, y, [&](int i, int x, int dy, int dz) {
    const int first = start[dy + 2 * dz];
    if (x == last && first >= 0) link(first, i, fine.linkAt(0, origin + i, origin + first));
  });
}

template <BrickLinks kLinks, class Source>
void LineSources(const BrickFineOperator<kLinks>& fine, int z, int y, Source&& source) {
  if (fine.network.periodicCell) {
    ForSideLinks(fine, z, y, [&](int first, int last, double w) { source(first, w), source(last, -w); });
    return;
  }
  const int last = fine.layout.cells.nx - 1;
  const std::int64_t origin = 8 * fine.layout.start(z, y);  // the slot of the line's first value
  ForEndCells(fine, z, y, [&](int i, int x, int, int) {
    if (x == last) source(i, fine.electrodeAt(origin + i));
  });
}

template <BrickLinks kLinks>
std::array<double, 2> LineCurrents(const BrickFineOperator<kLinks>& fine, int z, int y, const double* xl) {
  std::array<double, 2> currents{0, 0};
  if (fine.network.periodicCell) {
    ForSideLinks(fine, z, y, [&](int first, int last, double w) { currents[0] += w * (xl[last] - xl[first] + 1); });
    return currents;
  }
  const int last = fine.layout.cells.nx - 1;
  const std::int64_t origin = 8 * fine.layout.start(z, y);
  ForEndCells(fine, z, y, [&](int i, int x, int, int) {
    if (x == 0) currents[0] += fine.electrodeAt(origin + i) * xl[i];
    if (x == last) currents[1] += fine.electrodeAt(origin + i) * (1.0 - xl[i]);
  });
  return currents;
}

// The bricks' unknowns and links, as FineReport counts the grid's.
template <BrickLinks kLinks>
LevelReport FineReport(const BrickFineOperator<kLinks>& fine, std::int64_t bytes) {
  const BrickLayout& L = fine.layout;
  const Layout& C = L.cells;
  LevelReport report{LevelReport::kBricks, 0, 0, bytes};
  ForBrickCells(L, [&](std::int64_t slot, int x, int y, int z) {
    ++report.unknowns;
    const bool pairs[3] = {!Twice(C.wrapsX(), C.nx, x), !Twice(C.wrapsY(), C.ny, y), !Twice(C.wrapsZ(), C.nz, z)};
    const std::int64_t b = slot / 8;
    const int lane = static_cast<int>(slot % 8);
    for (int axis = 0; axis < 3; ++axis) {
      // the next cell along the axis: the partner in the brick, or beyond its upper face
      const int bit = 1 << axis;
      const std::int64_t next = lane & bit ? L.near[b][2 * axis + 1] : b;
      report.links += pairs[axis] && Bit(L.set[next], lane ^ bit);
    }
  });
  return report;
}

// The potential on the grid, from that of the bricks.
template <BrickLinks kLinks>
Field<double> OnGrid(const BrickFineOperator<kLinks>& fine, const BrickField<double>& x) {
  Field<double> grid(fine.layout.cells);
  ForBrickCells(fine.layout, [&](std::int64_t slot, int cx, int cy, int cz) { grid.line(cz, cy)[cx] = x.data()[slot]; });
  return grid;
}

// Red-black Gauss-Seidel over the bricks, as Sweep in operators.h walks the
// grid's lines: a row of bricks is a line, its neighbours a row and a
// plane of rows away, so the second colour of a row follows the first a
// plane behind.  One colour of row (z, y); from zero, the colour gets b /
// diagonal and the other colour zero.
template <BrickLinks kLinks>
const Layout& SweptLines(const BrickFineOperator<kLinks>& op) {
  return op.layout.blocks;
}

template <BrickLinks kLinks, class B, class X>
void RelaxLine(const BrickFineOperator<kLinks>& op, const BrickField<B>& b, BrickField<X>& x, int z, int y,
               int colour, bool fromZero, X*) {
  using V = BrickValues<X>;
  const V mine = ColourLanes<X>(colour), others = 1 - mine;
  const std::int64_t first = op.layout.start(z, y), end = first + op.layout.width(z, y) / 8;
  for (std::int64_t k = first; k < end; ++k) {
    const V d = LoadBrickAs<X>(op.diag.brick(k));
    const V on = Nonzero(d);
    const V inverse = on / (d + (1 - on));
    const V v = LoadBrickAs<X>(b.brick(k)) * inverse;
    if (fromZero) StoreBrick(x.brick(k), mine * v);
    else StoreBrick(x.brick(k), mine * (v + op.brickSum(k, x) * inverse) + others * LoadBrick(x.brick(k)));
  }
}

// coarse = the sum of the residual b - A x over each piece of each brick.
template <BrickLinks kLinks, class T, class B, class X>
void ResidualRestrict(Team& team, const BrickFineOperator<kLinks>& op, const BrickField<B>& b, BrickField<X>& x,
                      const PieceOperator<T>& coarseOp, PieceField<X>& coarse, X*, X*) {
  using V = BrickValues<X>;
  const BrickLayout& L = op.layout;
  X* cv = coarse.data();
  team.exchange(x, false);
  ForLines(team, L, [&](int Z, int Y) {
    const std::int64_t first = L.start(Z, Y), end = first + L.width(Z, Y) / 8;
    for (std::int64_t k = first; k < end; ++k) {
      const V d = LoadBrickAs<X>(op.diag.brick(k));
      const V on = Nonzero(d);
      const V residual = on * (LoadBrickAs<X>(b.brick(k)) - (d * LoadBrick(x.brick(k)) - op.brickSum(k, x)));
      X r[8];
      StoreBrick(r, residual);
      const int set = L.set[k];
      const std::int64_t piece = coarseOp.layout.blockStart[L.block(L.column[k], Y, Z)];
      if (kBlockPieces.count[set] == 1) {
        cv[piece] = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
      } else {
        std::fill(cv + piece, cv + piece + kBlockPieces.count[set], X(0));
        for (int lane = 0; lane < 8; ++lane)
          if (Bit(set, lane)) cv[piece + kBlockPieces.of[set][lane]] += r[lane];
      }
    }
  });
}

// x += the coarse correction of each cell's piece.
template <BrickLinks kLinks, class T, class X>
void Prolong(const Team& team, const BrickFineOperator<kLinks>& op, BrickField<X>& x,
             const PieceOperator<T>& coarseOp, const PieceField<X>& coarse) {
  const BrickLayout& L = op.layout;
  const X* e = coarse.data();
  ForLines(team, L, [&](int Z, int Y) {
    const std::int64_t first = L.start(Z, Y), end = first + L.width(Z, Y) / 8;
    for (std::int64_t k = first; k < end; ++k) {
      const int set = L.set[k];
      const std::int64_t piece = coarseOp.layout.blockStart[L.block(L.column[k], Y, Z)];
      X* xl = x.brick(k);
      for (int lane = 0; lane < 8; ++lane)
        if (Bit(set, lane)) xl[lane] += e[piece + kBlockPieces.of[set][lane]];
    }
  });
}

}  // namespace multigrid::MULTIGRID_ISA
