// The relaxation sweeps of every solver, each fast one beside its reference
// twin: the textbook loop of the same update in the same order, which the
// fast one must match bit for bit.
//
// A sweep works on any grid with
//   using Value = float or double;  static constexpr int dims = 2 or 3;
//   const int nx, ny, nz;             // nz = 1 in 2D
//   Count* counts(int z, int y);      // row (z, y), x from 0 to nx - 1
//   Value* values(int z, int y);      // row (z, y) with its halo: x from -1
//                                     // to nx, y from -1 to ny, z (3D) from -1 to nz
// and one of the two rules below, which say how a count reads.
//
// The update of a cell is over-relaxation with factor w towards the mean of
// its conducting face neighbours:
//   3D: new = (1 - w) old + (s w) R          s = y-1 + z-1 + x-1 + x+1 + y+1 + z+1
//   2D: new = (1 - w) old + (w R) s          s = x-1 + y-1 + x+1 + y+1
// R the reciprocal of the number of conducting neighbours (in the working
// precision, as the grid stores it), evaluated with a 64-bit significand in
// exactly this order and rounded to the working precision only when stored,
// so that every sweep order is reproducible bit for bit.  Insulating cells
// hold 0 and so add nothing to a sum.
//
// Where the x87 arithmetic is the limit.  A cell update is a chain of six
// dependent operations (the sum, two products, the final sum) plus a store;
// in lexicographic order the next cell waits for it, so a plain loop runs at
// the latency of that chain, several times slower than the processor can
// issue the same operations.  The fast sweeps therefore give it several
// independent cells to work on at once, and update the cells that are not
// relaxed as the identity rather than branch around them: with keep 1 and
// R 0 the update gives old + (s w) 0 = old exactly (no value is ever -0 and
// every sum is finite), and a branch on a random mask mispredicts far more
// often than the wasted arithmetic costs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "workers.h"

namespace vorn {

// The driver-and-kernel solvers: factor 1.25; counts are 1 + the number of
// conducting neighbours (0 insulating, 1 isolated pore).
struct KernelRule {
  static constexpr long double factor = 1.25L;
  static unsigned index(std::uint8_t count) { return count; }
};

// The all-in-one solvers: factor 1.5; counts are the number of conducting
// neighbours, -1 for a dead end removed from the sweeps.
struct PrunedRule {
  static constexpr long double factor = 1.5L;
  static unsigned index(std::int8_t count) { return count + 1; }
};

// Both rules map a count to an index from 0 to 7; a cell is relaxed when its
// index is at least 2, and has index - 1 conducting neighbours.
template <class Real>
inline constexpr Real kReciprocal[8] = {0, 0, 1, Real(1) / Real(2), Real(1) / Real(3), Real(1) / Real(4), Real(1) / Real(5),
                                         Real(1) / Real(6)};
template <class Rule>
inline constexpr float kKeep[8] = {1, 1, 1 - Rule::factor, 1 - Rule::factor, 1 - Rule::factor, 1 - Rule::factor,
                                   1 - Rule::factor, 1 - Rule::factor};
inline bool Relaxed(unsigned index) { return index >= 2; }

// Row (z, y) of a grid with the rows around it.
template <class Grid>
struct Stencil {
  using Real = typename Grid::Value;
  decltype(std::declval<Grid&>().counts(0, 0)) count = nullptr;
  Real* row = nullptr;
  const Real *north = nullptr, *south = nullptr, *back = nullptr, *front = nullptr;

  Stencil() = default;
  Stencil(Grid& g, int z, int y)
      : count(g.counts(z, y)), row(g.values(z, y)), north(g.values(z, y - 1)), south(g.values(z, y + 1)),
        back(Grid::dims == 3 ? g.values(z - 1, y) : nullptr), front(Grid::dims == 3 ? g.values(z + 1, y) : nullptr) {}

  // The update of cell x with index i (as the identity below index 2).
  template <class Rule>
  Real relaxed(int x, unsigned i) const {
    const Real old = row[x];
    if constexpr (Grid::dims == 3) {
      long double s = static_cast<long double>(north[x]) + back[x] + row[x - 1] + row[x + 1] + south[x] + front[x];
      return static_cast<Real>(kKeep<Rule>[i] * static_cast<long double>(old) + (s * Rule::factor) * kReciprocal<Real>[i]);
    } else {
      long double s = static_cast<long double>(row[x - 1]) + north[x] + row[x + 1] + south[x];
      return static_cast<Real>(kKeep<Rule>[i] * static_cast<long double>(old) + Rule::factor * kReciprocal<Real>[i] * s);
    }
  }
  // Relaxes cell x whether or not it is relaxed (then as the identity).
  template <class Rule>
  void update(int x) const {
    row[x] = relaxed<Rule>(x, Rule::index(count[x]));
  }
  // Relaxes cells x0, x0 + 2, ... of the row: one colour of it.
  template <class Rule>
  void updateColour(int x0, int nx) const {
    for (int x = x0; x < nx; x += 2) update<Rule>(x);
  }
};

// ---- Reference twins: the textbook loops. ----

template <class Rule, class Grid>
void LexicographicReference(Grid& g, std::uint64_t sweeps) {
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int z = 0; z < g.nz; ++z)
      for (int y = 0; y < g.ny; ++y) {
        Stencil<Grid> cells(g, z, y);
        for (int x = 0; x < g.nx; ++x) {
          unsigned i = Rule::index(cells.count[x]);
          if (Relaxed(i)) cells.row[x] = cells.template relaxed<Rule>(x, i);
        }
      }
}

// Every cell with x + y + z even, then every cell with x + y + z odd.
template <class Rule, class Grid>
void RedBlackReference(Grid& g, std::uint64_t sweeps) {
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int colour = 0; colour < 2; ++colour)
      for (int z = 0; z < g.nz; ++z)
        for (int y = 0; y < g.ny; ++y) {
          Stencil<Grid> cells(g, z, y);
          for (int x = 0; x < g.nx; ++x) {
            unsigned i = Rule::index(cells.count[x]);
            if ((x + y + z) % 2 == colour && Relaxed(i)) cells.row[x] = cells.template relaxed<Rule>(x, i);
          }
        }
}

// ---- Fast sweeps. ----

// Lexicographic order, `chains` rows of a plane at a time, each a cell
// behind the one above it.  Cell (y, x) needs the new values of (y - 1, x),
// (y, x - 1) and (z - 1, y, x), and the old ones of (y + 1, x), (y, x + 1)
// and (z + 1, y, x); with the skew, row k updates cell x - k while row
// k - 1 updates x - k + 1, so every one of these holds what the plain loop
// would give it, and the `chains` updates of a step are independent of one
// another: the processor overlaps their latencies.
template <class Rule, class Grid, int chains = 4>
void Lexicographic(Grid& g, std::uint64_t sweeps) {
  static_assert(chains >= 2);
  const int nx = g.nx;
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int z = 0; z < g.nz; ++z) {
      int y0 = 0;
      for (; y0 + chains <= g.ny; y0 += chains) {
        Stencil<Grid> rows[chains];
        for (int k = 0; k < chains; ++k) rows[k] = Stencil<Grid>(g, z, y0 + k);
        // The triangle before every row can step together: row k up to
        // cell chains - 2 - k.
        for (int k = 0; k < chains; ++k)
          for (int x = 0; x < std::min(chains - 1 - k, nx); ++x) rows[k].template update<Rule>(x);
        for (int x = chains - 1; x < nx; ++x) {
#pragma GCC unroll 8
          for (int k = 0; k < chains; ++k) rows[k].template update<Rule>(x - k);
        }
        // The triangle after, a whole row at a time.
        for (int k = 1; k < chains; ++k)
          for (int x = std::max(nx - k, chains - 1 - k); x < nx; ++x) rows[k].template update<Rule>(x);
      }
      for (int y = y0; y < g.ny; ++y) {
        Stencil<Grid> row(g, z, y);
        for (int x = 0; x < nx; ++x) row.template update<Rule>(x);
      }
    }
}

// Rows of the whole grid in order, r = z ny + y.  A cell of one colour reads
// only cells of the other, which lie in rows r - 1, r + 1 and, in 3D, r - ny
// and r + ny: so the second colour of row r may be relaxed as soon as the
// first colour is done in row r + lag, and must be before the first colour
// reaches row r + lag + 1.
template <class Grid>
int ColourLag(const Grid& g) {
  return Grid::dims == 3 ? g.ny : 1;
}

template <class Rule, class Grid>
void RelaxColour(Grid& g, std::int64_t r, int colour) {
  const int z = static_cast<int>(r / g.ny), y = static_cast<int>(r % g.ny);
  Stencil<Grid>(g, z, y).template updateColour<Rule>((y + z + colour) & 1, g.nx);
}

// Red-black order with both colours in one walk through memory: the first
// colour of row r, then the second colour of row r - lag.
template <class Rule, class Grid>
void RedBlack(Grid& g, std::uint64_t sweeps) {
  const std::int64_t rows = static_cast<std::int64_t>(g.ny) * g.nz;
  const int lag = ColourLag(g);
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (std::int64_t r = 0; r < rows + lag; ++r) {
      if (r < rows) RelaxColour<Rule>(g, r, 0);
      if (r >= lag) RelaxColour<Rule>(g, r - lag, 1);
    }
}

// Red-black order on a team of workers, each with a block of consecutive
// rows, walked as the one-thread sweep walks the grid.  The second colour of
// the rows within `lag` of a block's ends reads first-colour cells of the
// next block, and is read by them: it waits for a barrier.  So each sweep
// is: both colours of the block's inner rows, barrier, the second colour of
// its edge rows, barrier.  No cell is written by two threads or read while
// another writes it, and the result is the one-thread sweep's bit for bit.
template <class Rule, class Grid>
void RedBlackThreaded(Grid& g, std::uint64_t sweeps, int workers) {
  const std::int64_t rows = static_cast<std::int64_t>(g.ny) * g.nz;
  const int lag = ColourLag(g);
  RunWorkers(workers, [&](int k, Barrier& barrier) {
    const std::int64_t first = ShareStart(rows, k, workers), last = ShareStart(rows, k + 1, workers);
    const std::int64_t innerFirst = std::min(first + lag, last), innerLast = std::max(last - lag, innerFirst);
    for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
      for (std::int64_t r = first; r < last; ++r) {
        RelaxColour<Rule>(g, r, 0);
        if (r - lag >= innerFirst && r - lag < innerLast) RelaxColour<Rule>(g, r - lag, 1);
      }
      if (!barrier.arriveAndWait()) return;
      for (std::int64_t r = first; r < innerFirst; ++r) RelaxColour<Rule>(g, r, 1);
      for (std::int64_t r = innerLast; r < last; ++r) RelaxColour<Rule>(g, r, 1);
      if (!barrier.arriveAndWait()) return;
    }
  });
}

}  // namespace vorn
