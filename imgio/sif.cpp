#include "sif.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "buffer.h"
#include "error.h"
#include "output_file.h"

namespace imgio {
namespace {

// LZW encoder of one strip: codes of 9 to 12 bits, most significant bit
// first, a clear code (256) first and whenever the next free code reaches
// 4094, the end code (257) last.  The width grows when the next free code
// reaches 512, 1024 and 2048.
class LzwEncoder {
 public:
  explicit LzwEncoder(OutputFile& out) : out_(out) {}

  void begin() {
    bytes_ = 0;
    num_ = 0;
    len_ = 9;
    putCode(kClear);
    reset();
    head_ = kNone;
  }

  void encode(std::uint8_t c) {
    if (head_ == kNone) {
      head_ = c;
      return;
    }
    // Open addressing keyed by (prefix, byte); the step is nonzero and the
    // table prime, so a probe visits every slot and the table (at most 3836
    // entries of 9001) always has an empty one.
    std::uint32_t key = (head_ * 256 + c) * 4096;
    std::uint32_t h = (c * 32u) ^ head_;
    std::uint32_t step = h ? h : 9000;
    while (slots_[h] != 0 && (slots_[h] & 0xFFFFF000u) != key) h = (h + step) % kSlots;
    if (slots_[h] != 0) {
      head_ = slots_[h] & 0xFFF;
      return;
    }
    putCode(head_);
    if (code_ == 4094) {
      putCode(kClear);
      len_ = 9;
      reset();
    } else {
      slots_[h] = key | code_;
      if (++code_ == roof_) {
        ++len_;
        roof_ *= 2;
      }
    }
    head_ = c;
  }

  // Ends the strip; returns its byte count.
  std::uint32_t end() {
    if (head_ != kNone) {
      putCode(head_);
      // The decoder widens one code later in its own counting; the end code
      // must come in the width it expects after this last code.
      if (++code_ == roof_) ++len_;
    }
    putCode(kEnd);
    if (num_ > 0) putByte(static_cast<std::uint8_t>(buf_ << (8 - num_)));
    return bytes_;
  }

 private:
  static constexpr unsigned kClear = 256, kEnd = 257, kNone = 4096, kSlots = 9001;

  void reset() {
    std::memset(slots_, 0, sizeof slots_);
    code_ = 258;
    roof_ = 512;
  }
  void putCode(unsigned code) {
    buf_ = buf_ << len_ | code;
    num_ += len_;
    while (num_ > 7) {
      num_ -= 8;
      putByte(static_cast<std::uint8_t>(buf_ >> num_));
    }
  }
  void putByte(std::uint8_t byte) {
    out_.put(byte);
    ++bytes_;
  }

  OutputFile& out_;
  std::uint32_t bytes_ = 0;
  std::uint32_t buf_ = 0;
  int num_ = 0;  // bits of buf_ not yet written, 0..7 between codes
  int len_ = 9;
  unsigned code_ = 258;
  unsigned roof_ = 512;
  unsigned head_ = kNone;  // code of the string matched so far
  // Bits 20..31 prefix code, 12..19 appended byte, 0..11 the string's code.
  std::uint32_t slots_[kSlots];
};

// Numbers go out in host order, matching the byte order mark.
template <class T>
void PutNumber(OutputFile& out, T value) {
  out.write(&value, sizeof value);
}

// Feeds one row's bytes to the encoder.
void EncodeRow(LzwEncoder& lzw, const std::uint16_t* row, int width, unsigned bps) {
  if (bps == 8) {
    for (int x = 0; x < width; ++x) lzw.encode(static_cast<std::uint8_t>(row[x]));
  } else if (bps == 16) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t bytes[2];
      std::memcpy(bytes, &row[x], 2);
      lzw.encode(bytes[0]);
      lzw.encode(bytes[1]);
    }
  } else {  // packed most significant bit first; the row's last byte is completed with zeros
    std::uint32_t bits = 0;
    unsigned held = 0;
    for (int x = 0; x < width; ++x) {
      bits = bits << bps | row[x];
      for (held += bps; held >= 8; held -= 8) lzw.encode(static_cast<std::uint8_t>(bits >> (held - 8)));
    }
    if (held > 0) lzw.encode(static_cast<std::uint8_t>(bits << (8 - held)));
  }
}

struct DirectoryEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;       // SHORT values stand in the first two bytes
  const char* inlineText;    // an ASCII value of up to 4 bytes, or null
};

enum : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4 };

void PutEntry(OutputFile& out, const DirectoryEntry& e) {
  PutNumber(out, e.tag);
  PutNumber(out, e.type);
  PutNumber(out, e.count);
  if (e.inlineText) {
    char field[4] = {};
    std::memcpy(field, e.inlineText, e.count);
    out.write(field, 4);
  } else if (e.type == kShort) {
    PutNumber(out, static_cast<std::uint16_t>(e.value));
    PutNumber(out, std::uint16_t{0});
  } else {
    PutNumber(out, e.value);
  }
}

}  // namespace

void StoreImageFile(const std::string& path, int width, int height, unsigned bps,
                    std::span<const std::uint16_t* const> rows, const char* description) {
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bps + 7) >> 3;
  const std::uint32_t rowsPerStrip = rowBytes <= 8192 ? static_cast<std::uint32_t>(8192 / rowBytes) : 1;
  const std::uint32_t strips = static_cast<std::uint32_t>((static_cast<std::uint64_t>(height) + rowsPerStrip - 1) / rowsPerStrip);
  const std::uint64_t descLen = description ? std::strlen(description) + 1 : 0;

  auto counts = Buffer<std::uint32_t>::Allocate(strips);
  if (!counts) Error(path + " : no allocatable memory.");

  // TIFF offsets are 32 bits; a larger file cannot be described, and is given
  // up as soon as it grows past them rather than once written in full.
  OutputFile out(path, UINT32_MAX);
  auto offsetHere = [&out]() {
    if (out.offset() > UINT32_MAX) out.fail();
    return static_cast<std::uint32_t>(out.offset());
  };
  auto padToEven = [&out](std::uint64_t length) {
    if (length % 2) out.put(0);
  };

  out.write(std::endian::native == std::endian::little ? "II" : "MM", 2);
  PutNumber(out, std::uint16_t{42});
  PutNumber(out, std::uint32_t{0});  // directory offset, patched at the end
  if (descLen > 4) {
    out.write(description, descLen);
    padToEven(descLen);
  }

  const std::uint32_t firstStrip = offsetHere();
  LzwEncoder lzw(out);
  for (std::uint32_t s = 0; s < strips; ++s) {
    lzw.begin();
    const std::uint64_t first = static_cast<std::uint64_t>(s) * rowsPerStrip;
    const std::uint64_t last = std::min<std::uint64_t>(first + rowsPerStrip, height);
    for (std::uint64_t y = first; y < last; ++y) EncodeRow(lzw, rows[y], width, bps);
    counts[s] = lzw.end();
    padToEven(counts[s]);
  }

  std::uint32_t tables = offsetHere();
  if (strips > 1) {
    std::uint32_t offset = firstStrip;
    for (std::uint32_t s = 0; s < strips; ++s) {
      PutNumber(out, offset);
      offset += counts[s] + counts[s] % 2;
    }
    for (std::uint32_t s = 0; s < strips; ++s) PutNumber(out, counts[s]);
  }
  const std::uint32_t directory = offsetHere();

  auto sizeEntry = [](std::uint16_t tag, int size) {
    return DirectoryEntry{tag, size <= 65535 ? kShort : kLong, 1, static_cast<std::uint32_t>(size), nullptr};
  };
  std::vector<DirectoryEntry> entries = {
      sizeEntry(256, width),
      sizeEntry(257, height),
      {258, kShort, 1, bps, nullptr},
      {259, kShort, 1, 5, nullptr},                     // LZW
      {262, kShort, 1, bps == 1 ? 0u : 1u, nullptr},    // WhiteIsZero for 1 bit, else BlackIsZero
  };
  if (description)
    entries.push_back({270, kAscii, static_cast<std::uint32_t>(descLen), 8, descLen > 4 ? nullptr : description});
  entries.push_back({273, kLong, strips, strips > 1 ? tables : firstStrip, nullptr});
  entries.push_back({277, kShort, 1, 1, nullptr});
  entries.push_back({278, kLong, 1, rowsPerStrip, nullptr});
  entries.push_back({279, kLong, strips, strips > 1 ? tables + 4 * strips : counts[0], nullptr});
  entries.push_back({284, kShort, 1, 1, nullptr});

  PutNumber(out, static_cast<std::uint16_t>(entries.size()));
  for (const auto& entry : entries) PutEntry(out, entry);
  PutNumber(out, std::uint32_t{0});  // no next directory
  out.patch(4, &directory, 4);
  out.commit();
}

}  // namespace imgio
