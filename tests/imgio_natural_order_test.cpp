// Natural order of slice names: runs of digits by value, the rest byte by
// byte, ties by bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "csi.h"

namespace {

struct Case {
  const char* before;
  const char* after;
};

// Each pair in order: `before` sorts strictly before `after`.
constexpr Case kCases[] = {
    {"s2", "s10"},              // numbers by value, not by their first digit
    {"s9.tif", "s10.tif"},
    {"slice_2_b", "slice_10_a"},
    {"s10", "s10a"},            // a prefix first
    {"s01", "s1"},              // equal values: by bytes ('0' < '1')
    {"s1", "s001x"},            // ...but a differing rest decides before that
    {"a2b3", "a2b10"},          // every run of digits counts
    {"a10b1", "a10b02"},
    {"B", "a"},                 // text by bytes: upper case first
    {"1", "a"},                 // a digit against a letter: by bytes
    {"x0", "x00"},              // zeros: equal values, the shorter bytes first
    {"x99999999999999999999", "x100000000000000000000"},  // beyond 64 bits
    {"\x7f", "\xc3\xa9"},       // bytes compare unsigned
};

TEST(NaturalOrder, PairsSortAsListed) {
  for (const Case& c : kCases) {
    EXPECT_TRUE(imgio::NaturalLess(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(imgio::NaturalLess(c.after, c.before)) << c.after << " < " << c.before;
  }
}

TEST(NaturalOrder, IsIrreflexive) {
  for (const Case& c : kCases) EXPECT_FALSE(imgio::NaturalLess(c.before, c.before));
}

TEST(NaturalOrder, SortsAStack) {
  std::vector<std::string> names = {"s10.tif", "s2.tif", "s1.tif", "s20.tif", "s3.tif", "s02.tif"};
  std::sort(names.begin(), names.end(), imgio::NaturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"s1.tif", "s02.tif", "s2.tif", "s3.tif", "s10.tif", "s20.tif"}));
}

}  // namespace
