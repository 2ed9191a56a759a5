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
// What limits a sweep is the x87 unit, which the 64-bit significand needs:
// it completes about one addition or multiplication a cycle, each taking
// some six cycles, and an update is nine of them (a 2D one seven) in a chain
// with a store at its end.  In lexicographic order each cell waits for the
// update of its left neighbour, so a plain loop runs at the latency of that
// chain; the fast sweeps keep several independent cells in flight instead
// and run at the unit's rate.  They update the cells that are not relaxed
// as the identity rather than branch around them (a branch on a random mask
// mispredicts far more often than the wasted arithmetic costs), and move
// what is exact in double off the x87 unit.  Where the processor has
// AVX-512 they go further: the vector unit updates eight cells at a time
// and proves, cell by cell, that it stores the x87 unit's bits
// (vector_updates.h), leaving it the few cells it cannot settle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "vector_lexicographic.h"
#include "vector_updates_double.h"
#include "workers.h"

namespace vorn {

// The driver-and-kernel solvers: factor 1.25; counts are 1 + the number of
// conducting neighbours (0 insulating, 1 isolated pore).
struct KernelRule {
  static constexpr long double factor = 1.25L;
  static constexpr unsigned index(std::uint8_t count) { return count; }
};

// The all-in-one solvers: factor 1.5; counts are the number of conducting
// neighbours, -1 for a dead end removed from the sweeps.
struct PrunedRule {
  static constexpr long double factor = 1.5L;
  static constexpr unsigned index(std::int8_t count) { return count + 1; }
};

// Both rules map a count to an index from 0 to 7; a cell is relaxed when its
// index is at least 2, and has index - 1 conducting neighbours.
inline bool Relaxed(unsigned index) { return index >= 2; }
template <class Real>
inline constexpr Real kReciprocal[8] = {0, 0, 1, Real(1) / Real(2), Real(1) / Real(3), Real(1) / Real(4), Real(1) / Real(5),
                                         Real(1) / Real(6)};

// The fast sweeps' tables, by index: below 2 the identity (keep 1, R 0).
template <class Rule>
inline constexpr float kKeep[8] = {1, 1, 1 - Rule::factor, 1 - Rule::factor, 1 - Rule::factor, 1 - Rule::factor,
                                   1 - Rule::factor, 1 - Rule::factor};
// w R as the 2D update forms it, with a 64-bit significand.
template <class Rule, class Real>
inline constexpr long double kFactorReciprocal[8] = {
    Rule::factor * kReciprocal<Real>[0], Rule::factor * kReciprocal<Real>[1], Rule::factor * kReciprocal<Real>[2],
    Rule::factor * kReciprocal<Real>[3], Rule::factor * kReciprocal<Real>[4], Rule::factor * kReciprocal<Real>[5],
    Rule::factor * kReciprocal<Real>[6], Rule::factor * kReciprocal<Real>[7]};

// (1 - w) old, exact: the keep is 1, -1/4 or -1/2.  For float the product
// fits a double, which the vector unit forms while the x87 unit, the
// bottleneck, does the rest.
template <class Rule, class Real>
inline long double Kept(unsigned i, Real old) {
  if constexpr (sizeof(Real) == sizeof(float))
    return static_cast<double>(kKeep<Rule>[i]) * static_cast<double>(old);
  else
    return kKeep<Rule>[i] * static_cast<long double>(old);
}

// The neighbours' sum in the order of the update.
template <int Dims, class Real>
long double NeighbourSum(Real north, Real back, Real left, Real right, Real south, Real front) {
  if constexpr (Dims == 3)
    return static_cast<long double>(north) + back + left + right + south + front;
  else
    return static_cast<long double>(left) + north + right + south;
}

// The update of a cell of index i, relaxed or not (then the identity: no
// value is ever -0 and every sum is finite, so old + (s w) 0 is old), with
// the roundings of the textbook's update in fewer x87 operations.
template <class Rule, int Dims, class Real>
Real Update(unsigned i, Real old, long double sum) {
  const long double kept = Kept<Rule>(i, old);
  if constexpr (Dims == 3)
    return static_cast<Real>(kept + (sum * Rule::factor) * kReciprocal<Real>[i]);
  else
    return static_cast<Real>(kept + kFactorReciprocal<Rule, Real>[i] * sum);
}

// The vector sweeps' tables of a rule, count and precision.
template <class Rule, class Count, class Real>
inline constexpr LaneTables kLaneTables = MakeLaneTables<Rule, Count>(kReciprocal<Real>);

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

  long double sum(int x) const {
    if constexpr (Grid::dims == 3)
      return NeighbourSum<3>(north[x], back[x], row[x - 1], row[x + 1], south[x], front[x]);
    else
      return NeighbourSum<2>(north[x], Real(0), row[x - 1], row[x + 1], south[x], Real(0));
  }

  // The update of relaxed cell x with index i, as the textbook writes it.
  template <class Rule>
  void relaxPlainly(int x, unsigned i) const {
    const long double keep = 1 - Rule::factor;
    const long double s = sum(x);
    if constexpr (Grid::dims == 3)
      row[x] = static_cast<Real>(keep * row[x] + (s * Rule::factor) * kReciprocal<Real>[i]);
    else
      row[x] = static_cast<Real>(keep * row[x] + Rule::factor * kReciprocal<Real>[i] * s);
  }

  // The same update for any cell x, relaxed or not.
  template <class Rule>
  void update(int x) const {
    row[x] = Update<Rule, Grid::dims>(Rule::index(count[x]), row[x], sum(x));
  }
  // Relaxes cells x0, x0 + 2, ... of the row: one colour of it.  The
  // vector unit may store the other colour's cells back as it read them.
  template <class Rule>
  void updateColour(int x0, int nx) const {
    int x = x0;
    if (vectorSweeps) {
      using Count = std::remove_cvref_t<decltype(*count)>;
      x = UpdateColourOnVectorUnit<Grid::dims>(kLaneTables<Rule, Count, Real>, count, row, north, south, back, front, x, nx,
                                               [this](int cell) { update<Rule>(cell); });
    }
    for (; x < nx; x += 2) update<Rule>(x);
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
          if (Relaxed(i)) cells.template relaxPlainly<Rule>(x, i);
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
            if ((x + y + z) % 2 == colour && Relaxed(i)) cells.template relaxPlainly<Rule>(x, i);
          }
        }
}

// ---- Fast sweeps. ----

// Lexicographic order, `chains` rows of a plane at a time, each a cell
// behind the one above it.  Cell (y, x) needs the new values of (y - 1, x),
// (y, x - 1) and (z - 1, y, x), and the old ones of (y + 1, x), (y, x + 1)
// and (z + 1, y, x); with the skew, row k updates cell x - k just after row
// k - 1 updated x - k + 1, so every one of these holds what the plain loop
// would give it, and the updates of one step are independent of one
// another: the processor overlaps their latencies.
template <class Rule, class Grid, int chains>
void RelaxSkewedRows(Grid& g, int z, int y0) {
  const int nx = g.nx;
  Stencil<Grid> rows[chains];
  for (int k = 0; k < chains; ++k) rows[k] = Stencil<Grid>(g, z, y0 + k);
  // The triangle before the rows can step together: row k up to cell
  // chains - 2 - k.
  for (int k = 0; k < chains; ++k)
    for (int x = 0; x < std::min(chains - 1 - k, nx); ++x) rows[k].template update<Rule>(x);
  int x = chains - 1;
  if constexpr (chains == 8)
    if (vectorSweeps) {
      using Real = typename Grid::Value;
      using Count = std::remove_cvref_t<decltype(*rows[0].count)>;
      const EightRows<Real, Count> eight{rows[0].row,          rows[0].back,        rows[0].front,
                                          rows[0].count,        rows[0].north,       g.values(z, y0 + 8),
                                          rows[1].row - rows[0].row, rows[1].count - rows[0].count};
      x = RelaxEightRowsOnVectorUnit<Grid::dims>(
          kLaneTables<Rule, Count, Real>, eight, nx,
          [&](unsigned k, int cell, Real old, Real north, Real back, Real left, Real right, Real south, Real front) {
            return Update<Rule, Grid::dims>(Rule::index(rows[k].count[cell]), old,
                                             NeighbourSum<Grid::dims>(north, back, left, right, south, front));
          });
    }
  for (; x < nx; ++x) {
#pragma GCC unroll 8
    for (int k = 0; k < chains; ++k) rows[k].template update<Rule>(x - k);
  }
  // The triangle after, a whole row at a time.
  for (int k = 1; k < chains; ++k)
    for (int x = std::max(nx - k, chains - 1 - k); x < nx; ++x) rows[k].template update<Rule>(x);
}

// Large grids wait for memory, so the sweeps are relaxed in groups, in one
// walk through memory per group, each sweep (each colour, in red-black) of a
// group trailing the one before by a plane.  A walk goes through the planes'
// rows in tiles, so that the rows of a tile's planes in flight stay within a
// few megabytes of cache: the 3D tiles are as tall as that allows eight
// sweeps a walk, and the hardware prefetcher, which follows each plane's
// tile as one run, still finds long runs (a tile of a 256^2 plane of doubles
// is 127 rows, 260 KB).  The tests shrink the budget to walk small grids in
// tiles.
inline std::size_t walkBytes = std::size_t{4} << 20;

template <class Grid>
std::size_t RowBytes(const Grid& g) {
  return (g.nx + std::size_t{2}) * sizeof(typename Grid::Value);
}

template <class Grid>
int TileRows(const Grid& g) {
  if constexpr (Grid::dims == 2)
    return 1;
  else
    return static_cast<int>(std::clamp<std::size_t>(walkBytes / (2 * 8 * RowBytes(g)), 1, g.ny));
}

template <class Grid>
int SweepsPerWalk(const Grid& g) {
  return static_cast<int>(std::clamp<std::size_t>(walkBytes / (2 * TileRows(g) * RowBytes(g)), 1, 8));
}

// Rows y to end - 1 of plane z in order, eight at a time (six to eight
// updates in flight cover the latency of one on the x87 unit), the plane's
// last rows in fewer.
template <class Rule, class Grid>
void RelaxRowsInOrder(Grid& g, int z, int y, int end) {
  for (; y + 8 <= end; y += 8) RelaxSkewedRows<Rule, Grid, 8>(g, z, y);
  if (y + 4 <= end) RelaxSkewedRows<Rule, Grid, 4>(g, z, y), y += 4;
  if (y + 2 <= end) RelaxSkewedRows<Rule, Grid, 2>(g, z, y), y += 2;
  if (y < end) RelaxSkewedRows<Rule, Grid, 1>(g, z, y);
}

// The lexicographic walk: at step s of tile y0, sweep t of the group relaxes
// rows y0 - 8 t to y0 + tile - 1 - 8 t of plane s - t, in order (on a 256^3
// grid of doubles, a sweep on its own waits for memory a sixth of its time).
// Sweep t of a row reads the rows before it and the plane before in sweep t,
// and the rows after it and the plane after in sweep t - 1: when it runs,
// sweep t - 1 has relaxed the plane after a moment ago and this plane a step
// before, eight rows further each, and sweep t + 1 relaxes neither before the
// next step.  So every cell reads what the plain sweeps would give it, and
// the rows go in groups of eight from the plane's first as they do.
template <class Rule, class Grid>
void Lexicographic(Grid& g, std::uint64_t sweeps) {
  const int tile = std::max(8, TileRows(g) / 8 * 8), perWalk = SweepsPerWalk(g);
  for (std::uint64_t sweep = 0; sweep < sweeps; sweep += perWalk) {
    const int phases = static_cast<int>(std::min<std::uint64_t>(perWalk, sweeps - sweep));
    for (int y0 = 0; y0 < g.ny + 8 * (phases - 1); y0 += tile)
      for (int s = 0; s < g.nz + phases - 1; ++s)
        for (int t = std::max(0, s - g.nz + 1); t < std::min(phases, s + 1); ++t)
          if (const int begin = std::max(0, y0 - 8 * t), end = std::min(g.ny, y0 + tile - 8 * t); begin < end)
            RelaxRowsInOrder<Rule>(g, s - t, begin, end);
  }
}

// Rows of the whole grid in order, r = z ny + y.  A cell of one colour reads
// only cells of the other, which lie in rows r - 1, r + 1 and, in 3D, r - ny
// and r + ny: so the second colour of row r may be relaxed as soon as the
// first colour is done in row r + lag, and the first colour of the next
// sweep as soon as the second is done in row r + lag.
template <class Grid>
int ColourLag(const Grid& g) {
  return Grid::dims == 3 ? g.ny : 1;
}

template <class Rule, class Grid>
void RelaxColour(Grid& g, std::int64_t r, int colour) {
  const int z = static_cast<int>(r / g.ny), y = static_cast<int>(r % g.ny);
  Stencil<Grid>(g, z, y).template updateColour<Rule>((y + z + colour) & 1, g.nx);
}

// The red-black walk: phase t of a group, the colour t & 1 of its sweep
// t / 2, trails phase t - 1.  At step s of tile y0, phase t relaxes rows
// y0 - t to y0 + tile - 1 - t of plane s - t, skewed a row and a plane
// behind phase t - 1 (in 2D, one plane and tiles of one row: row y0 - t).
// Phase t of a row then follows phase t - 1 of all four rows beside it and
// the two planes' rows, and precedes phase t + 1 of them, in this tile or in
// the tiles before and after, as the plain sweeps order them; so every cell
// reads what the plain sweeps would give it.
//
// Walks rows `begin` to `end` with `phases` phases, relaxing row q in phase t
// where `take(t, q)`.  Every cell then reads what the plain sweeps would give
// it, as long as the rows the phases read beyond the range hold the phase
// before's values.
template <class Rule, class Grid, class Take>
void RelaxPhases(Grid& g, int phases, std::int64_t begin, std::int64_t end, Take take) {
  const int ny = g.ny, tile = TileRows(g);
  const int zBegin = static_cast<int>(begin / ny), zEnd = static_cast<int>((end - 1) / ny + 1);
  for (int y0 = 0; y0 < ny + phases - 1; y0 += tile)
    for (int s = zBegin; s < zEnd + phases - 1; ++s)
      for (int t = std::max(0, s - zEnd + 1); t < std::min(phases, s - zBegin + 1); ++t)
        for (int y = std::max(y0 - t, 0); y < std::min(y0 + tile - t, ny); ++y)
          if (const std::int64_t q = std::int64_t{s - t} * ny + y; q >= begin && q < end && take(t, q))
            RelaxColour<Rule>(g, q, t & 1);
}

template <class Rule, class Grid>
void RedBlack(Grid& g, std::uint64_t sweeps) {
  const std::int64_t rows = static_cast<std::int64_t>(g.ny) * g.nz;
  const int perWalk = SweepsPerWalk(g);
  for (std::uint64_t sweep = 0; sweep < sweeps; sweep += perWalk)
    RelaxPhases<Rule>(g, 2 * static_cast<int>(std::min<std::uint64_t>(perWalk, sweeps - sweep)), 0, rows,
                      [](int, std::int64_t) { return true; });
}

// Red-black order on a team of workers, each with a block of consecutive
// rows, walked as the one-thread sweeps walk the grid.  Phase t of a row
// reads the rows within lag of it in phase t - 1, so a group of sweeps is
// done in two parts:
//   - each block without the rows within (t + 1) lag of its inner ends in
//     phase t (a trapezoid), which neither read nor write a row of another
//     block, then a barrier;
//   - the rows left, within (t + 1) lag of each inner boundary in phase t,
//     walked by the worker of the block below it, then a barrier.
// Blocks of at least (2 phases + 1) lag rows keep the second part's regions
// from reading one another's rows; fewer sweeps a walk, or blocks for fewer
// workers (the others only meet the barriers), make them so.  So no row is
// read while another thread writes it, not even the cells of the other
// colour that a vector load spans, and the result is the one-thread sweeps'
// bit for bit.  Blocks go to no more workers than there are `processors`.
template <class Rule, class Grid>
void RedBlackThreaded(Grid& g, std::uint64_t sweeps, int workers, int processors = Processors()) {
  const std::int64_t rows = static_cast<std::int64_t>(g.ny) * g.nz, lag = ColourLag(g);
  const int team = static_cast<int>(std::clamp<std::int64_t>(rows / (5 * lag), 1, std::min(workers, processors)));
  int perWalk = SweepsPerWalk(g);
  while (perWalk > 1 && rows / team < (4 * perWalk + 1) * lag) --perWalk;
  RunWorkers(workers, [&](int k, Barrier& barrier) {
    const std::int64_t first = ShareStart(rows, std::min(k, team), team),
                       last = ShareStart(rows, std::min(k + 1, team), team);
    const auto inTrapezoid = [&](int t, std::int64_t q) {
      return (first == 0 || q >= first + (t + 1) * lag) && (last == rows || q < last - (t + 1) * lag);
    };
    const auto nearFirst = [&](int t, std::int64_t q) {
      return q >= first - (t + 1) * lag && q < first + (t + 1) * lag;
    };
    for (std::uint64_t sweep = 0; sweep < sweeps; sweep += perWalk) {
      const int phases = 2 * static_cast<int>(std::min<std::uint64_t>(perWalk, sweeps - sweep));
      RelaxPhases<Rule>(g, phases, first, last, inTrapezoid);
      if (!barrier.arriveAndWait()) return;
      if (first > 0 && first < rows) RelaxPhases<Rule>(g, phases, first - phases * lag, first + phases * lag, nearFirst);
      if (!barrier.arriveAndWait()) return;
    }
  });
}

}  // namespace vorn
