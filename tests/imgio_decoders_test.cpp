// The LZW, PackBits and Deflate strip decoders on hand-made strips: edge
// cases of the code stream, each fatal message, and the warnings written
// while the image is still read; and the largest output each codec allows.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <initializer_list>
#include <random>
#include <set>
#include <string>

#include "strip_decoders.h"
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
  unsigned next() const { return next_; }
  bool fresh() const { return fresh_; }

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

// A zlib stream of `bytes`, as compression 8 and 32946 store a strip.
Bytes Zlib(const Bytes& bytes) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_zlib_compress_bound(compressor, bytes.size()));
  out.resize(libdeflate_zlib_compress(compressor, bytes.data(), bytes.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}
Bytes LastByteFlipped(Bytes bytes) {
  bytes.back() ^= 1;
  return bytes;
}
Bytes DeflateImage(std::uint32_t width, std::vector<Bytes> strips) {
  return Compressed(8, width, std::move(strips)).bytes();
}

const Case kDeflate[] = {
    Gives("OneStrip", DeflateImage(2, {Zlib({7, 9})}), {7, 9}),
    Gives("OldCode", Compressed(32946, 2, {Zlib({7, 9})}).bytes(), {7, 9}),
    Gives("TwoStrips", DeflateImage(2, {Zlib({1, 2}), Zlib({3, 4})}), {1, 2, 3, 4}),
    Gives("Predictor", Compressed(8, 3, {Zlib({200, 100, 1})}).set(317, kShort, 1, 2).bytes(), {200, 44, 45}),
    // the compressed bytes are bit-reversed before they are inflated
    Gives("FillOrder2", Compressed(8, 2, {BitReversed(Zlib({7, 9}))}).set(266, kShort, 1, 2).bytes(), {7, 9}),
    // a byte count beyond the file reads what there is
    Gives("CountBeyondFile", Compressed(8, 2, {Zlib({7, 9})}).set(279, kLong, 1, 5000).bytes(), {7, 9}),
    // a strip padded beyond the image is read up to the image's last row
    Gives("PaddedStrip", DeflateImage(2, {Zlib(Bytes(300, 5))}), {5, 5}, {"Deflate too many data"}),
    Fails("BadData", DeflateImage(2, {{1, 2, 3}}), "Deflate bad data."),
    Fails("BadChecksum", DeflateImage(2, {LastByteFlipped(Zlib({7, 9}))}), "Deflate bad data."),
    Fails("Short", DeflateImage(2, {Zlib({7})}), "Deflate too few codes."),
    // 10^8 bytes claimed from a dozen: refused before any decoding
    Fails("ClaimsFarMore", Gray(10000, 10000, 8, {Zlib({0})}).set(259, kShort, 1, 8).bytes(), "Deflate too few codes."),
    Fails("StripPastEnd", Compressed(8, 2, {Zlib({7, 9})}).set(273, kLong, 1, 5000).bytes(), "Deflate too few codes."),
};


// The reference twin: the byte-at-a-time LZW decoder this reader had before
// it decoded whole strips, kept as it was (a string walked down its chain of
// prefixes into a ring).  It decodes one strip of `present` bytes of which
// the strip claims `count`, for an image of `wanted` bytes, and tells what
// the reader must tell.
Outcome ReferenceLzw(const Bytes& bytes, std::size_t count, std::size_t wanted) {
  Outcome out;
  std::size_t taken = 0;
  std::uint32_t buf = 0, mask = 511;
  int num = 0, len = 9, base = 0, size = 0, rem = 0;
  unsigned code = 258, old = kClear;
  std::uint8_t last = 0;
  constexpr int kRing = 4096 - 257;
  std::vector<std::uint8_t> ring(kRing), tail(4096);
  std::vector<std::uint16_t> head(4096);
  struct Fatal {
    std::string message;
  };
  auto shiftIn = [&] {
    if (taken == count) throw Fatal{"LZW too few codes."};
    if (taken == bytes.size()) throw Fatal{"unexpected end of file."};
    buf = (buf << 8) | bytes[taken++];
    num += 8;
  };
  auto decodeCode = [&] {
    num -= len;
    while (num < 0) shiftIn();
    unsigned c = (buf >> num) & mask;
    if (c == kEnd) throw Fatal{"LZW unexpected end of code."};
    if (c == kClear) {
      len = 9;
      mask = 511;
    } else if (old == kClear) {
      if (c > 255) throw Fatal{"LZW bad code after clear code."};
      base = 0;
      ring[0] = last = static_cast<std::uint8_t>(c);
      size = 1;
      code = 258;
    } else {
      if (code == 4096) throw Fatal{"LZW missing clear code."};
      if (c > code) throw Fatal{"LZW bad code."};
      if (c < code) {
        base = 0;
        size = 0;
        unsigned k = c;
        for (; k >= 258; k = head[k]) ring[size++] = tail[k];
        ring[size++] = last = static_cast<std::uint8_t>(k);
      } else {
        base = base == 0 ? kRing - 1 : base - 1;
        ring[base] = last;
        ++size;
      }
      head[code] = static_cast<std::uint16_t>(old);
      tail[code] = last;
      if (++code == mask && len <= 11) {
        ++len;
        mask = 2 * code + 1;
      }
    }
    old = c;
    rem = c == kClear ? 0 : size;
  };
  try {
    for (std::size_t i = 0; i < wanted; ++i) {
      while (rem == 0) decodeCode();
      --rem;
      int at = base + rem;
      out.samples.push_back(ring[at < kRing ? at : at - kRing]);
    }
    if (rem > 0) {
      out.warnings.push_back("LZW too many data");
      return out;
    }
    num -= len;
    while (num < 0 && taken < count) shiftIn();
    if (taken < count) {
      out.warnings.push_back("LZW too many code");
      return out;
    }
    bool ended = (num >= 0 && ((buf >> num) & mask) == kEnd) || (num >= -1 && ((buf >> (num + 1)) & (mask >> 1)) == kEnd);
    if (!ended) out.warnings.push_back("LZW missing end of code");
  } catch (const Fatal& fatal) {  // the samples delivered so far stay, telling how far it went
    out.failure = fatal.message;
    out.warnings.clear();
  }
  return out;
}

// A file of one strip, the last thing in it, claiming `count` bytes: a count
// beyond its bytes runs into the end of the file.
Bytes LzwAtEnd(std::uint32_t width, const Bytes& strip, std::uint32_t count) {
  Tiff tiff = Compressed(5, width, {Bytes{}}).set(256, kLong, 1, width);
  auto at = static_cast<std::uint32_t>(tiff.bytes().size());
  return tiff.set(273, kLong, 1, at).set(279, kLong, 1, count).bytes() + strip;
}

// Random code streams, mostly valid (bytes, known codes, the code being
// defined, clears, widths up to 12 bits and full tables), now and then a bad
// code, an end code or a cut, read for images shorter than, as long as and
// longer than what they decode to, with byte counts short of, at and beyond
// the strip's bytes.  The reader must tell exactly what its twin tells.
TEST(LzwTwin, RandomStreamsDecodeAsTheReferenceDoes) {
  std::mt19937 random(14);
  std::set<std::string> seen;  // every outcome, so that none goes untested
  auto below = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
  for (int round = 0; round < 1500; ++round) {
    Lzw codes;
    const int length = 1 + static_cast<int>(below(round % 3 == 0 ? 6000 : 300));
    const unsigned runs = 1 + below(4);  // few choices: long runs of the code being defined
    for (int i = 0; i < length; ++i) {
      unsigned pick = below(1000);
      if (round % 3 == 0 && pick < 5) pick += 5;  // long streams run on to fill the table
      if (codes.next() >= 4096 && !codes.fresh()) {
        codes.code(pick < 500 ? kClear : below(256));
      } else if (codes.fresh()) {
        codes.code(pick < 5 ? kClear : pick < 8 ? 258 + below(50) : below(256) % (runs * 64));
      } else if (pick < 3) {
        codes.code(kClear);
      } else if (pick < 4) {
        codes.code(codes.next() + 1 + below(3));  // not yet defined
      } else if (pick < 5) {
        codes.code(kEnd);
      } else if (pick < 400) {
        codes.code(codes.next());
      } else if (pick < 700) {
        codes.code(258 + below(codes.next() - 258 + 1));
      } else {
        codes.code(below(256) % (runs * 64));
      }
    }
    if (below(3) > 0) codes.code(kEnd, below(4) == 0 ? 1 : 0);
    Bytes strip = codes.bytes();
    if (below(4) == 0) strip.resize(below(static_cast<unsigned>(strip.size()) + 1));
    if (below(5) == 0) strip.insert(strip.end(), 1 + below(3), static_cast<std::uint8_t>(below(256)));
    const std::uint32_t count = below(6) == 0 ? static_cast<std::uint32_t>(strip.size()) + 1 + below(4)
                                : below(6) == 0 ? below(static_cast<unsigned>(strip.size()) + 1)
                                                : static_cast<std::uint32_t>(strip.size());
    // Read for 2 bytes fewer to 2 more than the stream gives before it fails.
    const std::size_t most = ReferenceLzw(strip, count, SIZE_MAX).samples.size();
    const auto width = static_cast<std::uint32_t>(std::max<std::size_t>(most + below(5), 3) - 2);
    Outcome expected = ReferenceLzw(strip, count, width);
    Outcome got = Read(LzwAtEnd(width, strip, count));
    SCOPED_TRACE("round " + std::to_string(round));
    seen.insert(expected.failure.empty() ? "read" : expected.failure);
    seen.insert(expected.warnings.begin(), expected.warnings.end());
    ASSERT_EQ(got.failure, expected.failure);
    ASSERT_EQ(got.warnings, expected.warnings);
    if (expected.failure.empty()) {
      ASSERT_EQ(got.samples, expected.samples);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"read", "LZW too many data", "LZW too many code", "LZW missing end of code",
                                         "LZW too few codes.", "unexpected end of file.", "LZW unexpected end of code.",
                                         "LZW bad code after clear code.", "LZW missing clear code.", "LZW bad code."}));
}

INSTANTIATE_TEST_SUITE_P(Lzw, CraftedFile, ::testing::ValuesIn(kLzw), CaseName);
INSTANTIATE_TEST_SUITE_P(PackBits, CraftedFile, ::testing::ValuesIn(kPackBits), CaseName);
INSTANTIATE_TEST_SUITE_P(Deflate, CraftedFile, ::testing::ValuesIn(kDeflate), CaseName);

using imgio::detail::Codec;
using imgio::detail::LargestOutput;

// The longest output an LZW strip can give: each code the one being
// defined, so the k-th code gives k bytes.  The bound is exact while the
// codes are 9 bits, and within a factor 2 for a whole table.
TEST(LargestOutput, LzwBoundHoldsAndIsTight) {
  for (int defining : {7, 3838}) {
    Lzw codes{0};
    for (int c = 258; c < 258 + defining; ++c) codes.code(c);
    const std::uint64_t length = (defining + 1) * (defining + 2) / 2;
    Outcome out = Read(Compressed(5, 1, {codes.bytes()}).set(256, kLong, 1, static_cast<std::uint32_t>(length)).bytes());
    EXPECT_EQ(out.failure, "");
    ASSERT_EQ(out.samples.size(), length);
    std::uint64_t bound = LargestOutput(Codec::kLzw, codes.bytes().size());
    EXPECT_GE(bound, length);
    EXPECT_LT(bound, 2 * length);
    if (defining == 7) {
      EXPECT_EQ(bound, length);
    }
  }
}

// Runs of zeros, the best case of PackBits and Deflate, stay within the bound.
TEST(LargestOutput, PackBitsAndDeflateBoundsHold) {
  EXPECT_EQ(LargestOutput(Codec::kPackBits, 2), 128u);  // header 129, one byte
  EXPECT_EQ(LargestOutput(Codec::kPackBits, 3), 128u);
  for (std::size_t size : {1000, 1 << 20, 1 << 24}) {
    Bytes zeros(size, 0);
    EXPECT_LE(size, LargestOutput(Codec::kDeflate, Zlib(zeros).size())) << size;
  }
}

}  // namespace
