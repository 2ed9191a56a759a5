// The slice listing on arbitrary names and options.  The input is lines: the
// first picks the form of the option, the others are slice names.  Every name
// becomes a valid slice in a fresh directory; the listing must return exactly
// the names it should, in the documented order, checked pair by pair.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "csi.h"
#include "error.h"
#include "scratch.h"
#include "output_file.h"

namespace {

const std::string& Scratch() { return ScratchDirectory("slices"); }

// The one slice every name is a hard link to: a valid 1 x 1 image.
const std::string& Slice() {
  static std::string path = [] {
    std::string slice = Scratch() + "/slice";
    const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 4, 0,            // header, 4 entries
                                  0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,          // width 1
                                  1, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,          // height 1
                                  17, 1, 4, 0, 1, 0, 0, 0, 62, 0, 0, 0,        // strip at 62
                                  23, 1, 4, 0, 1, 0, 0, 0, 1, 0, 0, 0,         // of 1 byte
                                  0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::ofstream(slice, std::ios::binary).write(reinterpret_cast<const char*>(tiff), sizeof tiff);
    return slice;
  }();
  return path;
}

// The number the listing sorts by: from the first digit, '+' or '-', read
// as "%lf" reads it (which strtod does not quite: "-0x" with no hex digit
// after it is no number to scanf, but -0 to strtod).
std::optional<double> Key(const std::string& name) {
  std::size_t at = name.find_first_of("0123456789+-");
  double value;
  if (at == std::string::npos || std::sscanf(name.c_str() + at, "%lf", &value) != 1) return std::nullopt;
  return value;
}

// Whether `a` may stand before `b` in a numeric listing, ascending.
bool InNumericOrder(const std::string& a, const std::string& b) {
  auto ka = Key(a), kb = Key(b);
  if (!ka) return kb || a <= b;
  if (!kb) return false;
  // NaNs beyond the infinities of their sign.
  auto rank = [](double v) { return std::isnan(v) ? (std::signbit(v) ? -2.0 : 2.0) : std::isinf(v) ? std::copysign(1.0, v) : 0.0; };
  if (rank(*ka) != rank(*kb)) return rank(*ka) < rank(*kb);
  return std::isnan(*ka) || *ka <= *kb;
}

bool Plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool HasBlank(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] == '\n') lines.emplace_back();
    else lines.back().push_back(static_cast<char>(data[i]));
  const std::string form = lines[0];
  std::vector<std::string> names;
  std::set<std::string> unique;
  for (std::size_t i = 1; i < lines.size() && names.size() < 64; ++i)
    if (Plain(lines[i]) && unique.insert(lines[i]).second) names.push_back(lines[i]);
  if (names.empty()) return 0;

  const std::string directory = Scratch() + "/d";
  if (::mkdir(directory.c_str(), 0700) != 0) std::abort();
  for (const auto& name : names)
    if (::link(Slice().c_str(), (directory + "/" + name).c_str()) != 0) std::abort();

  // The option and the names the listing must give, in a first guess at their order.
  std::string option;
  std::vector<std::string> expected;
  const bool listed = form == "file" || form == "inline";
  if (listed) {
    if (std::any_of(names.begin(), names.end(), HasBlank) || (form == "inline" && names[0][0] == '-')) names.clear();
    expected = names;
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : form == "file" ? "\n" : " ") + name;
    if (form == "file") {
      option = Scratch() + "/names";
      std::ofstream(option) << joined << "\n";
    } else {
      option = "-" + joined;
    }
  } else {
    static const char* kOrders[] = {"-", "--r", "--n", "--nr", "--rn"};
    option = kOrders[std::hash<std::string>()(form) % 5];
    for (const auto& name : names)
      if (!imgio::IsTemporaryName(name)) expected.push_back(name);
  }

  if (!names.empty()) {
    try {
      int width, height, count, bps;
      auto paths = imgio::CheckSliceImages(directory, option, &width, &height, &count, &bps);
      if (expected.empty() || width != 1 || height != 1 || bps != 1 || count != static_cast<int>(expected.size()))
        std::abort();
      std::vector<std::string> got;
      for (const auto& path : paths) got.push_back(imgio::SliceFileName(path, directory));
      if (listed) {
        if (got != expected) std::abort();
      } else {
        if (!std::is_permutation(got.begin(), got.end(), expected.begin(), expected.end())) std::abort();
        for (std::size_t i = 1; i < got.size(); ++i) {
          const std::string &a = got[i - 1], &b = got[i];
          bool ordered = option == "-" ? a < b : option == "--r" ? b < a : option == "--n" ? InNumericOrder(a, b)
                                                                                          : InNumericOrder(b, a);
          if (!ordered) std::abort();
        }
      }
    } catch (const imgio::Failure&) {
      if (!expected.empty()) std::abort();  // only a directory of leftovers alone may be refused
    }
  }
  for (const auto& name : unique) ::unlink((directory + "/" + name).c_str());
  ::rmdir(directory.c_str());
  return 0;
}
