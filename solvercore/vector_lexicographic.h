// Lexicographic sweeps on the AVX-512 unit, with the x87 unit's bits (the
// arguments of vector_updates.h).
//
// Eight rows of a plane go together, row k a cell behind row k - 1, as in
// RelaxSkewedRows: at step x, row k updates cell x - k, and the eight updates
// are the eight lanes of a vector.  A lane's left neighbour is its own
// result of the step before, its north neighbour the result of the lane
// above (row 0's comes from the row above the eight); every other input is
// in memory and final or old as the plain loop has it.  Eight steps make a
// block: the block's inputs are loaded as eight rows of eight floats and
// transposed into steps, its results transposed back and stored whole.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vector_updates_double.h"

namespace vorn {

// Eight rows of a plane, and the two rows either side of them.
template <class Real, class Count>
struct EightRows {
  Real* row;                  // row 0; row k is row + k stride
  const Real *back, *front;   // the same rows of the planes before and after (3D)
  const Count* count;         // row 0's; row k's is count + k countStride
  const Real *north, *south;  // the row before row 0 and the row after row 7
  std::ptrdiff_t stride, countStride;
};

// The step's values with the lanes that neither argument settles updated on
// the x87 unit, lane k's cell being step - k.  Its inputs are read back
// from memory, which holds the old values of the block's cells, and from
// `previous`, the step before's results: so the step's other vectors need
// not stay live for this seldom taken branch, which cost the 3D double
// sweep some 6 % when they did.  Inline: as a call, it cost the 2D double
// sweep 8 % of its speed.
template <int Dims, class Real, class Vector, class Count, class X87Update>
[[gnu::always_inline]] inline VORN_AVX512 Vector OnX87Unit(Vector value, __mmask8 certain, Vector previous,
                                                          const EightRows<Real, Count>& rows, int step,
                                                          X87Update& x87Update) {
  static_assert(sizeof(Vector) == 8 * sizeof(Real));
  Real left[8], out[8];
  std::memcpy(left, &previous, sizeof left);
  std::memcpy(out, &value, sizeof out);
  for (int k = 0; k < 8; ++k)
    if (!(certain >> k & 1)) {
      const int cell = step - k;
      const std::ptrdiff_t at = k * rows.stride + cell;
      const Real north = k == 0 ? rows.north[cell] : left[k - 1];
      const Real south = k == 7 ? rows.south[cell] : rows.row[at + rows.stride];
      const Real back = Dims == 3 ? rows.back[at] : north, front = Dims == 3 ? rows.front[at] : north;
      out[k] = x87Update(k, cell, rows.row[at], north, back, left[k], rows.row[at + 1], south, front);
    }
  std::memcpy(&value, out, sizeof out);
  return value;
}

// How far ahead of a block its rows are fetched, in bytes: some thirty rows
// stream at once, more than the processor's prefetchers follow.  Each sweep
// writes the fetches out: made a function, inlined or not, they left both
// sweeps a third slower on this machine.
inline constexpr int kPrefetchBytes = 128;

VORN_AVX512 inline void Transpose8x8(__m256 (&m)[8]) {
  __m256 pairs[8], quads[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm256_unpacklo_ps(m[i], m[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_ps(m[i], m[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    quads[i] = _mm256_shuffle_ps(pairs[i], pairs[i + 2], 0x44);
    quads[i + 1] = _mm256_shuffle_ps(pairs[i], pairs[i + 2], 0xee);
    quads[i + 2] = _mm256_shuffle_ps(pairs[i + 1], pairs[i + 3], 0x44);
    quads[i + 3] = _mm256_shuffle_ps(pairs[i + 1], pairs[i + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm256_permute2f128_ps(quads[i], quads[i + 4], 0x20);
    m[i + 4] = _mm256_permute2f128_ps(quads[i], quads[i + 4], 0x31);
  }
}

// The largest of a cell's floats and the least nonzero one less one, as
// bits compared unsigned: a negative float is the largest, with its sign;
// the least less one puts the zeros last.
struct FloatExtremes {
  __m256i largest, leastLessOne;
  VORN_AVX512 FloatExtremes() : largest(_mm256_setzero_si256()), leastLessOne(_mm256_set1_epi32(-1)) {}
  VORN_AVX512 void add(__m256 v) {
    largest = _mm256_max_epu32(largest, _mm256_castps_si256(v));
    leastLessOne = _mm256_min_epu32(leastLessOne, _mm256_sub_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(1)));
  }
};

// The eight rows' cells x - k, k = 0 .. 7, for x = step .. step + 7 of a
// row family (`base` = its row 0): [t] holds step + t.
VORN_AVX512 inline void LoadSkewed(const float* base, std::ptrdiff_t stride, int step, __m256 (&steps)[8]) {
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) steps[k] = _mm256_loadu_ps(base + k * stride + step - k);
  Transpose8x8(steps);
}

// Steps x = 7, 8, ... of the eight rows, eight at a time while every lane's
// cell lies within its row (x + 8 <= nx); returns the first step left.
// `x87Update(k, x, old, north, back, left, right, south, front)` is the x87
// update of row k's cell x from its inputs, for the lanes neither argument
// settles.
template <int Dims, class Count, class X87Update>
VORN_AVX512 int RelaxEightRowsOnVectorUnit(const LaneTables& tables, const EightRows<float, Count>& rows, int nx,
                                           X87Update x87Update) {
  int x = 7;
  if (x + 8 > nx) return x;
  const __m512d keep = _mm512_loadu_pd(tables.keep), factorReciprocal = _mm512_loadu_pd(tables.factorReciprocal);
  // By index, 22 in a float's exponent field where R is a power of two.
  const __m512i windowSpan =
      _mm512_and_si512(_mm512_loadu_si512(tables.exactScale), _mm512_set1_epi64(std::int64_t{22} << 23));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lane k's cell of step x is cell x - k of row k: k (stride - 1) + x from row 0.
  const __m256i skew = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int>(rows.stride - 1)));
  const __m512i countSkew =
      _mm512_cvtepi32_epi64(_mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int>(rows.countStride - 1))));
  // Lane k of the north neighbours of step x + t is lane k - 1 of the step
  // before, lane 0 the row above's cell x + t; lane k of the south ones is
  // lane k + 1 of the old values of step x + t + 1, lane 7 the row below's
  // cell x + t - 7.
  __m256 previous = _mm256_i32gather_ps(rows.row + x - 1, skew, 4);
  for (; x + 8 <= nx; x += 8) {
    for (int k = 0; k < 8; ++k) {
      const std::ptrdiff_t ahead = k * rows.stride + x - k + kPrefetchBytes / int{sizeof(float)};
      _mm_prefetch(reinterpret_cast<const char*>(rows.row + ahead), _MM_HINT_T0);
      if constexpr (Dims == 3) {
        _mm_prefetch(reinterpret_cast<const char*>(rows.back + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(rows.front + ahead), _MM_HINT_T0);
      }
      const std::ptrdiff_t countAhead = k * rows.countStride + x - k + kPrefetchBytes / int{sizeof(float)};
      _mm_prefetch(reinterpret_cast<const char*>(rows.count + countAhead), _MM_HINT_T0);
    }
    // [t]: the lanes' cells of step x + t.
    __m256 old[9], back[8], front[8], result[8];
    LoadSkewed(rows.row, rows.stride, x, reinterpret_cast<__m256(&)[8]>(old));
    old[8] = _mm256_i32gather_ps(rows.row + x + 8, skew, 4);
    if constexpr (Dims == 3) {
      LoadSkewed(rows.back, rows.stride, x, back);
      LoadSkewed(rows.front, rows.stride, x, front);
    }
    const __m256 northRow = _mm256_loadu_ps(rows.north + x), southRow = _mm256_loadu_ps(rows.south + x - 7);
    // Eight counts of each row: byte t of lane k is step x + t's.
    const __m512i counts = _mm512_i64gather_epi64(countSkew, rows.count + x, 1);
    __m512d oldValue = _mm512_cvtps_pd(old[0]);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      // Byte t of each lane into its low byte, which is all that vpermpd and
      // vpermq read of an index.
      const __m512i index = _mm512_permutexvar_epi8(
          _mm512_add_epi64(_mm512_set1_epi64(t), _mm512_slli_epi64(_mm512_cvtepi32_epi64(lanes), 3)), counts);
      const __m256 north = _mm256_permutex2var_ps(previous, _mm256_setr_epi32(8 + t, 0, 1, 2, 3, 4, 5, 6), northRow);
      const __m256 south = _mm256_permutex2var_ps(old[t + 1], _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8 + t), southRow);
      const __m512d rightValue = _mm512_cvtps_pd(old[t + 1]);
      FloatExtremes extremes;
      for (__m256 value : {old[t], previous, north, old[t + 1], south}) extremes.add(value);
      // The neighbours from memory first, the results of the step before last.
      __m512d sum = _mm512_add_pd(rightValue, _mm512_cvtps_pd(south));
      if constexpr (Dims == 3) {
        sum = _mm512_add_pd(sum, _mm512_add_pd(_mm512_cvtps_pd(back[t]), _mm512_cvtps_pd(front[t])));
        extremes.add(back[t]);
        extremes.add(front[t]);
      }
      sum = _mm512_add_pd(sum, _mm512_add_pd(_mm512_cvtps_pd(previous), _mm512_cvtps_pd(north)));
      const __m512d kept = _mm512_mul_pd(_mm512_permutexvar_pd(index, keep), oldValue);
      const __m512d wr = _mm512_permutexvar_pd(index, factorReciprocal);
      const __m512d y = _mm512_fmadd_pd(sum, wr, kept);
      __m256 value = _mm512_cvtpd_ps(y);

      const __m512d bound = _mm512_mul_pd(_mm512_set1_pd(0x1p-48), _mm512_fmadd_pd(sum, wr, _mm512_abs_pd(kept)));
      const __m256 low = _mm512_cvtpd_ps(_mm512_sub_pd(y, bound)), high = _mm512_cvtpd_ps(_mm512_add_pd(y, bound));
      // The exact lanes and the negative ones as in the red-black sweep
      // (vector_updates.h), on the floats' own bits.
      const __m512i leastBinade =
          _mm512_cvtepu32_epi64(_mm256_and_si256(extremes.leastLessOne, _mm256_set1_epi32(0x7f800000)));
      const __mmask8 exact = _mm512_cmplt_epu64_mask(_mm512_cvtepu32_epi64(extremes.largest),
                                                     _mm512_add_epi64(leastBinade, _mm512_permutexvar_epi64(index, windowSpan)));
      const __mmask8 certain = (_mm256_cmpeq_epi32_mask(_mm256_castps_si256(low), _mm256_castps_si256(high)) | exact) &
                               ~_mm256_movepi32_mask(extremes.largest);
      if (certain != 0xff) [[unlikely]]
        value = OnX87Unit<Dims>(value, certain, previous, rows, x + t, x87Update);
      previous = result[t] = value;
      oldValue = rightValue;
    }
    Transpose8x8(result);
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(rows.row + k * rows.stride + x - k, result[k]);
  }
  return x;
}

// ---- Double grids. ----
//
// The update as the red-black sweeps of double grids evaluate it
// (UpdateDoubles, vector_updates_double.h), with the neighbours from memory
// added first and the results of the step before last.

VORN_AVX512 inline void Transpose8x8(__m512d (&m)[8]) {
  __m512d pairs[8], quads[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm512_unpacklo_pd(m[i], m[i + 1]);
    pairs[i + 1] = _mm512_unpackhi_pd(m[i], m[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    quads[i] = _mm512_shuffle_f64x2(pairs[i], pairs[i + 2], 0x88);
    quads[i + 1] = _mm512_shuffle_f64x2(pairs[i], pairs[i + 2], 0xdd);
    quads[i + 2] = _mm512_shuffle_f64x2(pairs[i + 1], pairs[i + 3], 0x88);
    quads[i + 3] = _mm512_shuffle_f64x2(pairs[i + 1], pairs[i + 3], 0xdd);
  }
  // quads[0]: columns 0 and 4 of rows 0 to 3, quads[1]: 2 and 6, quads[2]:
  // 1 and 5, quads[3]: 3 and 7; quads[4 ..] the same of rows 4 to 7.
  const int column[4] = {0, 2, 1, 3};
  for (int i = 0; i < 4; ++i) {
    m[column[i]] = _mm512_shuffle_f64x2(quads[i], quads[i + 4], 0x88);
    m[column[i] + 4] = _mm512_shuffle_f64x2(quads[i], quads[i + 4], 0xdd);
  }
}

VORN_AVX512 inline void LoadSkewed(const double* base, std::ptrdiff_t stride, int step, __m512d (&steps)[8]) {
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) steps[k] = _mm512_loadu_pd(base + k * stride + step - k);
  Transpose8x8(steps);
}

// As the float sweep above, on double grids.
template <int Dims, class Count, class X87Update>
VORN_AVX512 int RelaxEightRowsOnVectorUnit(const LaneTables& tables, const EightRows<double, Count>& rows, int nx,
                                           X87Update x87Update) {
  int x = 7;
  if (x + 8 > nx) return x;
  const __m512d keep = _mm512_set1_pd(tables.relaxedKeep), factorReciprocal = _mm512_loadu_pd(tables.factorReciprocal),
                factorReciprocalError = _mm512_loadu_pd(tables.factorReciprocalError);
  const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i skew = _mm512_mullo_epi64(lanes, _mm512_set1_epi64(rows.stride - 1));
  const __m512i countSkew = _mm512_mullo_epi64(lanes, _mm512_set1_epi64(rows.countStride - 1));
  __m512d previous = _mm512_i64gather_pd(skew, rows.row + x - 1, 8);
  for (; x + 8 <= nx; x += 8) {
    for (int k = 0; k < 8; ++k) {
      const std::ptrdiff_t ahead = k * rows.stride + x - k + kPrefetchBytes / int{sizeof(double)};
      _mm_prefetch(reinterpret_cast<const char*>(rows.row + ahead), _MM_HINT_T0);
      if constexpr (Dims == 3) {
        _mm_prefetch(reinterpret_cast<const char*>(rows.back + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(rows.front + ahead), _MM_HINT_T0);
      }
      const std::ptrdiff_t countAhead = k * rows.countStride + x - k + kPrefetchBytes / int{sizeof(double)};
      _mm_prefetch(reinterpret_cast<const char*>(rows.count + countAhead), _MM_HINT_T0);
    }
    __m512d old[9], back[8], front[8], results[8];
    LoadSkewed(rows.row, rows.stride, x, reinterpret_cast<__m512d(&)[8]>(old));
    old[8] = _mm512_i64gather_pd(skew, rows.row + x + 8, 8);
    if constexpr (Dims == 3) {
      LoadSkewed(rows.back, rows.stride, x, back);
      LoadSkewed(rows.front, rows.stride, x, front);
    }
    const __m512d northRow = _mm512_loadu_pd(rows.north + x), southRow = _mm512_loadu_pd(rows.south + x - 7);
    const __m512i counts = _mm512_i64gather_epi64(countSkew, rows.count + x, 1);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      const __m512i index =
          _mm512_permutexvar_epi8(_mm512_add_epi64(_mm512_set1_epi64(t), _mm512_slli_epi64(lanes, 3)), counts);
      const __m512d north = _mm512_permutex2var_pd(previous, _mm512_setr_epi64(8 + t, 0, 1, 2, 3, 4, 5, 6), northRow);
      const __m512d south = _mm512_permutex2var_pd(old[t + 1], _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 8 + t), southRow);
      const __m512d wr = _mm512_permutexvar_pd(index, factorReciprocal);
      const __m512d wrLow = _mm512_permutexvar_pd(index, factorReciprocalError);
      // The neighbours from memory first, the results of the step before last.
      DoubleUpdates u;
      if constexpr (Dims == 3) {
        const __m512d n[6] = {old[t + 1], south, back[t], front[t], previous, north};
        u = UpdateDoubles<Dims * 2, true>(old[t], n, keep, wr, wrLow);
      } else {
        const __m512d n[4] = {old[t + 1], south, previous, north};
        u = UpdateDoubles<Dims * 2, true>(old[t], n, keep, wr, wrLow);
      }
      // Cells not relaxed keep their value, which the next step reads (the
      // relaxed lanes blended into old: the mask's complement would lie in
      // the chain from step to step, at a few percent).
      const __mmask8 relaxed = _mm512_test_epi64_mask(_mm512_castpd_si512(wr), _mm512_castpd_si512(wr));
      __m512d value = _mm512_mask_mov_pd(old[t], relaxed, u.value);
      if (!_ktestz_mask8_u8(u.uncertain, u.uncertain)) [[unlikely]]
        value = OnX87Unit<Dims>(value, _knot_mask8(u.uncertain), previous, rows, x + t, x87Update);
      results[t] = previous = value;
    }
    Transpose8x8(results);
    for (int k = 0; k < 8; ++k) _mm512_storeu_pd(rows.row + k * rows.stride + x - k, results[k]);
  }
  return x;
}

}  // namespace vorn
