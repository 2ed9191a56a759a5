// Strip decoders of the TIFF reader: none, LZW (Compression 5) and PackBits
// (Compression 32773).
//
// Each decoder hands out one decoded byte per next() call, so the reader never
// holds a decoded strip; start() positions it on a strip and finish() checks
// that the strip was used up exactly, writing warnings only.  Exhausted or
// broken input is fatal.  Internal to the reader.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "input_file.h"

namespace imgio::detail {

// The compressed bytes of the current strip: counted down, and translated
// through the fill-order table before any decoder sees them.
class StripSource {
 public:
  StripSource(InputFile& file, const std::string& path, const std::uint8_t* order)
      : file_(file), path_(path), order_(order) {}

  void start(std::uint32_t offset, std::uint32_t count) {
    file_.seek(offset);
    bytes_ = count;
  }
  std::uint32_t left() const { return bytes_; }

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
  std::uint32_t bytes_ = 0;
};

class NoneDecoder {
 public:
  explicit NoneDecoder(StripSource& src) : src_(src) {}
  void start(std::uint32_t offset, std::uint32_t count) { src_.start(offset, count); }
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

  void start(std::uint32_t offset, std::uint32_t count) {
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

  void start(std::uint32_t offset, std::uint32_t count) {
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

}  // namespace imgio::detail
