// What every solver does with the relaxed field: quantise it into samples of
// the old field's depth, count and sum the changes, sum the electrode
// currents, and print the result line.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace vorn {

// Every result is defined to the last bit through x87 extended precision: a
// platform whose long double is narrower would drift, so it must not build.
static_assert(std::numeric_limits<long double>::digits == 64, "the solvers need a long double with a 64-bit significand");

// The field encoding: potential v is stored as 0 below 0, C above 1, else
// floor(v * C + 0.5), formed with a 64-bit significand (halves go up).
inline std::uint16_t FieldSample(double v, unsigned C) {
  if (v < 0) return 0;
  if (v > 1) return static_cast<std::uint16_t>(C);
  return static_cast<std::uint16_t>(static_cast<long double>(v) * C + 0.5L);
}

// Sample s of a field with largest sample C stands for s / C.
inline double FieldValue(std::uint16_t s, unsigned C) { return static_cast<long double>(s) / C; }

struct FieldTally {
  std::uint64_t changed = 0;  // samples that differ from the old field
  double sum = 0;             // of the changes, in sample units
  double sumOfSquares = 0;    // formed in floating point: a 16-bit change squared overflows 32 bits
  double current0 = 0;        // through the electrode at potential 0
  double current1 = 0;        // through the electrode at potential 1

  // Stores q in place of the old sample, counting the change.
  void store(std::uint16_t& sample, std::uint16_t q) {
    int d = q - sample;
    if (d == 0) return;
    sample = q;
    ++changed;
    sum += d;
    sumOfSquares += static_cast<double>(d) * d;
  }
  static void add(double& total, long double term) { total = static_cast<double>(total + term); }

  // Takes back cell x of a row of nx from a driver-and-kernel solver: a
  // relaxed cell's sample and its unit link to an electrode (from column 0
  // into the electrode at 0, from the electrode at 1 into the last column,
  // with the unclamped potential; a single column feeds current0 only), or
  // sample 0 for a cell that was not relaxed.
  void put(std::uint16_t& sample, int x, int nx, bool relaxed, double value, unsigned C) {
    if (!relaxed) {
      sample = 0;
      return;
    }
    store(sample, FieldSample(value, C));
    if (x == 0)
      add(current0, value);
    else if (x == nx - 1)
      add(current1, 1.0L - value);
  }

  // Prints "%le\t%le\t%lu" with both currents relative to `reference` (the
  // current of a fully conducting sample of the same size) and the change
  // count; when samples changed, then "\t%le\t" with the mean change and the
  // population standard deviation ("0" when rounding makes the variance
  // negative); then a newline.
  void print(long double reference) const;
};

// Reads a sweep count as "%lu" does (leading blanks, digits, anything after
// them ignored), but refuses a leading minus sign and counts above `largest`,
// which "%lu" would wrap into a huge count.  Empty when there is no count.
std::optional<std::uint64_t> ParseSweepCount(const char* text, std::uint64_t largest);

}  // namespace vorn
