#include "csi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "error.h"
#include "input_file.h"
#include "output_file.h"
#include "rif.h"

namespace imgio {
namespace {

[[noreturn]] void Fail(const std::string& subject, const char* message) {
  Error(subject + " : " + message + ".");
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return words;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    words.push_back(text.substr(start, i - start));
  }
}

// Every entry but ".", ".." and the temporary files of writers killed
// mid-write, whatever it is: a stray file is reported by the reader rather
// than skipped silently.
std::vector<std::string> DirectoryNames(const std::string& path) {
  int fd = OpenPath(path, O_RDONLY | O_DIRECTORY);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fd < 0 ? nullptr : ::fdopendir(fd), ::closedir);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    Fail(path, "directory not open");
  }
  std::vector<std::string> names;
  // readdir ends a failed listing as it ends a complete one, save for errno.
  for (errno = 0; const dirent* entry = ::readdir(dir.get()); errno = 0)
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
        !IsTemporaryName(entry->d_name))
      names.emplace_back(entry->d_name);
  if (errno != 0) Fail(path, "directory not read");
  if (names.empty()) Fail(path, "no image file name");
  return names;
}

// A line may hold at most 1021 characters before its newline; the last line
// may lack the newline.  Blank lines are skipped, words after the first ignored.
std::vector<std::string> NameFileNames(const std::string& file) {
  int fd = OpenPath(file, O_RDONLY);
  std::unique_ptr<FILE, int (*)(FILE*)> in(fd < 0 ? nullptr : ::fdopen(fd, "r"), std::fclose);
  if (!in) {
    if (fd >= 0) ::close(fd);
    Fail(file, "name file not open");
  }
  std::vector<std::string> names;
  std::string line;
  for (int c = std::getc(in.get());; c = std::getc(in.get())) {
    if (c != '\n' && c != EOF) {
      if (line.size() == 1021) Fail(file, "too long line");
      line.push_back(static_cast<char>(c));
      continue;
    }
    auto words = Words(line);
    if (!words.empty()) names.push_back(words.front());
    line.clear();
    if (c == EOF) break;
  }
  // A read error (or a directory given as the name file) also ends in EOF;
  // taken for the end of the file, it would silently drop slices.
  if (std::ferror(in.get())) Fail(file, "name file not read");
  if (names.empty()) Fail(file, "no image file name");
  return names;
}

// The number starting at the first digit, "+" or "-" of the name, read as
// "%lf" reads it; none when there is no such character or no number there.
std::optional<double> NumericKey(const std::string& name) {
  std::size_t at = name.find_first_of("0123456789+-");
  double key;
  if (at == std::string::npos || std::sscanf(name.c_str() + at, "%lf", &key) != 1) return std::nullopt;
  return key;
}

enum class Order { kListed, kName, kNameReversed, kNumber, kNumberReversed };

void Sort(std::vector<std::string>& names, Order order) {
  if (order == Order::kName || order == Order::kNameReversed) {
    std::stable_sort(names.begin(), names.end(), [order](const std::string& a, const std::string& b) {
      return order == Order::kName ? a < b : b < a;
    });
    return;
  }
  struct Keyed {
    std::optional<double> key;
    std::string name;
  };
  std::vector<Keyed> keyed;
  for (auto& name : names) keyed.push_back({NumericKey(name), std::move(name)});
  // Names without a number come first, by name; then by number.  "%lf" also
  // reads "-nan" and "+nan": weak_order puts them beyond the infinities of
  // their sign, where a plain < would call them equal to every number and
  // leave the numbers around them unsorted.
  auto ascending = [](const Keyed& a, const Keyed& b) {
    if (a.key && b.key) return std::is_lt(std::weak_order(*a.key, *b.key));
    if (a.key || b.key) return b.key.has_value();
    return a.name < b.name;
  };
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    return order == Order::kNumber ? ascending(a, b) : ascending(b, a);
  });
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].name);
}

// The names `option` selects, in the order found, and the order to sort
// them into.
std::vector<std::string> ListedNames(const std::string& path, const std::string& option, Order& order) {
  std::vector<std::string> names;
  order = Order::kListed;
  if (option.empty() || option[0] != '-') {
    names = NameFileNames(option);
  } else if (option == "-" || option[1] == '-') {
    if (option == "-") order = Order::kName;
    else if (option == "--n") order = Order::kNumber;
    else if (option == "--r") order = Order::kNameReversed;
    else if (option.compare(0, 4, "--nr") == 0 || option.compare(0, 4, "--rn") == 0) order = Order::kNumberReversed;
    else Fail(option.substr(1), "unknown sorting option");
    names = DirectoryNames(path);
  } else {
    names = Words(option.substr(1));
    if (names.empty()) Fail(option.substr(1), "no image file name");
  }
  return names;
}

// The digits of a run less its leading zeros.
std::string_view Significant(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// -1, 0 or 1 as `a` sorts before, with or after `b`: runs of digits by
// their value, anything else byte by byte.
int CompareNaturally(std::string_view a, std::string_view b) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i, endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      std::string_view x = Significant(a.substr(i, endA - i)), y = Significant(b.substr(j, endB - j));
      // Without leading zeros, the longer run is the larger number.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      i = endA;
      j = endB;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  return (i < a.size()) - (j < b.size());
}

}  // namespace

std::optional<DirectoryEntry> EntryOf(std::string path, bool followLinks) {
  for (int links = 0; links < 40; ++links) {
    std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string name = path.substr(slash + 1);
    int fd = OpenPath(directory, O_PATH | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    struct stat info, file;
    char target[PATH_MAX];
    ssize_t length = -1;
    if (::fstat(fd, &info) == 0 && followLinks && ::fstatat(fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(file.st_mode))
      length = ::readlinkat(fd, name.c_str(), target, sizeof target);
    ::close(fd);
    if (length < 0) return DirectoryEntry{info.st_dev, info.st_ino, name};
    path.assign(target, static_cast<std::size_t>(length));
    if (path.empty() || path[0] != '/') path = directory + path;
  }
  return std::nullopt;
}

std::string OutputStackDirectory(const std::string& directory) {
  // "" + "/0.tif" would be a slice in the root directory.
  if (directory.empty()) Error(" : file not stored.");
  return directory;
}

void SliceSchedule::check() const {
  // The last step at which each entry is read.
  std::map<DirectoryEntry, std::size_t> lastRead;
  for (std::size_t i = 0; i < steps_.size(); ++i)
    if (steps_[i].read)
      if (auto entry = EntryOf(steps_[i].path, true)) lastRead[*entry] = i;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].read) continue;
    // The writer replaces the entry itself, even a symbolic link.
    auto entry = EntryOf(steps_[i].path, false);
    auto read = entry ? lastRead.find(*entry) : lastRead.end();
    if (read != lastRead.end() && read->second > i) Error(steps_[i].path + " : would replace a slice not yet read.");
  }
}

bool NaturalLess(std::string_view a, std::string_view b) {
  int c = CompareNaturally(a, b);
  return c != 0 ? c < 0 : a < b;
}

std::vector<std::string> ListSlices(const std::string& path, const std::string& option) {
  Order order;
  std::vector<std::string> names = ListedNames(path, option, order);
  if (order != Order::kListed) Sort(names, order);
  for (auto& name : names) name = path + "/" + name;
  return names;
}

std::vector<std::string> CheckSliceImages(const std::string& path, const std::string& option, int* width,
                                          int* height, int* count, int* bps) {
  Order order;
  std::vector<std::string> names = ListedNames(path, option, order);

  // Headers are read in the order the names were found, before sorting.
  int maxWidth = 0, maxHeight = 0, maxBps = 0;
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) {
    paths.push_back(path + "/" + name);
    int w, h, b;
    ReadImageFile(paths.back(), &w, &h, &b, nullptr);
    maxWidth = std::max(maxWidth, w);
    maxHeight = std::max(maxHeight, h);
    maxBps = std::max(maxBps, b);
  }
  if (order != Order::kListed) {
    Sort(names, order);
    for (std::size_t i = 0; i < names.size(); ++i) paths[i] = path + "/" + names[i];
  }

  if (width) *width = maxWidth;
  if (height) *height = maxHeight;
  if (count) *count = static_cast<int>(paths.size());
  if (bps) *bps = maxBps;
  return paths;
}

std::string SliceFileName(const std::string& slicePath, const std::string& directory) {
  return slicePath.substr(directory.size() + 1);
}

std::string NumberedSliceName(const std::string& directory, int z, int count) {
  int digits = static_cast<int>(std::to_string(count > 1 ? count - 1 : 0).size());
  char number[32];
  std::snprintf(number, sizeof number, "%0*d", digits, z);
  return directory + "/" + number + ".tif";
}

bool IsNumberedSliceName(std::string_view name) {
  const std::size_t digits = name.find_first_not_of("0123456789");
  return digits > 0 && digits != std::string_view::npos && name.substr(digits) == ".tif";
}

}  // namespace imgio
