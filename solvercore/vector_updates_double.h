// Updates of double grids eight cells at a time on the AVX-512 unit, with
// the bits of the x87 unit's update.
//
// The stored result is RN(X): X the update evaluated with a 64-bit
// significand in the twin's order, RN the rounding to double.  A double
// evaluation is too coarse to tell RN(X) (X itself is only within some
// 2^-61 of the exact update), so the vector unit evaluates the update as a
// sum of two doubles, Y = y_hi + y_lo, accurate to far more bits than X.
// The lanes it takes hold old and the neighbours n_k all in [0, 2) (the
// potentials between the electrodes at 0 and 1, and their overshoots); the
// others, some negative next to the electrode at 0, take the x87 update.
//
// The evaluation.  Let S = sum of the n_k (m = 4 or 6 of them, S < 2 m),
// w R the product of the factor and the reciprocal, V = (1 - w) old + w R S
// exactly.
//   The sum starts from C = 32: acc = C + n_1 + ... + n_m lies in [32, 44),
//   above every n_k, so each addition's rounding error e_k is exactly
//   (acc - s) + n_k (Dekker's fast two-sum), at most 2^-48 in size.
//   H = acc - C is exact (acc within a factor two of C; H is 0 or at least
//   2^-47, so that no product below underflows), and
//   S = H + sum of the e_k; E, their sum in double, is within
//   (m - 1) m 2^-101 < 2^-96 of it.
//   w R = wr + wr_lo exactly (wr = RN(w R) from the tables; w R needs 55
//   bits).  An FMA gives p + pe = H wr exactly, and low = pe +
//   (E wr + H wr_lo), with E wr_lo left out, is within 2^-95.8 + 2^-106 M
//   of w R S - p (E wr is below 2^-44.8).  The order is the one that waits
//   least for E, the last sum to be ready, and for p, in the chain of a
//   lexicographic sweep's steps.
//   kept = (1 - w) old is exact (old/4 or old/2; its rounding when old is
//   below 2^-1020 is at most 2^-1075).  Where y_hi = RN(p + kept) is not
//   negative, p is at least |kept| and the fast two-sum is exact again:
//   y_lo = ((p - y_hi) + kept) + low, which rounds by 2^-97.6 + 2^-106 M.
//   Where y_hi is negative the lane takes the x87 update.
//   So |Y - V| <= 2^-94.4 + 2^-104 M, with M = |kept| + w R S.
//
// A bound.  Every partial sum of the neighbours is at most S, as they are
// not negative.  X in 3D: five roundings of the sum, s w and (s w) R, each
// within 2^-64 of its value, and the final addition: |X - V| <= 8.01 2^-64 M
// (2D: three sums, w R exact in 64 bits, (w R) s and the addition: 5.01).
// The lane computes M_c = p - kept, at least (M - 2^-44.7) (1 - 2^-51), and
// B = c M_c + 2^-94 with c = 9 2^-64 (2D: 6 2^-64), which exceeds |X - Y|
// with room for its own rounding and for the rounding of y_lo - B and
// y_lo + B (2^-53 of y_lo and B).  So RN(y_hi + (y_lo - B)) and
// RN(y_hi + (y_lo + B)) enclose RN(X), and where they have the same bits it
// is RN(X).  The 2^-94 counts only where M is below some 2^-30.  The lane's
// value is RN(y_hi + y_lo), which lies between the two, rounding being
// monotone: where they agree it is theirs.
//
// Exactness.  The bound leaves the cells whose update lies within some
// 2^-60 of a midpoint between doubles, and these are mostly exact ties:
// with one, two or four neighbours R is a power of two, and -old/4 + 5 S/16
// lands on a midpoint for one cell in 32.  Let every nonzero value among old
// and the n_k lie in [2^-6, 2): all are multiples of 2^-58, and w R, for
// w = 5/4 or 3/2, a multiple of 2^-4.  On the x87 unit, with at most four
// neighbours not 0 (insulating cells hold 0), every partial sum is a
// multiple of 2^-58 below 8, s w one of 2^-60 below 12, and the final
// addition one of 2^-62 below 4: 64 bits hold each, nothing rounds, X = V.
// In the lane the e_k and the partial sums of E are multiples of 2^-58
// below 2^-45, low and y_lo multiples of 2^-62 below 2^-43: 53 bits hold
// them all, nothing rounds either, Y = V, and RN(y_hi + y_lo) is the result.
// Such lanes take B = 0, so that both ends are that result.
// Within that window and with any reciprocal, the x87 unit's partial sums
// (below 12) and s w (a multiple of 2^-60 below 15) are exact too: only
// (s w) R and the final addition round, X is within 2.01 2^-64 M of V, and
// c is 2.25 2^-64 there, which leaves a quarter as many cells unsettled.
//
// What neither settles (about one cell in two hundred) takes the x87
// update.  Cells that are not relaxed keep their value: the lanes leave them
// alone.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "vector_updates.h"

namespace vorn {

// Of sixteen doubles in two vectors, the eight in even places and the eight
// in odd ones, in the lane order that unpacking gives: lane j holds pair
// kPairOfLane[j] of the sixteen (pair p being doubles 2 p and 2 p + 1).
// Unpacking stays within 128-bit lanes, which is cheaper than a permutation
// across them (a group on data in L1 took 29 cycles instead of 32); the
// updates go lane by lane, so the vectors of a group need only share the
// order.
inline constexpr int kPairOfLane[8] = {0, 4, 1, 5, 2, 6, 3, 7};
VORN_AVX512 inline __m512d Evens(__m512d low, __m512d high) { return _mm512_unpacklo_pd(low, high); }
VORN_AVX512 inline __m512d Odds(__m512d low, __m512d high) { return _mm512_unpackhi_pd(low, high); }

// The eight doubles at p, p + 2, ..., p + 14, in the lanes' order above.
VORN_AVX512 inline __m512d Evens(const double* p) { return Evens(_mm512_loadu_pd(p), _mm512_loadu_pd(p + 8)); }

// Sixteen doubles to p from their evens and odds in that order: whole
// stores, which this processor takes faster than masked ones.
VORN_AVX512 inline void StoreInterleaved(double* p, __m512d evens, __m512d odds) {
  _mm512_storeu_pd(p, _mm512_unpacklo_pd(evens, odds));
  _mm512_storeu_pd(p + 8, _mm512_unpackhi_pd(evens, odds));
}

// Whether old and the neighbours lie in [0, 2), clear of the sign and of
// the exponent bit of 2 and above, and in the exactness window: every
// nonzero value at least 2^-6 (less one, a zero is the largest value there
// is).
struct LaneRange {
  __mmask8 inRange, window;
};

template <int m>
VORN_AVX512 inline LaneRange TestRange(__m512d old, const __m512d (&n)[m]) {
  const __m512i one = _mm512_set1_epi64(1);
  __m512i bits = _mm512_castpd_si512(old), leastLessOne = _mm512_sub_epi64(bits, one);
  for (int k = 0; k < m; k += 2)  // bits | n[k] | n[k + 1]
    bits = _mm512_ternarylogic_epi64(bits, _mm512_castpd_si512(n[k]), _mm512_castpd_si512(n[k + 1]), 0xfe);
  for (const __m512d& v : n)
    leastLessOne = _mm512_min_epu64(leastLessOne, _mm512_sub_epi64(_mm512_castpd_si512(v), one));
  return {_mm512_testn_epi64_mask(bits, _mm512_set1_epi64(static_cast<long long>(0xc000000000000000ull))),
          _mm512_cmpge_epu64_mask(leastLessOne, _mm512_set1_epi64(std::bit_cast<std::int64_t>(0x1p-6) - 1))};
}

// Y = y_hi + y_lo from the sum acc - 32 + error, and p.
struct UpdateParts {
  __m512d p, kept, yHigh, yLow;
};

VORN_AVX512 inline UpdateParts EvaluateUpdate(__m512d acc, __m512d error, __m512d old, __m512d keep, __m512d wr,
                                              __m512d wrLow) {
  const __m512d high = _mm512_sub_pd(acc, _mm512_set1_pd(32));
  const __m512d kept = _mm512_mul_pd(keep, old);
  const __m512d p = _mm512_mul_pd(high, wr);
  const __m512d low =
      _mm512_add_pd(_mm512_fmsub_pd(high, wr, p), _mm512_fmadd_pd(error, wr, _mm512_mul_pd(high, wrLow)));
  const __m512d yHigh = _mm512_add_pd(p, kept);
  return {p, kept, yHigh, _mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(p, yHigh), kept), low)};
}

// Eight updates of double cells by the arguments above, from `old`, the
// neighbours in the order they are added, 1 - w, and the lanes' w R in a
// high and a low part.  R is a power of two exactly where the low part is 0:
// w R of the other reciprocals needs 54 or 55 bits (MakeLaneTables checks
// it).  `value` is RN(y_hi + y_lo); `below`, RN(y_hi + (y_lo - B)), is the
// same in the settled lanes, ready later but at no further cost.
// `settled`: the relaxed lanes, in range, whose value is the x87 update's;
// `uncertain`: the other relaxed lanes.  Both stay in mask registers: GCC
// moves a mask it converts to an integer through a general register and
// back, which cost this loop a few percent.
struct DoubleUpdates {
  __m512d value, below;
  __mmask8 settled, uncertain;
};

// The sum first: its chain is the longest.  The processor holds only so
// many instructions waiting, so what is written after the sum fills its
// gaps rather than delays its start: in a red-black sweep, whose groups are
// independent, the range tests and then the update; in a lexicographic one,
// `stepsChained`, where each step waits for the update of the step before,
// the update first (either order costs the other sweep 2-3 %).
template <int m, bool stepsChained = false>
VORN_AVX512 inline DoubleUpdates UpdateDoubles(__m512d old, const __m512d (&n)[m], __m512d keep, __m512d wr,
                                               __m512d wrLow) {
  const __m512d offset = _mm512_set1_pd(32);
  __m512d acc = _mm512_add_pd(offset, n[0]);
  __m512d error = _mm512_add_pd(_mm512_sub_pd(offset, acc), n[0]);
  for (int k = 1; k < m; ++k) {
    const __m512d sum = _mm512_add_pd(acc, n[k]);
    error = _mm512_add_pd(error, _mm512_add_pd(_mm512_sub_pd(acc, sum), n[k]));
    acc = sum;
  }
  LaneRange range;
  UpdateParts y;
  if constexpr (stepsChained) {
    y = EvaluateUpdate(acc, error, old, keep, wr, wrLow);
    range = TestRange(old, n);
  } else {
    range = TestRange(old, n);
    y = EvaluateUpdate(acc, error, old, keep, wr, wrLow);
  }
  const auto [inRange, window] = range;
  const auto [p, kept, yHigh, yLow] = y;

  const __m512d scale =
      _mm512_mask_blend_pd(window, _mm512_set1_pd(m == 6 ? 9 * 0x1p-64 : 6 * 0x1p-64), _mm512_set1_pd(9 * 0x1p-66));
  const __mmask8 exact = window & _mm512_testn_epi64_mask(_mm512_castpd_si512(wrLow), _mm512_castpd_si512(wrLow));
  const __m512d bound =
      _mm512_maskz_fmadd_pd(static_cast<__mmask8>(~exact), _mm512_sub_pd(p, kept), scale, _mm512_set1_pd(0x1p-94));
  const __m512d below = _mm512_add_pd(yHigh, _mm512_sub_pd(yLow, bound));
  const __m512d above = _mm512_add_pd(yHigh, _mm512_add_pd(yLow, bound));
  const __mmask8 relaxed = _mm512_test_epi64_mask(_mm512_castpd_si512(wr), _mm512_castpd_si512(wr));
  const __mmask8 taken = relaxed & inRange & ~_mm512_movepi64_mask(_mm512_castpd_si512(yHigh));
  const __mmask8 settled =
      taken & _mm512_cmpeq_epi64_mask(_mm512_castpd_si512(below), _mm512_castpd_si512(above));
  return {_mm512_add_pd(yHigh, yLow), below, settled, _kandn_mask8(settled, relaxed)};
}

// One colour of a row of a double grid: cells x, x + 2, ... while the
// doubles from x - 1 to x + 15 lie within the row and its halo.  Returns the
// first cell left for the scalar update.  `fallback(x)` is the x87 update of
// cell x; every input of a cell is of the other colour, so it reads the same
// values whenever it runs.  The other colour's cells are stored back as
// read: no other thread reads the row meanwhile.
template <int Dims, class Count, class Fallback>
VORN_AVX512 int UpdateColourOnVectorUnit(const LaneTables& tables, const Count* count, double* row, const double* north,
                                         const double* south, const double* back, const double* front, int x, int nx,
                                         Fallback fallback) {
  const __m512d keep = _mm512_set1_pd(tables.relaxedKeep), factorReciprocal = _mm512_loadu_pd(tables.factorReciprocal),
                factorReciprocalError = _mm512_loadu_pd(tables.factorReciprocalError);

  // Each group's doubles of the row begin on the last cell of the group
  // before: loaded after that group's store, they would wait for it.
  __m512d head = x + 15 <= nx ? _mm512_loadu_pd(row + x - 1) : _mm512_setzero_pd();
  // The uncertain lanes of up to 64 groups, updated after them: a branch on
  // each group's would wait for the whole update, and where mispredicted
  // (where taken) discard the groups begun after it.
  alignas(64) std::uint8_t uncertain[64];
  while (x + 15 <= nx) {
    _mm512_store_si512(uncertain, _mm512_setzero_si512());
    const int start = x;
    int groups = 0;
    for (; groups < 64 && x + 15 <= nx; ++groups, x += 16) {
      const __m512d tail = _mm512_loadu_pd(row + x + 7);
      const __m512d next =
          x + 31 <= nx ? _mm512_loadu_pd(row + x + 15) : _mm512_maskz_loadu_pd(0x01, row + x + 15);
      const __m512d left = Evens(head, tail), old = Odds(head, tail);
      // A cell's right neighbour is the left one of the next pair's cell,
      // the last pair's the first double of the next group.
      const __m512d right = _mm512_permutex2var_pd(left, _mm512_setr_epi64(2, 3, 4, 5, 6, 7, 1, 8), next);
      head = next;
      // Counts of the cells: the low byte of each 16-bit pair, which is all
      // that vpermpd reads, the pairs in the lanes' order; the fifteen bytes
      // of cells x to x + 14, and the sixteenth where the row has it (masked
      // loads are slow here).
      const __m128i counts = x + 16 <= nx ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(count + x))
                                          : _mm_maskz_loadu_epi8(0x7fff, count + x);
      const __m512i index = _mm512_cvtepu16_epi64(
          _mm_shuffle_epi8(counts, _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15)));
      const __m512d wr = _mm512_permutexvar_pd(index, factorReciprocal);
      const __m512d wrLow = _mm512_permutexvar_pd(index, factorReciprocalError);
      DoubleUpdates u;
      if constexpr (Dims == 3) {
        const __m512d n[6] = {Evens(north + x), Evens(back + x), left, right, Evens(south + x), Evens(front + x)};
        u = UpdateDoubles(old, n, keep, wr, wrLow);
      } else {
        const __m512d n[4] = {left, Evens(north + x), right, Evens(south + x)};
        u = UpdateDoubles(old, n, keep, wr, wrLow);
      }
      // The uncertain lanes keep their old value until then.
      StoreInterleaved(row + x, _mm512_mask_mov_pd(old, u.settled, u.below), right);
      _store_mask8(reinterpret_cast<__mmask8*>(uncertain + groups), u.uncertain);
    }
    for (int word = 0; word < groups; word += 8) {
      std::uint64_t lanes;
      std::memcpy(&lanes, uncertain + word, sizeof lanes);
      for (; lanes != 0; lanes &= lanes - 1) {
        const int bit = std::countr_zero(lanes);
        fallback(start + 16 * (word + bit / 8) + 2 * kPairOfLane[bit % 8]);
      }
    }
  }
  return x;
}

}  // namespace vorn
