// Updates of float grids eight cells at a time on the AVX-512 unit, with the
// bits of the x87 unit's update: the red-black sweeps, and what every vector
// sweep shares.
//
// The stored result is RN(X): X the update evaluated with a 64-bit
// significand in the twin's order, RN the rounding to float.  The vector unit
// evaluates the same update in double, in an order of its choosing, as Y.
// Two arguments give RN(X) from Y:
//
// A bound.  Let the cell's neighbours be n_i, none negative (a lane with a
// negative value among old and them takes the x87 update), S their sum, the
// kept part k = (1 - w) old (exact in double and with 64 bits), R the
// reciprocal of index i - 1, and M = |k| + w R S.  V is the update in exact
// arithmetic.  Every partial sum of the n_i is at most S, so times w R at
// most M.
//   X: in 3D five roundings of the sum, then s w and (s w) R, each within
//      2^-64 of its value, give (s w) R within 7.1 2^-64 M of w R S (in 2D
//      three sums, w R and (w R) s: 5.1 2^-64 M); the final addition adds
//      2^-64 1.01 M.  So |X - V| <= 8.2 2^-64 M.
//   Y: five or three double roundings of the sum, w R rounded to double and
//      one fused multiply-add: |Y - V| <= 7.1 2^-53 M.
// So |X - Y| <= 7.2 2^-53 M.  B = 2^-48 M as computed (or 2^-48 (Y - 2 k),
// which is that but for one more rounding where k <= 0) is at least
// 31 2^-53 M, and Y - B and Y + B lose at most 2^-53 (1.01 M + B) to their
// own rounding: they enclose X.  Where they round to the same float, X
// rounds to it too, rounding being monotone.  Floats are compared by their
// bits, so that a -0 and a +0 either side of zero settle nothing.
//
// Exactness.  The bound leaves the cells whose update lies within about
// 2^-24 of a midpoint between floats, and these are mostly exact ties: with
// one, two or four neighbours R is a power of two, and -old/4 + 5 s/8 lands
// on a midpoint for one cell in eight.  Let every nonzero value among old and
// the n_i have a float exponent at least e_lo (at least 1, the subnormals'
// scale), and the largest at most e_max, with e_max - e_lo <= 21.  All are
// multiples of 2^(e_lo - 150) below 2^(e_max - 126): every partial sum, in
// any order, needs at most 21 + 27 bits, s w and then (s w) R three more, and
// the kept part added one more, 52 in all.  So with R a power of two nothing
// rounds, neither on the x87 unit nor in double: X = V = Y, and RN(Y) is the
// result.
//
// What neither settles (some cells in a million) is left to the x87 update.
#pragma once

// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which its uninitialised-use warnings, run after inlining, take for a read
// in whatever includes this (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>

// The vector paths are compiled for AVX-512 and taken only where the
// processor has it; elsewhere the x87 paths run as before.
#define VORN_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx512vbmi")))

namespace vorn {

inline bool ProcessorHasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
}

// Whether the fast sweeps use the vector unit; the tests turn it off to run
// the x87 paths on the same machine.
inline bool vectorSweeps = ProcessorHasAvx512();

// The constants of an update by count, for vpermpd, which reads the low
// three bits of each lane: the entry for raw count c stands at c & 7, so
// that the all-in-one solvers' -1 (index 0) reads entry 7.  `exactScale`
// is all ones where R is a power of two.  w R, exact with 64 bits, is
// factorReciprocal + factorReciprocalError.  `relaxedKeep` is 1 - w, for the
// double sweeps, which leave the cells not relaxed alone whatever their
// lanes compute.
struct LaneTables {
  double keep[8], factorReciprocal[8], factorReciprocalError[8];
  std::int64_t exactScale[8];
  double relaxedKeep;
};

template <class Rule, class Count, class Real>
constexpr LaneTables MakeLaneTables(const Real* reciprocalOfIndex) {
  LaneTables t{};
  t.relaxedKeep = static_cast<double>(1 - Rule::factor);
  for (int raw = -1; raw < 8; ++raw) {
    const unsigned i = Rule::index(static_cast<Count>(raw));
    if (i >= 8) continue;
    const bool relaxed = i >= 2;
    t.keep[raw & 7] = relaxed ? static_cast<double>(1 - Rule::factor) : 1;
    const long double factorReciprocal = Rule::factor * reciprocalOfIndex[i];
    t.factorReciprocal[raw & 7] = static_cast<double>(factorReciprocal);
    t.factorReciprocalError[raw & 7] = static_cast<double>(factorReciprocal - t.factorReciprocal[raw & 7]);
    t.exactScale[raw & 7] = relaxed && ((i - 1) & (i - 2)) == 0 ? -1 : 0;
    // The double sweeps tell a power-of-two R by w R's low part; a table
    // where that fails does not compile.
    if (sizeof(Real) == sizeof(double) && relaxed &&
        (t.factorReciprocalError[raw & 7] == 0) != (t.exactScale[raw & 7] != 0))
      throw "w R is exact in double where R is not a power of two";
  }
  return t;
}

// Sixteen floats, and those in the low (even) or high (odd) halves of its
// 64-bit lanes as doubles, without the processor's conversions, which on
// this kind of machine queue on its one shuffle unit.  A nonnegative float's
// bits moved to bits 29 to 60 read as a double 2^-896 times its value,
// subnormal floats included, with the float's exponent field as the
// double's (the sweep scales its tables by 2^896 to match).  A negative
// float's sign spreads over bits 60 to 63 instead: such a lane is left to the
// x87 update.
VORN_AVX512 inline __m512i Load16(const float* p) { return _mm512_loadu_si512(p); }
// The even floats go to the high halves by a byte shuffle rather than a
// shift: shifts and unsigned minima all queue on one of the two vector
// ports, shuffles on the other (+3 % in 3D).
VORN_AVX512 inline __m512i EvenScaled(__m512i v) {
  const __m512i toHighHalves = _mm512_set4_epi32(0x0b0a0908, -1, 0x03020100, -1);
  return _mm512_srai_epi64(_mm512_shuffle_epi8(v, toHighHalves), 3);
}
VORN_AVX512 inline __m512i OddScaled(__m512i v) {
  return _mm512_and_si512(_mm512_srai_epi64(v, 3), _mm512_set1_epi64(-1LL << 29));
}

// One colour of a row of a float grid: cells x, x + 2, ... while the floats
// from x - 1 to x + 15 lie within the row and its halo; a group also reads
// x + 16, which it leaves unused, at worst the next row's first halo cell (a
// halo row follows every row).  Returns the first cell left for the scalar
// update.  `fallback(x)` is the x87 update of cell x, for the cells neither
// argument settles; every input of a cell is of the other colour, so it
// reads the same values whenever it runs.
template <int Dims, class Count, class Fallback>
VORN_AVX512 int UpdateColourOnVectorUnit(const LaneTables& tables, const Count* count, float* row, const float* north,
                                         const float* south, const float* back, const float* front, int x, int nx,
                                         Fallback fallback) {
  // The tables times 2^896: their products with the scaled values are the
  // tables' with the values themselves, exactly.
  const __m512d unscale = _mm512_set1_pd(0x1p896);
  const __m512d keep = _mm512_mul_pd(_mm512_loadu_pd(tables.keep), unscale),
                factorReciprocal = _mm512_mul_pd(_mm512_loadu_pd(tables.factorReciprocal), unscale);
  // By index, 22 in the exponent field where R is a power of two, else 0.
  const __m512i windowSpan =
      _mm512_and_si512(_mm512_loadu_si512(tables.exactScale), _mm512_set1_epi64(std::int64_t{22} << 52));
  // Each group's sixteen floats of the row begin on the last cell of the
  // group before: loaded after that group's store, they would wait for it.
  __m512i middle = x + 15 <= nx ? Load16(row + x - 1) : _mm512_setzero_si512();
  for (; x + 15 <= nx; x += 16) {
    const __m512i neighbours[6] = {middle,
                                   Load16(row + x + 1),
                                   Load16(north + x),
                                   Load16(south + x),
                                   Dims == 3 ? Load16(back + x) : middle,
                                   Dims == 3 ? Load16(front + x) : middle};
    // Summed scaled, from -0 (which adds nothing), as they are read: the sum
    // is 2^-896 times the values' sum bit for bit, as scaling by 2^-896
    // commutes with every rounding while a partial sum is normal, and one
    // below the normal range is exact either way (a multiple of 2^-1045
    // below 2^-1022, or of 2^-149 below 2^-126).
    __m512d scaledSum = _mm512_set1_pd(-0.0);
    const __m512i oldScaled = OddScaled(middle), one = _mm512_set1_epi64(1);
    __m512i leastLessOne = _mm512_sub_epi64(oldScaled, one);
    for (int i = 0; i < 2 * Dims; ++i) {
      const __m512i scaled = EvenScaled(neighbours[i]);
      scaledSum = _mm512_add_pd(scaledSum, _mm512_castsi512_pd(scaled));
      leastLessOne = _mm512_min_epu64(leastLessOne, _mm512_sub_epi64(scaled, one));
    }
    // A negative value, scaled, is below -2^768 and makes the sum negative
    // too: such a lane has the sign bit of the sum or of old, and so of the
    // larger of their bits.  In the others the sum is at least every
    // neighbour, so that larger one stands for the largest value in the
    // window test, and the sum gives the bound's M.
    const __m512i largest = _mm512_max_epu64(_mm512_castpd_si512(scaledSum), oldScaled);
    const __mmask8 negative = _mm512_movepi64_mask(largest);
    // Counts of even cells: the low byte of each 16-bit pair.
    const __m512i index = _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(count + x)));
    const __m512d kept = _mm512_mul_pd(_mm512_permutexvar_pd(index, keep), _mm512_castsi512_pd(oldScaled));
    if (x + 31 <= nx) middle = Load16(row + x + 15);

    const __m512d wr = _mm512_permutexvar_pd(index, factorReciprocal);
    const __m512d y = _mm512_fmadd_pd(scaledSum, wr, kept);
    // Exact: R a power of two and the nonzero values within 21 binades, as
    // bits: the largest below the least's binade times 2^22 (below the
    // binade itself where R is not a power of two, which no lane with a
    // nonzero value passes; a lane of zeros is exact anyway).  The least less
    // one puts the zeros last and reads a subnormal's binade as 0, and the
    // sum may stand above the largest: each only narrows the window.
    const __m512i leastBinade = _mm512_and_si512(leastLessOne, _mm512_set1_epi64(0x7ff0000000000000));
    const __mmask8 exact =
        _mm512_cmplt_epu64_mask(largest, _mm512_add_epi64(leastBinade, _mm512_permutexvar_epi64(index, windowSpan)));
    // The exact lanes take no bound: both ends are then RN(Y), their result.
    // The others take 2^-48 (Y - 2 k), an instruction fewer than 2^-48 M
    // (+1.5 %): the relaxed cells have k <= 0; the cells not relaxed, k = Y
    // = old, take -2^-48 old, and both ends still round to old.
    const __m512d bound = _mm512_maskz_fmadd_pd(static_cast<__mmask8>(~exact), kept, _mm512_set1_pd(-0x1p-47),
                                                _mm512_mul_pd(y, _mm512_set1_pd(0x1p-48)));
    const __m256 value = _mm512_cvtpd_ps(_mm512_sub_pd(y, bound)), high = _mm512_cvtpd_ps(_mm512_add_pd(y, bound));
    const __mmask8 certain = _mm256_cmpeq_epi32_mask(_mm256_castps_si256(value), _mm256_castps_si256(high)) & ~negative;
    // Back to every other float of the row, beside the other colour's as
    // read (no other thread reads the row meanwhile), by one permutation
    // (+2 % against a widening and a blend), the settled cells only: a
    // store masked by pairs, which takes the lanes' mask as it is.
    const __m512 pairs = _mm512_permutex2var_ps(
        _mm512_loadu_ps(row + x), _mm512_setr_epi32(16, 1, 17, 3, 18, 5, 19, 7, 20, 9, 21, 11, 22, 13, 23, 15),
        _mm512_castps256_ps512(value));
    _mm512_mask_storeu_epi64(row + x, certain, _mm512_castps_si512(pairs));
    if (certain != 0xff) [[unlikely]]
      for (unsigned uncertain = ~certain & 0xffu; uncertain; uncertain &= uncertain - 1)
        fallback(x + 2 * __builtin_ctz(uncertain));
  }
  return x;
}

}  // namespace vorn
