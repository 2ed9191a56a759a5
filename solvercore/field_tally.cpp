/*
 * Formats the tally's result line from its running sums, and parses sweep counts with the bound
 * checked before each digit is added.
 */
#include "field_tally.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace vorn {

void FieldTally::print(long double reference) const {
  std::printf("%le\t%le\t%lu", static_cast<double>(current0 / reference), static_cast<double>(current1 / reference),
              static_cast<unsigned long>(changed));
  if (changed > 0) {
    long double mean = sum / static_cast<long double>(changed);
    // Mean square less squared mean: changes of 1 and 3 give 10 / 2 - 4 = 1.
    long double variance = sumOfSquares / static_cast<long double>(changed) - mean * mean;
    std::printf("\t%le\t", static_cast<double>(mean));
    if (variance >= 0)
      std::printf("%le", static_cast<double>(std::sqrt(variance)));
    else
      std::printf("0");
  }
  std::printf("\n");
}

std::optional<std::uint64_t> ParseSweepCount(const char* text, std::uint64_t largest) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
  std::uint64_t count = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    unsigned digit = *text - '0';
    // Tested before multiplying, so count never wraps; with largest 4294967295, 429496729 may take
    // a 5 but not a 6. Needs largest to be at least 9, or the subtraction could wrap.
    if (count > (largest - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

}  // namespace vorn
