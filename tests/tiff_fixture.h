// Small TIFF files built field by field, for tests of the reader that need a
// file with one precise fault, and a helper that reads such a file in-process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "error.h"
#include "rif.h"

namespace tiff_fixture {

using Bytes = std::vector<std::uint8_t>;

enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4 };

// A single-directory TIFF: header, strip data, out-of-line values, and the
// directory last.  Entries stay in the order they were set, so a test can
// write them unsorted or twice.
class Tiff {
 public:
  explicit Tiff(char order = 'I') : order_(order) {}

  // A numeric entry: SHORT in the first two bytes of its field, LONG in four,
  // BYTE in the first one.  Replaces the first entry with this tag, if any.
  Tiff& set(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return put({tag, type, count, field(type, value), Kind::kData}, true);
  }
  // The same, kept after any entry with this tag instead of replacing it.
  Tiff& add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return put({tag, type, count, field(type, value), Kind::kData}, false);
  }
  // A value given as raw bytes: in the field when up to 4 bytes, else stored
  // out of line with its offset in the field.
  Tiff& data(std::uint16_t tag, std::uint16_t type, std::uint32_t count, Bytes bytes) {
    return put({tag, type, count, std::move(bytes), Kind::kData}, true);
  }
  // ASCII text with its terminating zero, count = length + 1.
  Tiff& text(std::uint16_t tag, const std::string& text) {
    auto count = static_cast<std::uint32_t>(text.size() + 1);
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return data(tag, kAscii, count, std::move(bytes));
  }
  // Strip data, with StripOffsets and StripByteCounts of `type` pointing at it.
  Tiff& strips(std::vector<Bytes> strips, std::uint16_t type = kLong) { return chunks(273, 279, std::move(strips), type); }
  // Tile data, with TileOffsets and TileByteCounts pointing at it.
  Tiff& tiles(std::vector<Bytes> tiles, std::uint16_t type = kLong) { return chunks(324, 325, std::move(tiles), type); }
  Tiff& erase(std::uint16_t tag) {
    std::erase_if(entries_, [tag](const Entry& e) { return e.tag == tag; });
    return *this;
  }
  // The header's directory offset, in place of the real one.
  Tiff& directoryAt(std::uint32_t offset) {
    directory_ = offset;
    return *this;
  }

  Bytes bytes() const {
    Bytes file = {std::uint8_t(order_), std::uint8_t(order_)};
    append(file, number(42, 2));
    append(file, Bytes(4));  // directory offset, filled in below
    std::vector<std::uint32_t> offsets, counts;
    for (const auto& strip : strips_) {
      offsets.push_back(static_cast<std::uint32_t>(file.size()));
      counts.push_back(static_cast<std::uint32_t>(strip.size()));
      appendEven(file, strip);
    }
    Bytes directory = number(static_cast<std::uint32_t>(entries_.size()), 2);
    std::vector<Bytes> values;
    for (const auto& e : entries_) {
      Bytes value = e.kind == Kind::kData ? e.value : numbers(e.kind == Kind::kOffsets ? offsets : counts, e.type);
      append(directory, number(e.tag, 2));
      append(directory, number(e.type, 2));
      append(directory, number(e.count, 4));
      if (value.size() > 4) {
        append(directory, number(static_cast<std::uint32_t>(file.size()), 4));
        appendEven(file, value);
      } else {
        value.resize(4);
        append(directory, value);
      }
    }
    append(directory, Bytes(4));  // no next directory
    Bytes at = number(directory_.value_or(static_cast<std::uint32_t>(file.size())), 4);
    std::copy(at.begin(), at.end(), file.begin() + 4);
    append(file, directory);
    return file;
  }

  // A number of `size` bytes in the file's byte order.
  Bytes number(std::uint32_t value, int size) const {
    Bytes bytes(size);
    for (int i = 0; i < size; ++i) bytes[order_ == 'M' ? size - 1 - i : i] = std::uint8_t(value >> (8 * i));
    return bytes;
  }
  Bytes field(std::uint16_t type, std::uint32_t value) const {
    return type == kShort ? number(value, 2) : type == kByte ? Bytes{std::uint8_t(value)} : number(value, 4);
  }
  Bytes numbers(const std::vector<std::uint32_t>& values, std::uint16_t type) const {
    Bytes bytes;
    for (auto v : values) append(bytes, number(v, type == kShort ? 2 : 4));
    return bytes;
  }

 private:
  enum class Kind { kData, kOffsets, kCounts };
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;
    Kind kind;
  };

  Tiff& chunks(std::uint16_t offsetsTag, std::uint16_t countsTag, std::vector<Bytes> chunks, std::uint16_t type) {
    strips_ = std::move(chunks);
    auto n = static_cast<std::uint32_t>(strips_.size());
    put({offsetsTag, type, n, {}, Kind::kOffsets}, true);
    return put({countsTag, type, n, {}, Kind::kCounts}, true);
  }
  Tiff& put(Entry entry, bool replace) {
    for (auto& e : entries_)
      if (replace && e.tag == entry.tag) {
        e = std::move(entry);
        return *this;
      }
    entries_.push_back(std::move(entry));
    return *this;
  }
  static void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }
  static void appendEven(Bytes& to, const Bytes& bytes) {
    append(to, bytes);
    if (to.size() % 2) to.push_back(0);
  }

  char order_;
  std::vector<Entry> entries_;
  std::vector<Bytes> strips_;
  std::optional<std::uint32_t> directory_;
};

// An uncompressed image in strips of `rowsPerStrip` rows, given as the bytes
// of each strip; the tags a grey-scale reader needs, in ascending order.
inline Tiff Gray(std::uint32_t width, std::uint32_t height, std::uint32_t bps, std::vector<Bytes> strips,
                 char order = 'I') {
  auto rowsPerStrip = static_cast<std::uint32_t>((height + strips.size() - 1) / strips.size());
  Tiff tiff(order);
  tiff.set(256, kShort, 1, width)
      .set(257, kShort, 1, height)
      .set(258, kShort, 1, bps)
      .set(259, kShort, 1, 1)
      .set(262, kShort, 1, 1)
      .strips(std::move(strips))
      .set(277, kShort, 1, 1)
      .set(278, kLong, 1, rowsPerStrip);
  return tiff;
}

// A file and what reading it whole must give: the samples and warnings, or
// the failure (messages and warnings without the path in front).
struct Case {
  std::string name;
  Bytes file;
  std::vector<std::uint16_t> samples;
  std::string failure;
  std::vector<std::string> warnings;
};

// What one ReadImageFile call gave: the samples or the failure (without the
// path in front), and the warnings it wrote (each without the path in front).
struct Outcome {
  int width = 0, height = 0, bps = 0;
  std::vector<std::uint16_t> samples;
  std::string failure;
  std::vector<std::string> warnings;
};

// One file per test program: CTest runs the programs side by side.
inline std::string StorePath() {
  return ::testing::TempDir() + "imgio_fixture_" + std::to_string(::getpid()) + ".tif";
}

inline void Store(const Bytes& bytes) {
  std::ofstream(StorePath(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Stores the file and reads it whole.
inline Outcome Read(const Bytes& bytes) {
  Store(bytes);
  const std::string path = StorePath();
  Outcome out;
  ::testing::internal::CaptureStderr();
  try {
    imgio::Buffer<std::uint16_t> samples;
    imgio::ReadImageFile(path, &out.width, &out.height, &out.bps, &samples);
    out.samples.assign(samples.begin(), samples.end());
  } catch (const imgio::Failure& failure) {
    out.failure = failure.what();
    EXPECT_EQ(out.failure.rfind(path + " : ", 0), 0u) << out.failure;
    out.failure.erase(0, path.size() + 3);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string prefix = path + " : ", suffix = " (warning).\n";
  for (std::size_t at = 0, end; at < err.size(); at = end + 1) {
    end = err.find('\n', at);
    std::string line = err.substr(at, end - at + 1);
    // AddressSanitizer's own note on a refused allocation is not the reader's
    if (line.starts_with("==") && line.find("AddressSanitizer failed to allocate") != std::string::npos) continue;
    EXPECT_TRUE(line.rfind(prefix, 0) == 0 && line.ends_with(suffix)) << line;
    out.warnings.push_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  return out;
}

inline void Check(const Case& c) {
  Outcome out = Read(c.file);
  EXPECT_EQ(out.failure, c.failure);
  EXPECT_EQ(out.warnings, c.warnings);
  if (c.failure.empty()) {
    EXPECT_EQ(out.samples, c.samples);
  }
}

inline Case Fails(std::string name, Bytes file, std::string failure, std::vector<std::string> warnings = {}) {
  return {std::move(name), std::move(file), {}, std::move(failure), std::move(warnings)};
}

inline Case Gives(std::string name, Bytes file, std::vector<std::uint16_t> samples,
                  std::vector<std::string> warnings = {}) {
  return {std::move(name), std::move(file), std::move(samples), "", std::move(warnings)};
}

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Each test program instantiates this with its tables of cases.
class CraftedFile : public ::testing::TestWithParam<Case> {};
TEST_P(CraftedFile, ReadsAsExpected) { Check(GetParam()); }

}  // namespace tiff_fixture
