// The LZW and PackBits strip decoders on hand-made strips: edge cases of the
// code stream, each fatal message, and the warnings written while the image
// is still read.
#include <gtest/gtest.h>

#include <initializer_list>

#include "tiff_fixture.h"

namespace {

using namespace tiff_fixture;

constexpr unsigned kClear = 256, kEnd = 257;

// LZW codes packed most significant bit first, each in the width a decoder
// reads it at that point: 9 bits, one more when the decoder's next free code
// reaches 511, 1023 and 2047.
class Lzw {
 public:
  Lzw(std::initializer_list<unsigned> codes = {}) {
    for (unsigned c : codes) code(c);
  }

  Lzw& code(unsigned c, int narrower = 0) {
    put(c, width_ - narrower);
    if (c == kClear) {
      width_ = 9;
      fresh_ = true;
    } else if (fresh_) {  // the first code after a clear defines nothing
      fresh_ = false;
      next_ = 258;
    } else if (c != kEnd && ++next_ == (1u << width_) - 1 && width_ < 12) {
      ++width_;
    }
    return *this;
  }
  Lzw& repeat(unsigned c, int times) {
    for (int i = 0; i < times; ++i) code(c);
    return *this;
  }
  int width() const { return width_; }

  // The codes so far, the last byte completed with zero bits.
  Bytes bytes() const {
    Bytes out = bytes_;
    if (bits_ > 0) out.push_back(static_cast<std::uint8_t>(buffer_ << (8 - bits_)));
    return out;
  }

 private:
  void put(unsigned c, int width) {
    buffer_ = buffer_ << width | c;
    for (bits_ += width; bits_ >= 8; bits_ -= 8) bytes_.push_back(static_cast<std::uint8_t>(buffer_ >> (bits_ - 8)));
  }

  Bytes bytes_;
  std::uint32_t buffer_ = 0;
  int bits_ = 0;
  int width_ = 9;
  unsigned next_ = 258;
  bool fresh_ = true;
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An 8-bit image of one row, or of one row per strip, in compressed strips.
Tiff Compressed(std::uint16_t compression, std::uint32_t width, std::vector<Bytes> strips) {
  auto height = static_cast<std::uint32_t>(strips.size());
  return Gray(width, height, 8, std::move(strips)).set(259, kShort, 1, compression);
}
Bytes LzwImage(std::uint32_t width, std::vector<Bytes> strips) { return Compressed(5, width, std::move(strips)).bytes(); }
Bytes PackBitsImage(std::uint32_t width, std::vector<Bytes> strips) {
  return Compressed(32773, width, std::move(strips)).bytes();
}

std::vector<std::uint16_t> Samples(std::initializer_list<std::pair<int, std::uint16_t>> runs) {
  std::vector<std::uint16_t> samples;
  for (auto [count, value] : runs) samples.insert(samples.end(), count, value);
  return samples;
}

// Codes that fill the table: after the first byte code each code defines
// one entry, so `defining` codes take the next free code to 258 + defining.
Lzw Filled(int defining) { return Lzw{kClear, 'a'}.repeat('a', defining); }

// A strip whose decoder ends at width 10: 253 entries take the next free code
// to 511.
Lzw Wide() {
  Lzw codes = Filled(253);
  EXPECT_EQ(codes.width(), 10);
  return codes;
}

Bytes BitReversed(Bytes bytes) {
  for (auto& b : bytes) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
    b = r;
  }
  return bytes;
}

const Case kLzw[] = {
    Gives("ClearBytesEnd", LzwImage(2, {Lzw{kClear, 'A', 'B', kEnd}.bytes()}), {'A', 'B'}),
    Gives("NoLeadingClear", LzwImage(2, {Lzw{'A', 'B', kEnd}.bytes()}), {'A', 'B'}),
    Gives("TwoClearsInARow", LzwImage(2, {Lzw{kClear, kClear, 'A', 'B', kEnd}.bytes()}), {'A', 'B'}),
    // 258 is the code being defined: the previous string and its own first byte
    Gives("CodeBeingDefined", LzwImage(3, {Lzw{kClear, 65, 258, kEnd}.bytes()}), {65, 65, 65}),
    Gives("KnownCodes", LzwImage(7, {Lzw{kClear, 'a', 'b', 258, 260, kEnd}.bytes()}),
          {'a', 'b', 'a', 'b', 'a', 'b', 'a'}),
    // every strip starts with an empty table: 258 means "cc" in the second strip
    Gives("TablePerStrip", LzwImage(3, {Lzw{kClear, 'a', 258, kEnd}.bytes(), Lzw{'c', 258, kEnd}.bytes()}),
          {'a', 'a', 'a', 'c', 'c', 'c'}),
    // a clear in mid-strip empties the table: 258 then means "bb"
    Gives("ClearInMidStrip", LzwImage(6, {Lzw{kClear, 'a', 258, kClear, 'b', 258, kEnd}.bytes()}),
          {'a', 'a', 'a', 'b', 'b', 'b'}),
    // 3837 entries take the next free code to 4095, which is defined and used
    Gives("Code4095ThenClear",
          LzwImage(3841, {Filled(3837).code(4095).code(kClear).code('z').code(kEnd).bytes()}),
          Samples({{3840, 'a'}, {1, 'z'}})),
    Fails("Code4095ThenNoClear", LzwImage(3842, {Filled(3837).code(4095).code('z').bytes()}),
          "LZW missing clear code."),
    Gives("EndCodeAtFullWidth", LzwImage(254, {Wide().code(kEnd).bytes()}), Samples({{254, 'a'}})),
    Gives("EndCodeOneBitNarrower", LzwImage(254, {Wide().code(kEnd, 1).bytes()}), Samples({{254, 'a'}})),
    Gives("NoEndCode", LzwImage(2, {Lzw{kClear, 'A', 'B'}.bytes()}), {'A', 'B'}, {"LZW missing end of code"}),
    Gives("BytesAfterEndCode", LzwImage(2, {Lzw{kClear, 'A', 'B', kEnd}.bytes() + Bytes{0, 0}}), {'A', 'B'},
          {"LZW too many code"}),
    Gives("StringLongerThanImage", LzwImage(2, {Lzw{kClear, 'A', 258, kEnd}.bytes()}), {'A', 'A'},
          {"LZW too many data"}),
    // the warnings are per strip; the next strip is read as usual
    Gives("WarningThenNextStrip",
          LzwImage(2, {Lzw{kClear, 'A', 'B', kEnd}.bytes() + Bytes{0, 0}, Lzw{kClear, 'C', 'D', kEnd}.bytes()}),
          {'A', 'B', 'C', 'D'}, {"LZW too many code"}),
    Gives("FillOrder2", Compressed(5, 2, {BitReversed(Lzw{kClear, 'A', 'B', kEnd}.bytes())}).set(266, kShort, 1, 2).bytes(),
          {'A', 'B'}),
    // decoded bytes pass through the byte order like uncompressed ones
    Gives("BigEndian16", Gray(1, 1, 16, {Lzw{kClear, 0x12, 0x34, kEnd}.bytes()}, 'M').set(259, kShort, 1, 5).bytes(),
          {0x1234}),
    Gives("Predictor", Compressed(5, 3, {Lzw{kClear, 10, 5, 250, kEnd}.bytes()}).set(317, kShort, 1, 2).bytes(),
          {10, 15, 9}),
    Fails("CodesRunOut", LzwImage(3, {Lzw{kClear, 'A', 'B'}.bytes()}), "LZW too few codes."),
    Fails("ByteCountTooSmall", Compressed(5, 2, {Lzw{kClear, 'A', 'B', kEnd}.bytes()}).set(279, kLong, 1, 2).bytes(),
          "LZW too few codes."),
    Fails("EndCodeTooEarly", LzwImage(3, {Lzw{kClear, 'A', 'B', kEnd}.bytes()}), "LZW unexpected end of code."),
    Fails("TableCodeAfterClear", LzwImage(2, {Lzw{kClear, 258}.bytes()}), "LZW bad code after clear code."),
    Fails("TableCodeFirst", LzwImage(2, {Lzw{300}.bytes()}), "LZW bad code after clear code."),
    Fails("CodeNotYetDefined", LzwImage(4, {Lzw{kClear, 'A', 259}.bytes()}), "LZW bad code."),
    Fails("StripPastEnd", Compressed(5, 2, {Lzw{kClear, 'A', 'B', kEnd}.bytes()}).set(273, kLong, 1, 5000).bytes(),
          "unexpected end of file."),
};

const Case kPackBits[] = {
    Gives("Literal", PackBitsImage(3, {{2, 'a', 'b', 'c'}}), {'a', 'b', 'c'}),
    Gives("RunOfTwo", PackBitsImage(2, {{255, 7}}), {7, 7}),
    Gives("RunOf128", PackBitsImage(128, {{129, 0}}), Samples({{128, 0}})),
    Gives("LiteralOf128", PackBitsImage(128, {Bytes{127} + Bytes(128, 5)}), Samples({{128, 5}})),
    Gives("NoOperationSkipped", PackBitsImage(2, {{128, 128, 1, 'x', 'y'}}), {'x', 'y'}),
    // runs cross rows; only a strip boundary resets the decoder
    Gives("RunAcrossRows", Gray(2, 2, 8, {{253, 9}}).set(259, kShort, 1, 32773).bytes(), {9, 9, 9, 9}),
    Gives("TwoStrips", PackBitsImage(2, {{255, 1}, {1, 2, 3}}), {1, 1, 2, 3}),
    // the header bytes are bit-reversed too: 0x7F reads as 254, a run of 3
    Gives("FillOrder2", Compressed(32773, 3, {{0x7F, 0x80}}).set(266, kShort, 1, 2).bytes(), {1, 1, 1}),
    Gives("RunBeyondImage", PackBitsImage(2, {{2, 'a', 'b', 'c'}}), {'a', 'b'}, {"MPB too many data"}),
    Gives("RepeatBeyondImage", PackBitsImage(2, {{254, 'a'}}), {'a', 'a'}, {"MPB too many data"}),
    Gives("BytesAfterImage", PackBitsImage(2, {{1, 'a', 'b', 128}}), {'a', 'b'}, {"MPB too many code"}),
    Fails("NoHeader", PackBitsImage(3, {{1, 'a', 'b'}}), "MPB too few codes."),
    Fails("LiteralCut", PackBitsImage(3, {{2, 'a', 'b'}}), "MPB too few codes."),
    Fails("FirstLiteralMissing", PackBitsImage(1, {{0}}), "MPB too few codes."),
    Fails("RepeatedByteMissing", PackBitsImage(2, {{255}}), "MPB too few codes."),
    Fails("OnlyNoOperations", PackBitsImage(1, {{128, 128}}), "MPB too few codes."),
    Fails("StripPastEnd", Compressed(32773, 2, {{255, 1}}).set(273, kLong, 1, 5000).bytes(), "unexpected end of file."),
};

INSTANTIATE_TEST_SUITE_P(Lzw, CraftedFile, ::testing::ValuesIn(kLzw), CaseName);
INSTANTIATE_TEST_SUITE_P(PackBits, CraftedFile, ::testing::ValuesIn(kPackBits), CaseName);

}  // namespace
