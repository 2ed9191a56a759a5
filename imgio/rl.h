// Range lists: the grey values a user picks on a command line, such as
// "0", "3-5,9", "-2", "1000-" or "-".
#pragma once

#include <cstdint>
#include <vector>

// One item of a list: every value from low to high, both included.
struct ValueRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
};

// The items of the list `text`, in the order written, empty items left out.
//
// A list is items separated by commas, any of them empty; an item is "a",
// "a-b" (b >= a), "a-" (a ... max), "-b" (0 ... b) or "-" (everything), with
// decimal numbers not above max.  Nothing else may stand in the text, not
// even a blank.  Any fault ends the tool with "bad range list.".
std::vector<ValueRange> ReadRangeList(const char* text, std::uint32_t max);

// Sets flags[v] to 1 for every value v in the list `text` and to 0 for every
// other v in 0 ... max; `flags` holds max + 1 entries.  Fails as
// ReadRangeList does.
void RangeList(const char* text, std::uint32_t max, std::uint8_t* flags);
