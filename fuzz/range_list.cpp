// Range lists against a second reading of their grammar, written here from
// the definition rather than from the parser: items split at commas, each
// item matched whole against its five forms.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "rl.h"

namespace {

// A decimal number of one or more digits, any length, leading zeros allowed;
// none when the text is not that or the value exceeds max.
std::optional<std::uint32_t> Decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), std::uint64_t{max} + 1);
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The flags the list selects, or none when it is not a list.
std::optional<std::vector<std::uint8_t>> Reference(std::string_view text, std::uint32_t max) {
  std::vector<std::uint8_t> flags(std::uint64_t{max} + 1, 0);
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      std::uint32_t low, high;
      if (dash == std::string_view::npos) {
        auto a = Decimal(item, max);
        if (!a) return std::nullopt;
        low = high = *a;
      } else {
        std::string_view left = item.substr(0, dash), right = item.substr(dash + 1);
        auto a = left.empty() ? std::optional<std::uint32_t>(0) : Decimal(left, max);
        auto b = right.empty() ? std::optional<std::uint32_t>(max) : Decimal(right, max);
        if (!a || !b || *b < *a) return std::nullopt;
        low = *a;
        high = *b;
      }
      std::fill(flags.begin() + low, flags.begin() + high + 1, 1);
    }
    if (comma == std::string_view::npos) return flags;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// The first two bytes choose the largest value (small ones mostly, for speed,
// and the 65535 quorl uses), the rest is the text up to a zero byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t max = data[0] == 0xFF ? 65535 : data[0] * 4u + data[1] % 4;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text.resize(std::strlen(text.c_str()));
  auto expected = Reference(text, max);
  std::vector<std::uint8_t> flags(std::uint64_t{max} + 1, 2);
  try {
    RangeList(text.c_str(), max, flags.data());
  } catch (const imgio::Failure&) {
    if (expected) std::abort();  // a list refused
    return 0;
  }
  if (!expected || flags != *expected) std::abort();  // a non-list accepted, or other values picked
  return 0;
}
