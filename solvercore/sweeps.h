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
// what is exact in double off the x87 unit.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <immintrin.h>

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

// ---- The float grids' update in double. ----
//
// A float grid stores X rounded to float (to nearest, ties to even), X the
// update as the x87 unit evaluates it.  Let V be the exact value of the
// update, (1 - w) old + w R (the exact sum of the neighbours), and
//   M = |(1 - w) old| + w R (the sum of the neighbours' magnitudes).
// Each rounding in X is at most 2^-64 times a partial result, and every
// partial result, scaled by the factors still to multiply it (w R for the
// sum, R for s w), is at most M: so the eight roundings of a 3D update (five
// additions, two products, the last addition; a 2D one has five, w R being
// exact) leave |X - V| <= 8 2^-64 M.  The same holds for any evaluation of
// V in double with at most eight roundings, with 2^-53: w R is exact in
// double (w = 5/4, R a float) and so is (1 - w) old.  So with Y such an
// evaluation, |X - Y| <= (8 2^-64 + 8 2^-53) M, and taking
//   e = 2^-49 M
// (M itself evaluated in double, within 9 2^-53 of its value) the roundings
// of Y - e and Y + e to double still leave X between them, with room.
// Rounding to float is monotonic, so when both round to the same float, X
// rounds to that float too.  Signs of zero: if M = 0 every input is a zero
// and Y and X take the same sign by the same rules; if M > 0, X can be an
// exact zero only as +0 (-0 needs every term -0), and the two roundings can
// agree on a zero only when X lies on that zero's side.  So comparing the
// two floats' bits (not their values, which would equate -0 and +0) makes
// the check exact.
//
// It fails when X lies within about 2^-48 |X| of a midpoint between floats:
// rarely by chance (once in some 2^23 updates), but often because X is the
// midpoint, the update being exact.  Then the terms (1 - w) old and w R n are
// multiples of a grid g, at least 2^-26 times the smallest of |old| and
// |n| G (G the largest power of two R is a multiple of; zeros are no terms),
// and so is every partial result of either evaluation; those stay below
// M, so with M < 2^53 g none of them is rounded: Y = X, and rounding Y is
// the answer.  Cells with R a power of two (1, 2 or 4 neighbours) land there
// about once in a few dozen updates.  What neither test settles, the x87
// unit does.
inline constexpr double kSlack = 0x1p-49;

// The largest power of two R is a multiple of: R itself when it is one.
constexpr float LargestPowerOfTwoDividing(float r) {
  float p = 1;
  while (static_cast<long long>(r / p) != r / p) p /= 2;
  return p;
}
inline constexpr float kReciprocalGrid[8] = {
    1, 1, LargestPowerOfTwoDividing(kReciprocal<float>[2]), LargestPowerOfTwoDividing(kReciprocal<float>[3]),
    LargestPowerOfTwoDividing(kReciprocal<float>[4]), LargestPowerOfTwoDividing(kReciprocal<float>[5]),
    LargestPowerOfTwoDividing(kReciprocal<float>[6]), LargestPowerOfTwoDividing(kReciprocal<float>[7])};

// w R is exact in double for every float R.
constexpr bool FactorReciprocalExactInDouble() {
  for (float r : kReciprocal<float>)
    if (static_cast<double>(KernelRule::factor) * r != KernelRule::factor * r) return false;
  return true;
}
static_assert(FactorReciprocalExactInDouble());

inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The update of four cells at a time on the AVX2 unit.
namespace avx2 {
#define VORN_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

VORN_AVX2 __m256i EvensFirst() { return _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7); }
// The first and last four floats of v, in double.
VORN_AVX2 __m256d Low(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
VORN_AVX2 __m256d High(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
// p[0], p[2], p[4] and p[6], in double.
VORN_AVX2 __m256d Evens(const float* p) { return Low(_mm256_permutevar8x32_ps(_mm256_loadu_ps(p), EvensFirst())); }
VORN_AVX2 __m256d Abs(__m256d v) {
  return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
}
// |v|, infinite for 0: the magnitude of a term, none for a zero.
VORN_AVX2 __m256d TermSize(__m256d v) {
  const __m256d size = Abs(v);
  return _mm256_blendv_pd(size, _mm256_set1_pd(HUGE_VAL), _mm256_cmp_pd(size, _mm256_setzero_pd(), _CMP_EQ_OQ));
}
// table[index[k]] for the four indices, in double.
VORN_AVX2 __m256d Lookup(const float* table, __m128i index) {
  return Low(_mm256_permutevar8x32_ps(_mm256_loadu_ps(table), _mm256_castsi128_si256(index)));
}

// Four cells: their old values, their neighbours (back and front in 3D
// only) and their indices.
struct Cells {
  __m256d old, left, right, north, south, back, front;
  __m128i index;
};

// The four updates rounded to float, with a bit set in `settled` for each
// the tests above settle; the others are for the x87 unit.
template <class Rule, int dims>
VORN_AVX2 __m128 Relax(const Cells& a, int& settled) {
  const __m256d kept = _mm256_mul_pd(Lookup(kKeep<Rule>, a.index), a.old);
  const __m256d c = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(Rule::factor)), Lookup(kReciprocal<float>, a.index));
  // The north and left neighbours last: in lexicographic order they are the
  // newest (w R n is exact, so this costs no rounding).
  __m256d others = _mm256_add_pd(a.right, a.south), size = _mm256_add_pd(Abs(a.right), Abs(a.south));
  if constexpr (dims == 3) {
    others = _mm256_add_pd(others, _mm256_add_pd(a.back, a.front));
    size = _mm256_add_pd(size, _mm256_add_pd(Abs(a.back), Abs(a.front)));
  }
  const __m256d y = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(kept, _mm256_mul_pd(c, others)), _mm256_mul_pd(c, a.north)), _mm256_mul_pd(c, a.left));
  const __m256d m =
      _mm256_add_pd(Abs(kept), _mm256_mul_pd(c, _mm256_add_pd(_mm256_add_pd(size, Abs(a.north)), Abs(a.left))));
  const __m256d e = _mm256_mul_pd(m, _mm256_set1_pd(kSlack));
  const __m128 below = _mm256_cvtpd_ps(_mm256_sub_pd(y, e)), above = _mm256_cvtpd_ps(_mm256_add_pd(y, e));
  const __m128 alike = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(below), _mm_castps_si128(above)));
  // Exact updates are common enough (a few in a hundred on a smooth field)
  // that testing for them costs less than a branch that mispredicts.
  __m256d smallest = _mm256_min_pd(_mm256_min_pd(TermSize(a.left), TermSize(a.right)),
                                   _mm256_min_pd(TermSize(a.north), TermSize(a.south)));
  if constexpr (dims == 3) smallest = _mm256_min_pd(smallest, _mm256_min_pd(TermSize(a.back), TermSize(a.front)));
  smallest = _mm256_min_pd(TermSize(a.old), _mm256_mul_pd(smallest, Lookup(kReciprocalGrid, a.index)));
  const __m256d exact = _mm256_cmp_pd(m, _mm256_mul_pd(smallest, _mm256_set1_pd(0x1p26)), _CMP_LT_OQ);
  settled = _mm_movemask_ps(alike) | _mm256_movemask_pd(exact);
  return _mm_blendv_ps(_mm256_cvtpd_ps(y), below, alike);
}
// p[lanes[k]] for the eight lanes.
VORN_AVX2 __m256 Gather(const float* p, __m256i lanes) { return _mm256_i32gather_ps(p, lanes, 4); }
#undef VORN_AVX2
}  // namespace avx2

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
      return static_cast<long double>(north[x]) + back[x] + row[x - 1] + row[x + 1] + south[x] + front[x];
    else
      return static_cast<long double>(row[x - 1]) + north[x] + row[x + 1] + south[x];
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

  // The same update for any cell x, relaxed or not (then the identity: no
  // value is ever -0 and every sum is finite, so old + (s w) 0 is old),
  // with the same roundings in fewer x87 operations.
  template <class Rule>
  void update(int x) const {
    const unsigned i = Rule::index(count[x]);
    const long double kept = Kept<Rule>(i, row[x]);
    if constexpr (Grid::dims == 3)
      row[x] = static_cast<Real>(kept + (sum(x) * Rule::factor) * kReciprocal<Real>[i]);
    else
      row[x] = static_cast<Real>(kept + kFactorReciprocal<Rule, Real>[i] * sum(x));
  }

  // Relaxes cells x0, x0 + 2, ... of the row: one colour of it.
  template <class Rule>
  void updateColour(int x0, int nx) const {
    int x = x0;
    if constexpr (kInDouble<Rule>)
      if (HasAvx2()) x = updateColourInDouble<Rule>(x0, nx);
    for (; x < nx; x += 2) update<Rule>(x);
  }

  // Whether the update in double serves this grid and rule.
  template <class Rule>
  static constexpr bool kInDouble = std::is_same_v<Real, float> && std::is_same_v<Rule, KernelRule>;

  // Four cells of a colour at a time, from eight cells of each row (the
  // other colour's only read), the halo making x + 7 <= nx readable.
  // Returns where the rest of the colour starts.
  template <class Rule>
  [[gnu::target("avx2")]] int updateColourInDouble(int x, int nx) const {
    using namespace avx2;
    for (; x + 7 <= nx; x += 8) {
      const __m256 here = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + x), EvensFirst());
      Cells cells{Low(here), Evens(row + x - 1), High(here), Evens(north + x), Evens(south + x), {}, {}, {}};
      if constexpr (Grid::dims == 3) cells.back = Evens(back + x), cells.front = Evens(front + x);
      cells.index = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(count + x))), EvensFirst()));
      int settled;
      alignas(16) float relaxed[4];
      _mm_store_ps(relaxed, Relax<Rule, Grid::dims>(cells, settled));
      for (int k = 0; k < 4; ++k)
        if (settled >> k & 1) [[likely]]
          row[x + 2 * k] = relaxed[k];
        else
          update<Rule>(x + 2 * k);
    }
    return x;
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
  if constexpr (chains == 8 && Stencil<Grid>::template kInDouble<Rule>)
    if (HasAvx2()) x = RelaxEightRowsInDouble<Rule>(rows, nx);
  for (; x < nx; ++x) {
#pragma GCC unroll 8
    for (int k = 0; k < chains; ++k) rows[k].template update<Rule>(x - k);
  }
  // The triangle after, a whole row at a time.
  for (int k = 1; k < chains; ++k)
    for (int x = std::max(nx - k, chains - 1 - k); x < nx; ++x) rows[k].template update<Rule>(x);
}

// The steps of RelaxSkewedRows with eight rows, on a float grid in double:
// row k is lane k of the AVX2 unit, and at step x updates cell x - k.  Its
// left neighbour is what the lane stored the step before, its north one
// what the lane above stored then, and its south one the right neighbour of
// the lane below, so that only the right, back and front neighbours and the
// counts come from memory: eight cells of each row at a time, transposed
// into eight steps (none of them is written before the step that reads it).
template <class Rule, class Grid>
struct EightRowsInDouble {
  const Stencil<Grid> (&rows)[8];
  __m256 left, here;  // each lane's cells x - 1 - k and x - k
  static constexpr int kAhead = 96;

  // Steps x to x + 7.
  [[gnu::target("avx2"), gnu::always_inline]] void eightSteps(int x) {
    using namespace avx2;
    __m256 right[8], back[8], front[8], index[8];
    for (int k = 0; k < 8; ++k) {
      // Too many streams for the hardware to foresee them all.
      _mm_prefetch(reinterpret_cast<const char*>(rows[k].row + x + kAhead), _MM_HINT_T0);
      if constexpr (Grid::dims == 3) {
        _mm_prefetch(reinterpret_cast<const char*>(rows[k].back + x + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(rows[k].front + x + kAhead), _MM_HINT_T0);
      }
      right[k] = _mm256_loadu_ps(rows[k].row + x - k + 1);
      index[k] = _mm256_castsi256_ps(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k].count + x - k))));
      if constexpr (Grid::dims == 3)
        back[k] = _mm256_loadu_ps(rows[k].back + x - k), front[k] = _mm256_loadu_ps(rows[k].front + x - k);
    }
    Transpose(right);
    Transpose(index);
    if constexpr (Grid::dims == 3) Transpose(back), Transpose(front);
    for (int j = 0; j < 8; ++j) step(x + j, right[j], back[j], front[j], _mm256_castps_si256(index[j]));
  }

  [[gnu::target("avx2"), gnu::always_inline]] void step(int x, __m256 right, __m256 back, __m256 front,
                                                        __m256i index) {
    using namespace avx2;
    const __m256 north = _mm256_blend_ps(_mm256_permutevar8x32_ps(left, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
                                         _mm256_broadcast_ss(rows[0].north + x), 1);
    const __m256 south = _mm256_blend_ps(_mm256_permutevar8x32_ps(right, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7)),
                                         _mm256_broadcast_ss(rows[7].south + x - 7), 0x80);
    const Cells low{Low(here),  Low(left),  Low(right), Low(north), Low(south), Low(back), Low(front),
                    _mm256_castsi256_si128(index)};
    const Cells high{High(here), High(left), High(right), High(north), High(south), High(back), High(front),
                     _mm256_extracti128_si256(index, 1)};
    int settledLow, settledHigh;
    const __m128 relaxedLow = Relax<Rule, Grid::dims>(low, settledLow);
    __m256 relaxed = _mm256_set_m128(Relax<Rule, Grid::dims>(high, settledHigh), relaxedLow);
    const int settled = settledLow | settledHigh << 4;
    alignas(32) float stored[8];
    _mm256_store_ps(stored, relaxed);
    for (int k = 0; k < 8; ++k)
      if (settled >> k & 1) rows[k].row[x - k] = stored[k];
    if (settled != 0xff) [[unlikely]] {
      for (int k = 0; k < 8; ++k)
        if (!(settled >> k & 1)) {
          rows[k].template update<Rule>(x - k);
          stored[k] = rows[k].row[x - k];
        }
      relaxed = _mm256_load_ps(stored);
    }
    left = relaxed;
    here = right;
  }

  // Transposes the 8 x 8 block r: r[j][k] becomes r[k][j].
  [[gnu::target("avx2"), gnu::always_inline]] static void Transpose(__m256 (&r)[8]) {
    __m256 t[8], u[8];
    for (int k = 0; k < 8; k += 2) t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]), t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
    for (int k = 0; k < 8; k += 4)
      for (int h = 0; h < 2; ++h) {
        u[k + 2 * h] = _mm256_shuffle_ps(t[k + h], t[k + h + 2], 0x44);
        u[k + 2 * h + 1] = _mm256_shuffle_ps(t[k + h], t[k + h + 2], 0xee);
      }
    for (int k = 0; k < 4; ++k)
      r[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20), r[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
};

// Runs the steps from 7 while eight more cells of every row are readable;
// returns where the rest of the steps start.
template <class Rule, class Grid>
[[gnu::target("avx2")]] int RelaxEightRowsInDouble(const Stencil<Grid> (&rows)[8], int nx) {
  alignas(32) float left[8], here[8];
  for (int k = 0; k < 8; ++k) left[k] = rows[k].row[6 - k], here[k] = rows[k].row[7 - k];
  EightRowsInDouble<Rule, Grid> lanes{rows, _mm256_load_ps(left), _mm256_load_ps(here)};
  int x = 7;
  for (; x + 8 <= nx; x += 8) lanes.eightSteps(x);
  return x;
}

// Eight rows at a time (six to eight updates in flight cover the latency of
// one on the x87 unit), the plane's last rows in fewer.
template <class Rule, class Grid>
void Lexicographic(Grid& g, std::uint64_t sweeps) {
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int z = 0; z < g.nz; ++z) {
      int y = 0;
      for (; y + 8 <= g.ny; y += 8) RelaxSkewedRows<Rule, Grid, 8>(g, z, y);
      if (y + 4 <= g.ny) RelaxSkewedRows<Rule, Grid, 4>(g, z, y), y += 4;
      if (y + 2 <= g.ny) RelaxSkewedRows<Rule, Grid, 2>(g, z, y), y += 2;
      if (y < g.ny) RelaxSkewedRows<Rule, Grid, 1>(g, z, y);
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
