// Strip decoders of the TIFF reader: none, LZW (Compression 5), PackBits
// (Compression 32773) and Deflate (Compression 8 and 32946).  A tile is
// decoded as a strip is.
//
// None and PackBits hand out one decoded byte per next() call, so the
// reader never holds a decoded strip of theirs; LZW and Deflate decode a
// whole strip into a buffer, where copying earlier output whole is what makes
// them fast.  start() positions a decoder on a strip and finish() checks that
// the strip was used up exactly, writing warnings only.  Exhausted or broken
// input is fatal.  Every decoder is used through the row interface of RowsOf,
// LzwDecoder and DeflateDecoder.  Internal to the reader.
#pragma once

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer.h"
#include "error.h"
#include "input_file.h"

namespace imgio::detail {

// The compression methods, and the most bytes each can decode from `bytes`
// compressed bytes.  The decoders stop at the end of a strip's bytes, so a
// strip can never give more than this; the reader uses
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

  // The rest of the strip, as far as the file holds it.
  void takeRest(std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    for (int c; bytes_ > 0 && (c = file_.get()) >= 0; --bytes_) bytes.push_back(order_[c]);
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
//
// A strip is decoded whole into a buffer, exactly as far as its rows need
// (the last string may run past them), so every failure and warning comes
// from the same code as if the bytes were handed out one at a time.  A table
// entry is the previous string followed by the first byte of the current
// one, and the two lie back to back in the output: so an entry is just where
// its string already stands in the buffer and its length, and a code costs
// one copy of earlier output.  The buffer starts with the 256 single-byte
// strings, so byte codes are entries like the others.
class LzwDecoder {
 public:
  explicit LzwDecoder(StripSource& src) : src_(src) {
    for (unsigned c = 0; c < kLiterals; ++c) {
      start_[c] = c;
      length_[c] = 1;
    }
    length_[kClear] = length_[kEnd] = 0;  // not strings: the decoding loop tells them by this
  }

  void start(std::uint64_t offset, std::uint64_t count, std::uint64_t decodedBytes);
  const std::uint8_t* row(std::uint8_t* /*buffer*/, std::size_t n) {
    const std::uint8_t* row = output_.data() + next_;
    next_ += n;
    return row;
  }
  void finish();

 private:
  static constexpr unsigned kLiterals = 256, kClear = 256, kEnd = 257, kFirstFree = 258;
  // The longest string: one byte plus one per table entry 258..4095.
  static constexpr std::size_t kLongest = 4096 - 257;
  // Strings are copied in blocks of this many bytes, so a copy may write up
  // to a block beyond the string's end; the next string overwrites that.
  static constexpr std::size_t kBlock = 16;

  // The code of `width` bits at bit `at` of the strip, from one 64-bit load.
  unsigned peek(std::uint64_t at, int width) const {
    std::uint64_t word;
    std::memcpy(&word, input_.data() + at / 8, 8);
    word = __builtin_bswap64(word) << (at % 8);
    return static_cast<unsigned>(word >> (64 - width));
  }
  // The next code; one beyond the strip's bytes is fatal, in the words of
  // the byte that is missing.
  unsigned readCode(int width) {
    if (bits_ + width > 8 * present_)
      src_.fail(present_ == count_ ? "LZW too few codes." : "unexpected end of file.");
    unsigned code = peek(bits_, width);
    bits_ += width;
    return code;
  }
  void decode(std::size_t end);

  StripSource& src_;
  std::vector<std::uint8_t> input_;  // the strip's bytes as far as the file holds them, then 8 zeros for peek
  std::uint64_t count_ = 0;          // the strip's byte count
  std::uint64_t present_ = 0;        // its bytes in the file
  std::uint64_t bits_ = 0;           // bits of input_ read
  int width_ = 9;                    // code width after the last code read
  std::size_t overrun_ = 0;          // bytes of the last string beyond the strip's rows
  Buffer<std::uint8_t> output_;      // the single bytes, then the strip decoded
  std::size_t next_ = 0;             // the next row in output_
  std::size_t start_[4096];          // where each code's string stands in output_
  std::uint16_t length_[4096];       // and its length; 0 for the clear and end codes
};

inline void LzwDecoder::start(std::uint64_t offset, std::uint64_t count, std::uint64_t decodedBytes) {
  src_.start(offset, count);
  src_.takeRest(input_);
  count_ = count;
  present_ = input_.size();
  input_.insert(input_.end(), 8, 0);
  bits_ = 0;
  // Codes in the strip's bytes cannot give more than LargestOutput, the last
  // string included: decoding fails first, so a strip that claims more costs
  // no more memory than its bytes can fill.
  std::uint64_t largest = LargestOutput(Codec::kLzw, present_);
  std::uint64_t capacity = kLiterals + std::min(decodedBytes, largest) + kLongest + kBlock;
  if (output_.size() < capacity) {
    output_ = Buffer<std::uint8_t>::Allocate(capacity);
    if (!output_) src_.fail("no allocatable memory for cell.");
    for (unsigned c = 0; c < kLiterals; ++c) output_[c] = static_cast<std::uint8_t>(c);
  }
  decode(kLiterals + decodedBytes);
  next_ = kLiterals;
}

// Decodes codes while the output ends before `end`.  The common path tests
// each code twice, never a byte: a code above `newest` goes aside (bad codes,
// the first code after a clear, newest being -1 until it has come, and every
// code once the table is full, -1 again), and so does one without a length
// (clear and end).
inline void LzwDecoder::decode(std::size_t end) {
  std::uint8_t* const out = output_.data();
  std::size_t pos = kLiterals;
  std::size_t previous = 0, previousLength = 0;  // where the last string was written
  int width = 9;
  int newest = -1;       // the code an entry is being defined for; a code may name it
  int widenAt = 511;     // the next free code at which codes widen, or the table fills
  bool fresh = true;     // the next code must be a single byte, and defines nothing
  while (pos < end) {
    const int code = static_cast<int>(readCode(width));
    if (code <= newest) {
      start_[newest] = previous;
      length_[newest] = static_cast<std::uint16_t>(previousLength + 1);
      const std::size_t length = length_[code];
      if (length != 0) {
        // When the code is the entry being defined, its last byte is the
        // first byte of this very copy: write that byte first.
        const std::uint8_t* from = out + start_[code];
        std::uint8_t* to = out + pos;
        to[0] = from[0];
        for (std::size_t i = 0; i < length; i += kBlock) {
          std::uint8_t block[kBlock];  // a block may overlap the bytes it goes to
          std::memcpy(block, from + i, kBlock);
          std::memcpy(to + i, block, kBlock);
        }
        previous = pos;
        previousLength = length;
        pos += length;
        if (++newest == widenAt) {
          if (newest == 4096) {
            newest = -1;
          } else {
            ++width;
            widenAt = newest == 2047 ? 4096 : 2 * newest + 1;
          }
        }
        continue;
      }
    }
    if (code == static_cast<int>(kEnd)) src_.fail("LZW unexpected end of code.");
    if (code == static_cast<int>(kClear)) {
      width = 9;
      newest = -1;
      fresh = true;
    } else if (fresh) {
      if (code > 255) src_.fail("LZW bad code after clear code.");
      out[pos] = static_cast<std::uint8_t>(code);
      previous = pos++;
      previousLength = 1;
      newest = kFirstFree;
      widenAt = 511;
      fresh = false;
    } else {
      src_.fail(newest < 0 ? "LZW missing clear code." : "LZW bad code.");
    }
  }
  width_ = width;
  overrun_ = pos - end;
}

inline void LzwDecoder::finish() {
  if (overrun_ > 0) return src_.warn("LZW too many data");
  // The next code should be the end code, and the strip's last.
  const std::uint64_t codeEnd = bits_ + width_;
  const std::uint64_t used = std::min(count_, (codeEnd + 7) / 8);
  if (used > present_) src_.fail("unexpected end of file.");
  if (count_ > used) return src_.warn("LZW too many code");
  // It may also come one bit narrower than the current width.
  const std::int64_t spare = static_cast<std::int64_t>(8 * count_) - static_cast<std::int64_t>(codeEnd);
  bool ended = (spare >= 0 && peek(bits_, width_) == kEnd) || (spare >= -1 && peek(bits_, width_ - 1) == kEnd);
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
// proportion to its compressed bytes, never more than its declared size.  A
// stream that holds more than the strip needs (a last strip padded to full
// length, or a bomb: a megabyte that inflates to a gigabyte) is inflated
// only as far as the strip's rows, by zlib, which stops where it is told to.
class DeflateDecoder {
 public:
  explicit DeflateDecoder(StripSource& src) : src_(src), decompressor_(libdeflate_alloc_decompressor()) {
    if (!decompressor_) src_.fail("no allocatable memory for cell.");
  }

  void start(std::uint64_t offset, std::uint64_t count, std::uint64_t decodedBytes) {
    src_.start(offset, count);
    src_.takeRest(input_);
    if (decodedBytes > LargestOutput(Codec::kDeflate, input_.size())) src_.fail("Deflate too few codes.");
    if (output_.size() < decodedBytes || !output_) {
      output_ = Buffer<std::uint8_t>::Allocate(decodedBytes);
      if (!output_) src_.fail("no allocatable memory for cell.");
    }
    std::size_t produced = 0;
    auto result = libdeflate_zlib_decompress(decompressor_.get(), input_.data(), input_.size(), output_.data(),
                                             decodedBytes, &produced);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
      inflatePrefix(decodedBytes);
      src_.warn("Deflate too many data");
    } else if (result != LIBDEFLATE_SUCCESS) {
      src_.fail("Deflate bad data.");
    } else if (produced < decodedBytes) {
      src_.fail("Deflate too few codes.");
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

  // The first `size` bytes of a stream known to hold more; the rest of the
  // stream is never inflated (nor its checksum checked).
  void inflatePrefix(std::uint64_t size) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) src_.fail("no allocatable memory for cell.");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&stream, inflateEnd);
    // zlib counts in 32 bits: both sides are handed over in pieces.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 30;
    std::uint64_t in = 0, out = 0;
    while (out < size) {
      if (stream.avail_in == 0 && in < input_.size()) {
        stream.next_in = input_.data() + in;
        stream.avail_in = static_cast<uInt>(std::min<std::uint64_t>(kPiece, input_.size() - in));
        in += stream.avail_in;
      }
      stream.next_out = output_.data() + out;
      stream.avail_out = static_cast<uInt>(std::min<std::uint64_t>(kPiece, size - out));
      const uInt before = stream.avail_out;
      const int result = inflate(&stream, Z_NO_FLUSH);
      out += before - stream.avail_out;
      if (result == Z_STREAM_END && out < size) src_.fail("Deflate too few codes.");
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) src_.fail("Deflate bad data.");
      if (result == Z_BUF_ERROR && stream.avail_in == 0 && in == input_.size()) src_.fail("Deflate bad data.");
    }
  }

  StripSource& src_;
  std::unique_ptr<libdeflate_decompressor, Release> decompressor_;
  std::vector<std::uint8_t> input_;
  Buffer<std::uint8_t> output_;
  std::size_t next_ = 0;
};

}  // namespace imgio::detail
