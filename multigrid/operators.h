// The levels' operators and the passes the solver makes over them.
//
// Every pass works line by line (one row of one plane) over the worker's
// share of the lines, so that each line's inner loop is a plain loop over x
// that the compiler vectorises.  A pass writes only its own lines and reads
// neighbouring lines; the solver puts a barrier between a pass that writes a
// vector and one that reads it elsewhere.  A pass that reads a vector's
// neighbours (Apply, Sweep, ResidualRestrict) first brings its halo planes
// up to date from the neighbouring slabs of a split solve (Team::exchange),
// so that no caller has to.  Cells outside the solve (solid,
// or of clusters that carry no current) have diagonal 0 and stay 0 in every
// vector, so the stencils need no test of their neighbours.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "clusters.h"
#include "grid.h"
#include "solver.h"
#include "team.h"
#include "volume.h"

// Compiled once per instruction set with the solver (MULTIGRID_ISA names
// the namespace): in a namespace shared by all, the linker would keep one
// instantiation of each template for every instruction set.
namespace multigrid::MULTIGRID_ISA {

// A level's lines: rows of cells here, rows of blocks on a piece level.
inline int LinesPerPlane(const Layout& L) { return L.ny; }
inline int Width(const Layout& L, int, int) { return L.nx; }

// Calls line(z, y) for every line of this worker's share.
template <class Lines, class F>
void ForLines(const Team& team, const Lines& L, F&& line) {
  const std::int64_t total = L.lines();
  for (std::int64_t l = team.begin(total); l < team.end(total); ++l)
    line(static_cast<int>(l / LinesPerPlane(L)), static_cast<int>(l % LinesPerPlane(L)));
}

// The links of a cell of column x to the electrodes (a periodic cell has none).
inline int ElectrodeLinks(const Network& network, const Layout& layout, int x) {
  return network.periodicCell ? 0 : (x == 0) + (x == layout.nx - 1);
}

// Calls count(z, y, x, electrodes, links) for each kConducting cell of the
// worker's lines of `roles`, with its number of links to the electrodes and
// to conducting neighbours along each axis.
// `below` and `above`, when given, are the roles of the planes just outside
// (the neighbouring slabs' faces).
template <class Count>
void CountLinks(const Team& team, const Layout& layout, const Network& network, const Volume& roles,
                const std::uint8_t* below, const std::uint8_t* above, Count&& count) {
  const int nx = layout.nx;
  ForLines(team, layout, [&](int z, int y) {
    auto conducting = [&](int yy, int zz) -> const std::uint8_t* {
      if (yy < 0 || yy >= layout.ny) return nullptr;
      if (zz < 0) return below ? below + static_cast<std::int64_t>(yy) * nx : nullptr;
      if (zz >= layout.nz) return above ? above + static_cast<std::int64_t>(yy) * nx : nullptr;
      return roles.line(yy, zz);
    };
    const std::uint8_t* here = roles.line(y, z);
    const int ny = layout.ny, nz = layout.nz;
    const std::uint8_t* around[2][2] = {
        {conducting(Layout::Before(y, ny, layout.wrapsY()), z), conducting(Layout::After(y, ny, layout.wrapsY()), z)},
        {conducting(y, Layout::Before(z, nz, layout.wrapsZ())), conducting(y, Layout::After(z, nz, layout.wrapsZ()))}};
    const bool wrapsX = layout.wrapsX();
    for (int x = 0; x < nx; ++x) {
      if (here[x] != kConducting) continue;
      const int left = Layout::Before(x, nx, wrapsX), right = Layout::After(x, nx, wrapsX);
      std::array<int, 3> links{(left >= 0 && here[left] == kConducting) + (right < nx && here[right] == kConducting), 0, 0};
      for (int axis : {1, 2})
        for (const std::uint8_t* line : around[axis - 1]) links[axis] += line && line[x] == kConducting;
      count(z, y, x, ElectrodeLinks(network, layout, x), links);
    }
  });
}

// The fine level of today's network: unit links between conducting face
// neighbours, and from the conducting cells of the first and last column to
// electrodes a cell outside.  Its diagonal, the number of links of each
// cell, is all it stores.
struct FineOperator {
  explicit FineOperator(const Layout& layout_, const Network& network_ = {})
      : layout(layout_), degree(layout_), network(network_) {}

  Layout layout;
  Field<std::uint8_t> degree;  // 0 outside the solve
  Network network;             // of unit links (see Network::unit)

  // Counts the links of the kConducting cells of `roles` (see CountLinks).
  void setup(const Team& team, const Volume& roles, const std::uint8_t* below = nullptr,
             const std::uint8_t* above = nullptr) {
    CountLinks(team, layout, network, roles, below, above,
               [&](int z, int y, int x, int electrodes, std::array<int, 3> links) {
                 degree.line(z, y)[x] = static_cast<std::uint8_t>(electrodes + links[0] + links[1] + links[2]);
               });
  }

  Field<std::uint8_t>& stored() { return degree; }
  const std::uint8_t* diagonal(int z, int y) const { return degree.line(z, y); }
  // Line (z, y)'s cells: nonzero exactly in the solve, ghosts and halo
  // included.
  const std::uint8_t* solved(int z, int y) const { return degree.line(z, y); }

  // out = the sum of the six neighbours' values (outside cells hold 0).
  // Inlined into each pass that calls it, where its loop fuses with the
  // pass's own: the fine level is where the time goes.
  template <class X>
  [[gnu::always_inline]] void neighbourSum(int z, int y, const Field<X>& x, X* out) const {
    const Around<X> around(x, z, y);
    const X *c = around.here, *below = around.below, *above = around.above;
    const std::int64_t row = around.row;
    for (int i = 0; i < layout.nx; ++i) out[i] = c[i - 1] + c[i + 1] + c[i - row] + c[i + row] + below[i] + above[i];
  }

  // The link from cell (x, y, z) to its neighbour further along `axis`.
  double link(int axis, int z, int y, int x) const {
    const auto [here, next] = AndNext(degree, axis, z, y, x);
    return here && next ? 1.0 : 0.0;
  }
  double diagonalAt(int z, int y, int x) const { return degree.line(z, y)[x]; }

  // The conductance of the link from cell (x, y, z) of the first or last
  // column to its electrode.
  static double electrodeAt(int, int, int) { return 1; }
  std::int64_t bytes() const { return degree.bytes(); }
  // The potential of a uniform sample at column i, and the current of a
  // fully conducting sample of `across` rows.
  double linear(int i) const { return network.linear(i, layout.nx); }
  double reference(double across) const { return across / network.length(layout.nx); }
};

// The fine level of any other network (see Network): a link conducts the
// factor of its axis, a link to an electrode the electrode's, and each
// cell's diagonal, their sum, is stored in double (so that the residual
// recomputed in double is of this network and no rounding of it).
struct WeightedFineOperator {
  WeightedFineOperator(const Layout& layout_, const Network& network_)
      : layout(layout_),
        diag(layout_),
        network(network_),
        factors{network_.factor(0), network_.factor(1), network_.factor(2)},
        electrodeLink(network_.electrode()) {}

  Layout layout;
  Field<double> diag;  // 0 outside the solve
  Network network;
  std::array<double, 3> factors;
  double electrodeLink;

  void setup(const Team& team, const Volume& roles, const std::uint8_t* below = nullptr,
             const std::uint8_t* above = nullptr) {
    CountLinks(team, layout, network, roles, below, above,
               [&](int z, int y, int x, int electrodes, std::array<int, 3> links) {
                 diag.line(z, y)[x] = electrodes * electrodeLink + links[0] * factors[0] + links[1] * factors[1] +
                                      links[2] * factors[2];
               });
  }

  Field<double>& stored() { return diag; }
  const double* diagonal(int z, int y) const { return diag.line(z, y); }
  const double* solved(int z, int y) const { return diag.line(z, y); }

  template <class X>
  [[gnu::always_inline]] void neighbourSum(int z, int y, const Field<X>& x, X* out) const {
    const Around<X> around(x, z, y);
    const X *c = around.here, *below = around.below, *above = around.above;
    const std::int64_t row = around.row;
    const X fx = X(factors[0]), fy = X(factors[1]), fz = X(factors[2]);
    for (int i = 0; i < layout.nx; ++i)
      out[i] = fx * (c[i - 1] + c[i + 1]) + fy * (c[i - row] + c[i + row]) + fz * (below[i] + above[i]);
  }

  double link(int axis, int z, int y, int x) const {
    const auto [here, next] = AndNext(diag, axis, z, y, x);
    return here != 0 && next != 0 ? factors[axis] : 0.0;
  }
  double diagonalAt(int z, int y, int x) const { return diag.line(z, y)[x]; }

  double electrodeAt(int, int, int) const { return electrodeLink; }
  std::int64_t bytes() const { return diag.bytes(); }
  double linear(int i) const { return network.linear(i, layout.nx); }
  double reference(double across) const { return across / network.length(layout.nx); }
};

// The links of a network of phases (see Network), by the phases of their
// two cells (0 outside the solve, which links nothing), along each axis,
// and those of a cell to an electrode, by its phase.
struct PhaseLinks {
  explicit PhaseLinks(const Network& network) : stride(static_cast<int>(network.conductivity.size())) {
    for (int axis = 0; axis < 3; ++axis) {
      links[axis].assign(stride * stride, 0.0);
      for (int a = 1; a < stride; ++a)
        for (int b = 1; b < stride; ++b)
          if (network.conductivity[a] > 0 && network.conductivity[b] > 0)
            links[axis][a * stride + b] =
                network.factor(axis) * Network::Series(network.conductivity[a], network.conductivity[b]);
      linkFloats[axis].assign(links[axis].begin(), links[axis].end());
    }
    for (double k : network.conductivity) electrodeLinks.push_back(network.electrode() * k);
  }

  int stride;  // phases + 1: the link between phases a and b is at a * stride + b
  std::array<std::vector<double>, 3> links;
  std::array<std::vector<float>, 3> linkFloats;
  std::vector<double> electrodeLinks;  // by phase

  template <class X>
  const X* table(int axis) const {
    if constexpr (std::is_same_v<X, double>) return links[axis].data();
    else return linkFloats[axis].data();
  }
  double link(int axis, int a, int b) const { return links[axis][a * stride + b]; }
};

// The fine level of a sample of phases (see Network): the phase of each
// cell in the solve (0 outside it) and the table of the links between
// phases (PhaseLinks), a byte per cell as the unit links' level.  A cell's
// diagonal, the sum of its links, is formed from its neighbours' phases
// where a pass asks for it: stored in double it would take eight bytes
// more, and the passes are bound by memory, not by arithmetic.
struct PhaseFineOperator {
  PhaseFineOperator(const Layout& layout_, const Network& network_)
      : layout(layout_), phase(layout_), network(network_), tables(network_) {}

  Layout layout;
  Field<std::uint8_t> phase;  // 0 outside the solve
  Network network;
  PhaseLinks tables;

  // The phases of the kConducting cells.
  void setup(const Team& team, const Volume& roles, const std::uint8_t* = nullptr, const std::uint8_t* = nullptr) {
    ForLines(team, layout, [&](int z, int y) {
      const std::uint8_t* role = roles.line(y, z);
      const std::uint8_t* of = network.phases->line(y, z);
      std::uint8_t* p = phase.line(z, y);
      for (int x = 0; x < layout.nx; ++x) p[x] = role[x] == kConducting ? of[x] : 0;
    });
  }

  Field<std::uint8_t>& stored() { return phase; }
  const std::uint8_t* solved(int z, int y) const { return phase.line(z, y); }

  // Calls cell(i, w) for each cell i of line (z, y) from `begin` to `end`
  // with the weights w of its links to the neighbours at x - 1, x + 1, y -
  // 1, y + 1, z - 1 and z + 1, from the table of X: the neighbour sum's
  // weights, and in double the terms of the diagonal.
  template <class X, class Cell>
  [[gnu::always_inline]] void forLinks(int z, int y, int begin, int end, Cell&& cell) const {
    const std::uint8_t* p = phase.line(z, y);
    const std::uint8_t* pBelow = phase.line(z - 1, y);
    const std::uint8_t* pAbove = phase.line(z + 1, y);
    const X *wx = tables.table<X>(0), *wy = tables.table<X>(1), *wz = tables.table<X>(2);
    const std::int64_t row = layout.row;
    const int stride = tables.stride;
    for (int i = begin; i < end; ++i) {
      const int a = p[i] * stride;
      const X w[6] = {wx[a + p[i - 1]], wx[a + p[i + 1]], wy[a + p[i - row]],
                      wy[a + p[i + row]], wz[a + pBelow[i]], wz[a + pAbove[i]]};
      cell(i, w);
    }
  }

  // The neighbour sum also leaves the line's diagonals, of the same
  // weights, for the diagonal() that follows it in each pass: the tables'
  // lookups are where the time goes.  In a float pass they are rounded as
  // the pass rounds them anyway; a double pass forms them exactly.
  template <class X>
  [[gnu::always_inline]] void neighbourSum(int z, int y, const Field<X>& x, X* out) const {
    const Around<X> around(x, z, y);
    const X *c = around.here, *below = around.below, *above = around.above;
    const std::int64_t row = around.row;
    double* d = lineOf(z, y);
    forLinks<X>(z, y, 0, layout.nx, [&](int i, const X* w) {
      out[i] = w[0] * c[i - 1] + w[1] * c[i + 1] + w[2] * c[i - row] + w[3] * c[i + row] + w[4] * below[i] +
               w[5] * above[i];
      d[i] = w[0] + w[1] + w[2] + w[3] + w[4] + w[5];
    });
    addElectrodes(z, y, 0, layout.nx, d);
  }

  // The diagonals of line (z, y), in a line of the calling thread's: those
  // the neighbour sum of the line just left there, or formed now.  Valid
  // until the thread's next call for another line, which no pass makes
  // before it is done with the line.
  const double* diagonal(int z, int y) const {
    const Cached& cached = Cache();
    if (cached.op == this && cached.z == z && cached.y == y) return cached.line.data();
    double* d = lineOf(z, y);
    diagonals(z, y, 0, layout.nx, d);
    return d;
  }
  double diagonalAt(int z, int y, int x) const {
    double d;
    diagonals(z, y, x, x + 1, &d - x);
    return d;
  }
  // The diagonals of cells begin to end of line (z, y) into d[begin] to
  // d[end - 1]: their links, and those to the electrodes.
  void diagonals(int z, int y, int begin, int end, double* d) const {
    forLinks<double>(z, y, begin, end, [&](int i, const double* w) { d[i] = w[0] + w[1] + w[2] + w[3] + w[4] + w[5]; });
    addElectrodes(z, y, begin, end, d);
  }
  void addElectrodes(int z, int y, int begin, int end, double* d) const {
    if (network.periodicCell) return;
    if (begin == 0) d[0] += electrodeAt(z, y, 0);
    if (end == layout.nx) d[end - 1] += electrodeAt(z, y, end - 1);
  }

  struct Cached {
    const PhaseFineOperator* op = nullptr;
    int z = 0, y = 0;
    std::vector<double> line;
  };
  static Cached& Cache() {
    thread_local Cached cached;
    return cached;
  }
  // The thread's line, marked as line (z, y)'s.
  double* lineOf(int z, int y) const {
    Cached& cached = Cache();
    if (static_cast<int>(cached.line.size()) < layout.nx + 1) cached.line.resize(layout.nx + 1);
    cached.line[layout.nx] = 0;  // past the line, as a field's ghost: the passes of pairs of cells read it
    cached.op = this;
    cached.z = z;
    cached.y = y;
    return cached.line.data();
  }

  double link(int axis, int z, int y, int x) const {
    const auto [here, next] = AndNext(phase, axis, z, y, x);
    return tables.link(axis, here, next);
  }
  double electrodeAt(int z, int y, int x) const { return tables.electrodeLinks[phase.line(z, y)[x]]; }
  std::int64_t bytes() const { return phase.bytes(); }
  double linear(int i) const { return network.linear(i, layout.nx); }
  double reference(double across) const { return across / network.length(layout.nx); }
};

// Whether the diagonal of an aggregate of a periodic cell (x wraps) is that
// of a whole cluster, 0 but for rounding: the sum of its cells' diagonals
// less its inner links.  Then the aggregate is left out of its level, as a
// cell outside the solve is: its constant is free.  (An aggregate with a
// link out of it keeps a diagonal far above the rounding.)
inline bool Vanishing(const Layout& level, double diagonal, double cells) {
  return level.wrapX && diagonal <= 1e-11 * cells;
}

// A coarse level: a 7-point operator with a weight for each link to the next
// cell along x, y and z, and a diagonal that also holds the electrode links.
template <class T>
struct CoarseOperator {
  explicit CoarseOperator(const Layout& layout_)
      : layout(layout_), linkX(layout_), linkY(layout_), linkZ(layout_), diag(layout_) {}

  Layout layout;
  Field<T> linkX, linkY, linkZ, diag;

  // The Galerkin product P^T A P of the finer operator with piecewise-
  // constant interpolation: a link of the coarse level sums the finer links
  // that cross the face between two blocks, and the diagonal sums the
  // block's diagonals less twice each link inside the block.
  template <class Finer>
  void build(const Team& team, const Finer& finer) {
    const Layout& F = finer.layout;
    const int f[3] = {F.nx > 1 ? 2 : 1, F.ny > 1 ? 2 : 1, F.nz > 1 ? 2 : 1};
    const int n[3] = {F.nx, F.ny, F.nz};
    const bool wraps[3] = {F.wrapsX(), F.wrapsY(), F.wrapsZ()};
    ForLines(team, layout, [&](int Z, int Y) {
      T* lx = linkX.line(Z, Y);
      T* ly = linkY.line(Z, Y);
      T* lz = linkZ.line(Z, Y);
      T* d = diag.line(Z, Y);
      for (int X = 0; X < layout.nx; ++X) {
        double links[3] = {0, 0, 0};
        double diagonal = 0, cells = 0;  // the block's, and the sum of its cells' diagonals
        const int block[3] = {X, Y, Z};
        for (int z = f[2] * Z; z < f[2] * Z + f[2] && z < n[2]; ++z)
          for (int y = f[1] * Y; y < f[1] * Y + f[1] && y < n[1]; ++y)
            for (int x = f[0] * X; x < f[0] * X + f[0] && x < n[0]; ++x) {
              diagonal += finer.diagonalAt(z, y, x);
              cells += finer.diagonalAt(z, y, x);
              const int c[3] = {x, y, z};
              for (int axis = 0; axis < 3; ++axis) {
                double w = finer.link(axis, z, y, x);
                const int next = Layout::After(c[axis], n[axis], wraps[axis]);
                if (next < n[axis] && next / f[axis] == block[axis]) diagonal -= 2 * w;
                else links[axis] += w;
              }
            }
        lx[X] = static_cast<T>(links[0]);
        ly[X] = static_cast<T>(links[1]);
        lz[X] = static_cast<T>(links[2]);
        d[X] = static_cast<T>(Vanishing(F, diagonal, cells) ? 0 : diagonal);
      }
    });
  }

  const T* diagonal(int z, int y) const { return diag.line(z, y); }

  // out = the weighted sum of the six neighbours' values.
  template <class X>
  void neighbourSum(int z, int y, const Field<X>& x, X* out) const {
    const Around<X> around(x, z, y);
    const X *c = around.here, *below = around.below, *above = around.above;
    const T* wx = linkX.line(z, y);
    const T* wy = linkY.line(z, y);
    const T* wz = linkZ.line(z, y);
    const T* wzBelow = linkZ.line(z - 1, y);
    const std::int64_t row = layout.row;
    for (int i = 0; i < layout.nx; ++i)
      out[i] = wx[i] * c[i + 1] + wx[i - 1] * c[i - 1] + wy[i] * c[i + row] + wy[i - row] * c[i - row] +
               wz[i] * above[i] + wzBelow[i] * below[i];
  }

  double link(int axis, int z, int y, int x) const {
    return (axis == 0 ? linkX : axis == 1 ? linkY : linkZ).line(z, y)[x];
  }
  double diagonalAt(int z, int y, int x) const { return diag.line(z, y)[x]; }
};

// Where a vector's unknowns are numbered from: its plane 0.
template <class T>
const T* Origin(const Field<T>& f) { return f.plane(0); }
template <class T>
T* Origin(Field<T>& f) { return f.plane(0); }

// The exact solve of the coarsest level: a dense Cholesky factor over the
// cells in the solve, formed once.  One worker uses it.  A singular level
// (a periodic cell's: a constant per cluster is free) holds one unknown of
// each of its clusters by a link to 0 as strong as its diagonal, which
// makes the factor definite and, the right-hand side being consistent,
// carries no current; a cluster of one unknown gets a correction of 0.
class DenseCholesky {
 public:
  // Takes the memory for a level of up to `cells` cells, so that factor()
  // and solve() allocate nothing.
  void reserve(std::int64_t cells) {
    cells_.reserve(cells);
    lower_.resize(cells * cells);
    work_.resize(cells);
  }

  template <class T>
  void factor(const CoarseOperator<T>& op, bool singular = false) {
    const Layout& L = op.layout;
    cells_.clear();
    for (int z = 0; z < L.nz; ++z)
      for (int y = 0; y < L.ny; ++y)
        for (int x = 0; x < L.nx; ++x)
          if (op.diagonalAt(z, y, x) > 0) cells_.push_back(z * L.plane + L.at(x, y));
    const std::int64_t n = static_cast<std::int64_t>(cells_.size());
    std::fill(lower_.begin(), lower_.begin() + n * n, 0.0);
    // Cells in the solve are numbered in storage order: a search finds a
    // neighbour's number.  A link joins a cell to the next along its axis
    // (across a periodic side, to the first), and adds to the entry in the
    // lower triangle: with two rows or planes, both links of a periodic
    // side join the same two cells.
    auto number = [&](std::int64_t offset) {
      return std::lower_bound(cells_.begin(), cells_.end(), offset) - cells_.begin();
    };
    const Field<T>* links[3] = {&op.linkX, &op.linkY, &op.linkZ};
    for (std::int64_t i = 0; i < n; ++i) {
      lower_[i * n + i] = op.diag.plane(0)[cells_[i]];
      const std::int64_t z = cells_[i] / L.plane, y = cells_[i] % L.plane / L.row - 1, x = cells_[i] % L.row - 1;
      for (int axis = 0; axis < 3; ++axis) {
        double w = links[axis]->plane(0)[cells_[i]];
        if (!(w > 0)) continue;
        int next[3] = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(z)};
        next[axis] = Layout::After(next[axis], axis == 0 ? L.nx : axis == 1 ? L.ny : L.nz,
                                   axis == 0 ? L.wrapsX() : axis == 1 ? L.wrapsY() : L.wrapsZ());
        const std::int64_t j = number(next[2] * L.plane + L.at(next[0], next[1]));
        lower_[std::max(i, j) * n + std::min(i, j)] -= w;
      }
    }
    if (singular) holdClusters();
    factorise();
  }

  // The same for a level of n unknowns given as rows: diagonal(i), and
  // links(i, visit) calling visit(j, w) for each link of weight w.
  template <class Diagonal, class Links>
  void factor(std::int64_t n, Diagonal&& diagonal, Links&& links, bool singular = false) {
    reserve(n);
    cells_.resize(n);
    for (std::int64_t i = 0; i < n; ++i) cells_[i] = i;
    std::fill(lower_.begin(), lower_.begin() + n * n, 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
      lower_[i * n + i] = diagonal(i);
      links(i, [&](std::int64_t j, double w) {
        if (j < i) lower_[i * n + j] = -w;
      });
    }
    if (singular) holdClusters();
    factorise();
  }

  template <class Vector>
  void solve(const Vector& b, Vector& x) {
    solve(Origin(b), Origin(x));
  }

  // x = A^-1 b, the unknowns at the offsets given to factor().
  template <class T>
  void solve(const T* b, T* x) {
    const std::int64_t n = static_cast<std::int64_t>(cells_.size());
    for (std::int64_t i = 0; i < n; ++i) {
      double sum = b[cells_[i]];
      for (std::int64_t k = 0; k < i; ++k) sum -= lower_[i * n + k] * work_[k];
      work_[i] = sum / lower_[i * n + i];
    }
    for (std::int64_t i = n - 1; i >= 0; --i) {
      double sum = work_[i];
      for (std::int64_t k = i + 1; k < n; ++k) sum -= lower_[k * n + i] * work_[k];
      work_[i] = sum / lower_[i * n + i];
    }
    for (std::int64_t i = 0; i < n; ++i) x[cells_[i]] = static_cast<T>(alone_.empty() || !alone_[i] ? work_[i] : 0);
  }

 private:
  // See the class's comment: the clusters by a union-find over the links.
  void holdClusters() {
    const std::int64_t n = static_cast<std::int64_t>(cells_.size());
    Forest<std::int64_t> clusters(n);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < i; ++j)
        if (lower_[i * n + j] != 0) clusters.join(i, j);
    std::vector<std::int64_t> size(n, 0), first(n, -1);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t root = clusters.root(i);
      ++size[root];
      if (first[root] < 0) first[root] = i;
    }
    alone_.assign(n, 0);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t root = clusters.root(i);
      if (size[root] == 1) alone_[i] = 1, lower_[i * n + i] = 1;
      else if (first[root] == i) lower_[i * n + i] *= 2;
    }
  }

  void factorise() {
    const std::int64_t n = static_cast<std::int64_t>(cells_.size());
    for (std::int64_t j = 0; j < n; ++j) {
      double* lj = &lower_[j * n];
      double pivot = lj[j];
      for (std::int64_t k = 0; k < j; ++k) pivot -= lj[k] * lj[k];
      lj[j] = std::sqrt(pivot);
      for (std::int64_t i = j + 1; i < n; ++i) {
        double* li = &lower_[i * n];
        double sum = li[j];
        for (std::int64_t k = 0; k < j; ++k) sum -= li[k] * lj[k];
        li[j] = sum / lj[j];
      }
    }
  }

  std::vector<std::int64_t> cells_;  // storage offsets of the cells in the solve, from plane 0
  std::vector<double> lower_;        // n x n, row-major; the factor in the lower triangle
  std::vector<double> work_;
  std::vector<std::uint8_t> alone_;  // of a singular level: the clusters of one unknown
};

// One worker's rows for the values a pass forms before it combines them.
struct Scratch {
  explicit Scratch(int width) : doubles{std::vector<double>(width), std::vector<double>(width)},
                                floats{std::vector<float>(width), std::vector<float>(width)} {}
  // Room for lines of up to `width` values.
  void widen(int width) {
    for (int k = 0; k < 2; ++k)
      if (static_cast<int>(doubles[k].size()) < width) doubles[k].resize(width), floats[k].resize(width);
  }
  template <class T>
  T* get(int k) {
    if constexpr (std::is_same_v<T, double>) return doubles[k].data();
    else return floats[k].data();
  }

 private:
  std::vector<double> doubles[2];
  std::vector<float> floats[2];
};

// 1 / d, and 0 for d = 0 (a cell outside the solve), without a branch, so
// that the loops around it vectorise.
template <class X, class D>
inline X Inverse(D d) {
  X on = X(d != 0);
  return on / (X(d) + (X(1) - on));
}

// 1 inside the solve, 0 outside.
template <class X, class D>
inline X Inside(D d) {
  return X(d != 0);
}

// Runs line(z, y, nx) over the worker's lines; nothing shared is summed.
template <class Lines, class F>
void Update(const Team& team, const Lines& L, F&& line) {
  ForLines(team, L, [&](int z, int y) { line(z, y, Width(L, z, y)); });
}

// Sums what line(z, y, nx) returns over every line of every worker.
template <std::size_t N, class Lines, class F>
std::array<double, N> ApplyDots(Team& team, const Lines& L, F&& line) {
  std::array<double, N> part{};
  ForLines(team, L, [&](int z, int y) {
    std::array<double, N> sums = line(z, y, Width(L, z, y));
    for (std::size_t k = 0; k < N; ++k) part[k] += sums[k];
  });
  return team.sum(part);
}

// Like ApplyDots, with (A x) of the line in `ax` for line(z, y, ax, nx).
template <std::size_t N, class Op, class Vector, class X, class F>
std::array<double, N> Apply(Team& team, const Op& op, Vector& x, X* ax, F&& line) {
  team.exchange(x, false);
  return ApplyDots<N>(team, op.layout, [&](int z, int y, int nx) {
    WrapColumns(x, z, y);
    op.neighbourSum(z, y, x, ax);
    const auto* d = op.diagonal(z, y);
    const X* xl = x.line(z, y);
    for (int i = 0; i < nx; ++i) ax[i] = Inside<X>(d[i]) * (X(d[i]) * xl[i] - ax[i]);
    return line(z, y, static_cast<const X*>(ax), nx);
  });
}

template <class Lines, class Vector, class T>
void Scale(const Team& team, const Lines& L, const Vector& from, T factor, Vector& to) {
  Update(team, L, [&](int z, int y, int nx) {
    const T* f = from.line(z, y);
    T* t = to.line(z, y);
    for (int i = 0; i < nx; ++i) t[i] = factor * f[i];
  });
}

// What the solve reads of the fine level by column, here for the grid's
// (the bricks' are in bricks.h).  The column of value i of line (z, y).
template <class Fine>
int ColumnOf(const Fine&, int, int, int i) {
  return i;
}

// Calls source(i, b) for each value i of line (z, y) where the right-hand
// side b is not zero: the conductance of the link to the electrode at 1 on
// the conducting cells of the last column; in a periodic cell, the current
// the drop across the side x drives into the first cell of a line and out
// of the last, through the link between them.
template <class Fine, class Source>
void LineSources(const Fine& fine, int z, int y, Source&& source) {
  const int last = fine.layout.nx - 1;
  if (fine.network.periodicCell) {
    const double w = fine.link(0, z, y, last);
    if (w != 0) source(0, w), source(last, -w);
  } else if (fine.diagonal(z, y)[last] != 0) {
    source(last, fine.electrodeAt(z, y, last));
  }
}

// Line (z, y)'s part of the currents through the electrodes at 0 and 1, x
// the potential of the line; in a periodic cell, that across the side x
// (and 0).
template <class Fine>
std::array<double, 2> LineCurrents(const Fine& fine, int z, int y, const double* xl) {
  const int last = fine.layout.nx - 1;
  if (fine.network.periodicCell) return {fine.link(0, z, y, last) * (xl[last] - xl[0] + 1), 0.0};
  const auto* d = fine.diagonal(z, y);
  return {d[0] != 0 ? fine.electrodeAt(z, y, 0) * xl[0] : 0.0,
          d[last] != 0 ? fine.electrodeAt(z, y, last) * (1.0 - xl[last]) : 0.0};
}

// The potential of a uniform sample on the cells in the solve.
template <class Fine, class Vector>
void InitialGuess(const Team& team, const Fine& fine, Vector& x) {
  Update(team, fine.layout, [&](int z, int y, int nx) {
    const auto* d = fine.diagonal(z, y);
    double* xl = x.line(z, y);
    for (int i = 0; i < nx; ++i) xl[i] = Inside<double>(d[i]) * fine.linear(ColumnOf(fine, z, y, i));
  });
}

// Red-black Gauss-Seidel: a cell's colour is the parity of x + y + z, and a
// half sweep updates the cells of one colour from those of the other, so the
// cells of a colour can be updated in any order, or all at once.  The loops
// compute the update for every cell of the line and keep it on the cells of
// the colour only, which vectorises where a stride of 2 would not.

// One colour of line (z, y); from zero, the colour gets b / diagonal and the
// other colour zero.
template <class Op, class B, class X>
void RelaxLine(const Op& op, const Field<B>& b, Field<X>& x, int z, int y, int colour, bool fromZero, X* sum) {
  const int nx = op.layout.nx;
  const B* bl = b.line(z, y);
  X* xl = x.line(z, y);
  const int first = (colour + y + z) & 1;
  if (fromZero) {
    const auto* d = op.diagonal(z, y);
    for (int i = 0; i < nx; ++i) xl[i] = (i & 1) == first ? X(bl[i]) * Inverse<X>(d[i]) : X(0);
    return;
  }
  WrapColumns(x, z, y);
  op.neighbourSum(z, y, x, sum);
  const auto* d = op.diagonal(z, y);  // after the neighbour sum, which may form it (see PhaseFineOperator)
  for (int i = 0; i < nx; ++i) {
    X v = (X(bl[i]) + sum[i]) * Inverse<X>(d[i]);
    xl[i] = (i & 1) == first ? v : xl[i];
  }
}

// One sweep, colour `first` then the other, in a single walk through the
// worker's lines: it moves each line through memory once instead of twice.
// A cell of the second colour reads first-colour cells only, in lines l - 1,
// l + 1 and l -+ lag (a plane away in 3D, a slab of one plane of a split
// sample included, whose neighbours lie in the halo; a line in 2D), so the second
// colour of line l - lag is ready as soon as the first colour of line l is
// done.  The lines within `lag` of either end of the worker's share read
// lines of the neighbouring workers (and slabs) whose first colour may not
// be done yet, and are read by them: their second colour waits for the
// barrier and the halo exchange.  So do the first and last row of each
// plane across a periodic side y, which read each other through the ghost
// rows; across a periodic side x, each line brings its ghost cells up to
// date as it is relaxed (RelaxLine).  The result is that of the two half sweeps
// one after the other.
// (The fine level in bricks sweeps its rows of bricks as lines alike: see
// bricks.h.)
template <class Op>
const Layout& SweptLines(const Op& op) {
  return op.layout;
}

template <class Op, class BVector, class XVector, class X>
void Sweep(Team& team, const Op& op, const BVector& b, XVector& x, int first, bool fromZero, X* sum) {
  if (!fromZero) team.exchange(x, false);
  const Layout& L = SweptLines(op);
  const std::int64_t lines = L.lines(), lag = L.nz > 1 || team.split() ? L.ny : 1;
  const std::int64_t begin = team.begin(lines), end = team.end(lines);
  const std::int64_t innerBegin = std::min(begin + lag, end), innerEnd = std::max(end - lag, innerBegin);
  auto waits = [&](std::int64_t l) {
    return l < innerBegin || l >= innerEnd || (L.wrapsY() && (l % L.ny == 0 || l % L.ny == L.ny - 1));
  };
  auto second = [&](std::int64_t l) {
    RelaxLine(op, b, x, static_cast<int>(l / L.ny), static_cast<int>(l % L.ny), 1 - first, false, sum);
  };
  for (std::int64_t l = begin; l < end; ++l) {
    RelaxLine(op, b, x, static_cast<int>(l / L.ny), static_cast<int>(l % L.ny), first, fromZero, sum);
    if (l - lag >= begin && !waits(l - lag)) second(l - lag);
  }
  team.sync();
  team.exchange(x, false);
  for (std::int64_t l = begin; l < end; ++l)
    if (waits(l)) second(l);
}

// Calls add(z, y, residual) for each finer line (z, y) under coarse line
// (Z, Y), with the residual b - A x of the line's cells in the solve (0
// elsewhere, and one past the end).
template <class Op, class B, class X, class Add>
void ResidualsUnder(const Op& op, const Field<B>& b, Field<X>& x, int Z, int Y, X* sum, X* residual,
                    Add&& add) {
  const Layout& F = op.layout;
  const int fy = F.ny > 1 ? 2 : 1, fz = F.nz > 1 ? 2 : 1;
  for (int z = fz * Z; z < fz * Z + fz && z < F.nz; ++z)
    for (int y = fy * Y; y < fy * Y + fy && y < F.ny; ++y) {
      WrapColumns(x, z, y);
      op.neighbourSum(z, y, x, sum);
      const auto* d = op.diagonal(z, y);
      const B* bl = b.line(z, y);
      const X* xl = x.line(z, y);
      for (int i = 0; i < F.nx; ++i) residual[i] = Inside<X>(d[i]) * (X(bl[i]) - (X(d[i]) * xl[i] - sum[i]));
      residual[F.nx] = 0;
      add(z, y, static_cast<const X*>(residual));
    }
}

// coarse = the sum over each block of the residual b - A x.  The worker
// takes a share of the coarse lines and the finer lines under them.  (The
// coarse operator is that of the blocks, which their layout says all of.)
template <class Op, class B, class X, class CoarseOp>
void ResidualRestrict(Team& team, const Op& op, const Field<B>& b, Field<X>& x, const CoarseOp&, Field<X>& coarse,
                      X* sum, X* residual) {
  team.exchange(x, false);
  const Layout& C = coarse.layout();
  const bool pairs = op.layout.nx > 1;
  ForLines(team, C, [&](int Z, int Y) {
    X* cl = coarse.line(Z, Y);
    std::fill(cl, cl + C.nx, X(0));
    ResidualsUnder(op, b, x, Z, Y, sum, residual, [&](int, int, const X* r) {
      if (pairs) {
        for (int i = 0; i < C.nx; ++i) cl[i] += r[2 * i] + r[2 * i + 1];
      } else {
        cl[0] += r[0];
      }
    });
  });
}

// x += the coarse correction of each cell's block, on the cells in the solve.
template <class Op, class X, class CoarseOp>
void Prolong(const Team& team, const Op& op, Field<X>& x, const CoarseOp&, const Field<X>& coarse) {
  const Layout& F = op.layout;
  const int fy = F.ny > 1 ? 2 : 1, fz = F.nz > 1 ? 2 : 1, shift = F.nx > 1 ? 1 : 0;
  Update(team, F, [&](int z, int y, int nx) {
    const auto* d = op.diagonal(z, y);
    const X* e = coarse.line(z / fz, y / fy);
    X* xl = x.line(z, y);
    if (shift == 0) {
      for (int i = 0; i < nx; ++i) xl[i] += Inside<X>(d[i]) * e[i];
      return;
    }
    const int pairs = nx / 2;
    for (int i = 0; i < pairs; ++i) {
      xl[2 * i] += Inside<X>(d[2 * i]) * e[i];
      xl[2 * i + 1] += Inside<X>(d[2 * i + 1]) * e[i];
    }
    if (nx & 1) xl[nx - 1] += Inside<X>(d[nx - 1]) * e[pairs];
  });
}

}  // namespace multigrid::MULTIGRID_ISA
