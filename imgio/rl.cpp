/*
 * Parses a list in one left-to-right pass, with the number reader advancing the caller's cursor,
 * then paints the ranges into a flag array. Overlapping items stay separate in the list and merge
 * only in the flags.
 */
#include "rl.h"

#include <algorithm>

#include "error.h"

namespace {

[[noreturn]] void Fail() { imgio::Error("bad range list."); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsItem(char c) { return c == ',' || c == '\0'; }

// Reads one or more digits at `p`.  The value is checked after every digit,
// so it never grows far enough past max to wrap.
std::uint32_t Number(const char*& p, std::uint32_t max) {
  if (!IsDigit(*p)) Fail();
  std::uint64_t value = 0;
  do {
    value = value * 10 + (*p++ - '0');
    if (value > max) Fail();
  } while (IsDigit(*p));
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<ValueRange> ReadRangeList(const char* text, std::uint32_t max) {
  std::vector<ValueRange> ranges;
  for (const char* p = text; *p != '\0';) {
    if (*p == ',') {
      ++p;
      continue;
    }
    std::uint32_t low = 0, high = max;
    // With max 255, "7" gives 7..7, "7-" gives 7..255 and "-7" gives 0..7.
    if (*p != '-') low = high = Number(p, max);
    if (*p == '-') {
      ++p;
      high = EndsItem(*p) ? max : Number(p, max);
    }
    // Stops "3x", "1-2-3" and "5-3"; a comma is left for the loop to skip.
    if (!EndsItem(*p) || high < low) Fail();
    ranges.push_back({low, high});
  }
  return ranges;
}

void RangeList(const char* text, std::uint32_t max, std::uint8_t* flags) {
  std::vector<ValueRange> ranges = ReadRangeList(text, max);
  // Widening before the + 1 keeps a max of 4294967295 from wrapping to 0.
  std::fill(flags, flags + std::uint64_t{max} + 1, 0);
  for (const ValueRange& range : ranges) std::fill(flags + range.low, flags + std::uint64_t{range.high} + 1, 1);
}
