// Numbers from the command line.
#pragma once

#include <climits>
#include <cstdlib>

namespace imgio {

// Reads an integer as the C library's atoi does: leading blanks and a sign
// allowed, reading stops at the first non-digit, text without digits gives 0.
// Values beyond the range of int saturate instead of wrapping.
inline int ParseInt(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

}  // namespace imgio
