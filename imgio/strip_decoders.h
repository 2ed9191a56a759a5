// Strip decoders of the TIFF reader: none, LZW (Compression 5), PackBits
// (Compression 32773) and Deflate (Compression 8 and 32946).  A tile is
// decoded as a strip is.
//
// The first three hand out one decoded byte per next() call, so the reader
// never holds a decoded strip; start() positions one on a strip and finish()
// checks that the strip was used up exactly, writing warnings only.
// Exhausted or broken input is fatal.  Deflate has no byte-at-a-time form
// worth having: it decompresses a whole strip into a buffer.  Every decoder
// is used through the row interface of RowsOf / DeflateDecoder.  Internal to
// the reader.
#pragma once

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buffer.h"
#include "error.h"
#include "input_file.h"

namespace imgio::detail {

// The compressed bytes of the current strip: counted down, and translated
// through the fill-order table before any decoder sees them.
class StripSource {
 public:
  StripSource(InputFile& file, const std::string& path, const std::uint8_t* order)
      : file_(file), path_(path), order_(order) {}

  void start(std::uint64_t offset, std::uint64_t count) {
    file_.seek(offset);
    bytes_ = count;
  }
  std::uint64_t left() const { return bytes_; }

  // The next byte, or -1 when the strip or the file has ended.
  int takeOrEnd() {
    if (bytes_ == 0) return -1;
    --bytes_;
    int c = file_.get();
    return c < 0 ? c : order_[c];
  }

  // The next byte; `exhausted` names an empty strip in the decoder's words.
  std::uint8_t take(const char* exhausted) {
    if (bytes_ == 0) fail(exhausted);
    --bytes_;
    int c = file_.get();
    if (c < 0) fail("unexpected end of file.");
    return order_[c];
  }

  [[noreturn]] void fail(const char* message) const { Error(path_ + " : " + message); }
  void warn(const char* text) const { Warn(path_ + " : " + text); }

 private:
  InputFile& file_;
  const std::string& path_;
  const std::uint8_t* order_;
  std::uint64_t bytes_ = 0;
};

class NoneDecoder {
 public:
  explicit NoneDecoder(StripSource& src) : src_(src) {}
  void start(std::uint64_t offset, std::uint64_t count) { src_.start(offset, count); }
  std::uint8_t next() { return src_.take("too few codes."); }
  void finish() {
    if (src_.left() != 0) src_.warn("too many codes");
  }

 private:
  StripSource& src_;
};

// Codes are 9 to 12 bits, most significant bit first; 256 clears the table,
// 257 ends the strip, 258 is the first free code.  The width grows when the
// next free code reaches 511, 1023 and 2047: this decoder adds each table
// entry one code later than an encoder does, so that is the point where an
// encoder widens at 512, 1024 and 2048.
class LzwDecoder {
 public:
  explicit LzwDecoder(StripSource& src) : src_(src) {}

  void start(std::uint64_t offset, std::uint64_t count) {
    src_.start(offset, count);
    num_ = 0;
    len_ = 9;
    mask_ = 511;
    rem_ = 0;
    old_ = kClear;
    code_ = 258;
  }

  std::uint8_t next() {
    while (rem_ == 0) decodeCode();
    --rem_;
    int i = base_ + rem_;
    return ring_[i < kRing ? i : i - kRing];
  }

  void finish();

 private:
  static constexpr int kClear = 256;
  static constexpr int kEnd = 257;
  // The longest string: one byte plus one per table entry 258..4095.
  static constexpr int kRing = 4096 - 257;

  unsigned readCode() {
    num_ -= len_;
    while (num_ < 0) shiftIn("LZW too few codes.");
    return (buf_ >> num_) & mask_;
  }
  void shiftIn(const char* exhausted) {
    buf_ = (buf_ << 8) | src_.take(exhausted);
    num_ += 8;
  }
  void decodeCode();

  StripSource& src_;
  std::uint32_t buf_ = 0;   // bit buffer, bytes shifted in at the low end
  int num_ = 0;             // position of the lowest bit of the code being read
  int len_ = 9;             // code width
  std::uint32_t mask_ = 511;
  unsigned code_ = 258;     // next free code
  unsigned old_ = kClear;   // previous code; kClear at the start and after a clear
  std::uint8_t last_ = 0;   // first byte of the current string
  // The current string lies in the ring in reverse order, its last byte at
  // base_, so a code that extends the previous string by its own first byte
  // costs one byte written in front.
  std::uint8_t ring_[kRing];
  int base_ = 0;
  int size_ = 0;
  int rem_ = 0;             // bytes of the current string not yet delivered
  std::uint16_t head_[4096];  // prefix code of each code 258..4095
  std::uint8_t tail_[4096];   // last byte of each code 258..4095
};

inline void LzwDecoder::decodeCode() {
  unsigned c = readCode();
  if (c == kEnd) src_.fail("LZW unexpected end of code.");
  if (c == kClear) {
    len_ = 9;
    mask_ = 511;
  } else if (old_ == kClear) {
    if (c > 255) src_.fail("LZW bad code after clear code.");
    base_ = 0;
    ring_[0] = last_ = static_cast<std::uint8_t>(c);
    size_ = 1;
    code_ = 258;  // the table empties here, not at the clear code
  } else {
    if (code_ == 4096) src_.fail("LZW missing clear code.");
    if (c > code_) src_.fail("LZW bad code.");
    if (c < code_) {
      base_ = 0;
      size_ = 0;
      unsigned k = c;
      for (; k >= 258; k = head_[k]) ring_[size_++] = tail_[k];
      ring_[size_++] = last_ = static_cast<std::uint8_t>(k);
    } else {  // the code being defined: the previous string and its first byte
      base_ = base_ == 0 ? kRing - 1 : base_ - 1;
      ring_[base_] = last_;
      ++size_;
    }
    head_[code_] = static_cast<std::uint16_t>(old_);
    tail_[code_] = last_;
    if (++code_ == mask_ && len_ <= 11) {
      ++len_;
      mask_ = 2 * code_ + 1;
    }
  }
  old_ = c;
  rem_ = c == kClear ? 0 : size_;
}

inline void LzwDecoder::finish() {
  if (rem_ > 0) return src_.warn("LZW too many data");
  num_ -= len_;
  while (num_ < 0 && src_.left() > 0) shiftIn("LZW too few codes.");
  if (src_.left() > 0) return src_.warn("LZW too many code");
  // The end code may also come one bit narrower than the current width.
  bool ended = (num_ >= 0 && ((buf_ >> num_) & mask_) == kEnd) ||
               (num_ >= -1 && ((buf_ >> (num_ + 1)) & (mask_ >> 1)) == kEnd);
  if (!ended) src_.warn("LZW missing end of code");
}

// Header h: 0..127 a literal run of h + 1 bytes, 129..255 a run of 257 - h
// copies of the next byte, 128 no operation.  Runs cross row boundaries; only
// a strip boundary resets the decoder.
class PackBitsDecoder {
 public:
  explicit PackBitsDecoder(StripSource& src) : src_(src) {}

  void start(std::uint64_t offset, std::uint64_t count) {
    src_.start(offset, count);
    len_ = 0;
  }

  std::uint8_t next() {
    if (len_ < 0) {
      ++len_;
      return rep_;
    }
    if (len_ > 0) {
      --len_;
      return take();
    }
    int h;
    while ((h = take()) == 128) {
    }
    if (h < 128) {
      len_ = h;
      return take();
    }
    len_ = h - 256;
    return rep_ = take();
  }

  void finish() {
    if (len_ != 0) return src_.warn("MPB too many data");
    if (src_.left() != 0) src_.warn("MPB too many code");
  }

 private:
  std::uint8_t take() { return src_.take("MPB too few codes."); }

  StripSource& src_;
  int len_ = 0;  // > 0: literal bytes still due; < 0: copies of rep_ still due
  std::uint8_t rep_ = 0;
};

// The compression methods, and the most bytes each can decode from `bytes`
// compressed bytes.  The byte-at-a-time decoders above stop at the end of a
// strip's bytes, so a strip can never give more than this; the reader uses
// the bound over the whole file to refuse strips that share their bytes.
enum class Codec { kNone, kLzw, kPackBits, kDeflate };

inline std::uint64_t LargestOutput(Codec codec, std::uint64_t bytes) {
  switch (codec) {
    case Codec::kNone:
      return bytes;
    case Codec::kPackBits:  // a header and one byte give at most 128 copies
      return bytes / 2 * 128;
    case Codec::kDeflate:  // a match of 258 bytes costs at least a 1-bit length and a 1-bit distance code
      return bytes * 1032;
    case Codec::kLzw: {
      // Codes take at least 9 bits.  The first code of a strip or after a
      // clear is a single byte, and each later code's string is at most one
      // byte longer than the longest so far (a known entry, or the previous
      // string plus one byte), so the k-th code since a clear gives at most
      // k bytes, and never more than the 3839 bytes of the longest string
      // (one byte plus one per entry 258..4095).  This sum over codes is
      // superadditive, so it also bounds several strips in disjoint bytes.
      constexpr std::uint64_t kLongest = 4096 - 257;
      std::uint64_t codes = bytes * 8 / 9;
      if (codes <= kLongest) return codes * (codes + 1) / 2;
      return kLongest * (kLongest + 1) / 2 + (codes - kLongest) * kLongest;
    }
  }
  return 0;
}

// A byte-at-a-time decoder handing out whole rows through a row buffer.
template <class Decoder>
class RowsOf {
 public:
  explicit RowsOf(StripSource& src) : decoder_(src) {}
  void start(std::uint64_t offset, std::uint64_t count, std::uint64_t /*decodedBytes*/) {
    decoder_.start(offset, count);
  }
  // The next n decoded bytes, in `buffer` (which holds at least n).
  const std::uint8_t* row(std::uint8_t* buffer, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buffer[i] = decoder_.next();
    return buffer;
  }
  void finish() { decoder_.finish(); }

 private:
  Decoder decoder_;
};

// A zlib stream per strip, decompressed whole by libdeflate into a buffer of
// the strip's decoded size.  The compressed bytes are read up to the strip's
// count or the end of the file, whichever comes first; a stream that cannot
// fill the strip fails without decompressing, so a strip costs memory in
// proportion to its compressed bytes, never more than its declared size.
class DeflateDecoder {
 public:
  explicit DeflateDecoder(StripSource& src) : src_(src), decompressor_(libdeflate_alloc_decompressor()) {
    if (!decompressor_) src_.fail("no allocatable memory for cell.");
  }

  void start(std::uint64_t offset, std::uint64_t count, std::uint64_t decodedBytes) {
    src_.start(offset, count);
    input_.clear();
    for (int c; (c = src_.takeOrEnd()) >= 0;) input_.push_back(static_cast<std::uint8_t>(c));
    std::uint64_t largest = LargestOutput(Codec::kDeflate, input_.size());
    if (decodedBytes > largest) src_.fail("Deflate too few codes.");
    // A stream may hold more than the strip needs (a last strip padded to
    // full length): decompress into a buffer grown up to what it can hold.
    for (std::uint64_t capacity = std::max<std::uint64_t>(decodedBytes, 1);; capacity = std::min(largest, 2 * capacity)) {
      output_ = Buffer<std::uint8_t>::Allocate(capacity);
      if (!output_) src_.fail("no allocatable memory for cell.");
      std::size_t produced = 0;
      auto result = libdeflate_zlib_decompress(decompressor_.get(), input_.data(), input_.size(), output_.data(),
                                               capacity, &produced);
      if (result == LIBDEFLATE_INSUFFICIENT_SPACE && capacity < largest) continue;
      if (result != LIBDEFLATE_SUCCESS) src_.fail("Deflate bad data.");
      if (produced < decodedBytes) src_.fail("Deflate too few codes.");
      if (produced > decodedBytes) src_.warn("Deflate too many data");
      break;
    }
    next_ = 0;
  }
  const std::uint8_t* row(std::uint8_t* /*buffer*/, std::size_t n) {
    const std::uint8_t* row = output_.data() + next_;
    next_ += n;
    return row;
  }
  void finish() {}

 private:
  struct Release {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };

  StripSource& src_;
  std::unique_ptr<libdeflate_decompressor, Release> decompressor_;
  std::vector<std::uint8_t> input_;
  Buffer<std::uint8_t> output_;
  std::size_t next_ = 0;
};

}  // namespace imgio::detail
