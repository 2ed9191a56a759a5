// The TIFF reader on crafted files: the container, the directory and its
// tags, the strip tables, and how decoded bytes become samples.  Compressed
// strips are the subject of imgio_decoders_test.cpp.
#include <gtest/gtest.h>

#include <random>

#include "input_file.h"
#include "tiff_fixture.h"

namespace {

using namespace tiff_fixture;

// A 2 x 1 image of 8 bits, samples 7 and 9, in one uncompressed strip.
Tiff Valid(char order = 'I') { return Gray(2, 1, 8, {{7, 9}}, order); }

Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The same tags as Gray, written in reverse order.
Bytes ReversedTags() {
  Tiff tiff;
  tiff.set(278, kLong, 1, 1).set(277, kShort, 1, 1).strips({{7, 9}});
  tiff.set(262, kShort, 1, 1).set(259, kShort, 1, 1).set(258, kShort, 1, 8).set(257, kShort, 1, 1);
  return tiff.set(256, kShort, 1, 2).bytes();
}

// A 3 x 3 image of 8 bits, samples 1..9, in 2 x 2 tiles padded with 0xEE.
Tiff Tiled() {
  constexpr std::uint8_t P = 0xEE;
  Tiff tiff;
  tiff.set(256, kShort, 1, 3).set(257, kShort, 1, 3).set(258, kShort, 1, 8).set(259, kShort, 1, 1);
  tiff.set(262, kShort, 1, 1).set(322, kShort, 1, 2).set(323, kShort, 1, 2);
  return tiff.tiles({{1, 2, 4, 5}, {3, P, 6, P}, {7, 8, P, P}, {9, P, P, P}});
}

const Case kTiles[] = {
    Gives("PaddedAtBothEdges", Tiled().bytes(), {1, 2, 3, 4, 5, 6, 7, 8, 9}),
    Gives("TileSizeAsLong", Tiled().set(322, kLong, 1, 2).bytes(), {1, 2, 3, 4, 5, 6, 7, 8, 9}),
    // differencing restarts in each row of each tile
    Gives("Predictor", Tiled().set(317, kShort, 1, 2).tiles({{1, 1, 4, 1}, {3, 0, 6, 0}, {7, 1, 0, 0}, {9, 0, 0, 0}}).bytes(),
          {1, 2, 3, 4, 5, 6, 7, 8, 9}),
    // strips win when a directory has both
    Gives("StripsBeforeTiles", Tiled().strips({{1, 2, 3, 4, 5, 6, 7, 8, 9}}).bytes(), {1, 2, 3, 4, 5, 6, 7, 8, 9}),
    Fails("NoTableAtAll", Tiled().erase(324).bytes(), "missing strip offset."),
    Fails("TileWidthAbsent", Tiled().erase(322).bytes(), "bad tile size."),
    Fails("TileLengthZero", Tiled().set(323, kShort, 1, 0).bytes(), "bad tile size."),
    Fails("TileTableTooShort", Tiled().set(324, kLong, 3, 0).bytes(), "bad number of tile offset."),
    Fails("TileCountsAbsent", Tiled().erase(325).bytes(), "missing tile bytes count."),
    Fails("TileTooShort", Tiled().tiles({{1, 2, 4, 5}, {3}, {7, 8, 0, 0}, {9, 0, 0, 0}}).bytes(), "too few codes."),
};

const Case kFaults[] = {
    Fails("EmptyFile", {}, "unexpected end of file."),
    Fails("OnlyOneByte", {'I'}, "unexpected end of file."),
    Fails("NotTiff", With(Valid().bytes(), 0, 'P'), "bad magic number."),
    Fails("MarkIM", With(Valid().bytes(), 1, 'M'), "bad magic number."),
    Fails("MarkMI", With(Valid('M').bytes(), 1, 'I'), "bad magic number."),
    // 42 in the other byte order: "II" followed by 00 2A
    Fails("MagicInWrongOrder", With(With(Valid().bytes(), 2, 0), 3, 42), "bad magic number."),
    Fails("DirectoryOffsetZero", Valid().directoryAt(0).bytes(), "no image file directory."),
    Fails("DirectoryPastEnd", Valid().directoryAt(4000).bytes(), "unexpected end of file."),
    Fails("DirectoryCutShort", Cut(Valid().bytes(), 30), "unexpected end of file."),
    Fails("WidthAbsent", Valid().erase(256).bytes(), "missing image size."),
    Fails("WidthZero", Valid().set(256, kShort, 1, 0).bytes(), "missing image size."),
    Fails("WidthAsByte", Valid().set(256, kByte, 1, 2).bytes(), "missing image size."),
    Fails("WidthCountTwo", Valid().set(256, kShort, 2, 2).bytes(), "missing image size."),
    Fails("HeightAbsent", Valid().erase(257).bytes(), "missing image size."),
    Fails("WidthNegative", Valid().set(256, kLong, 1, 0x80000000).bytes(), "too large image size."),
    Fails("HeightNegative", Valid().set(257, kLong, 1, 0xFFFFFFFF).bytes(), "too large image size."),
    // sizes are checked before the depth
    Fails("SizeBeforeDepth", Valid().erase(257).set(258, kShort, 1, 17).bytes(), "missing image size."),
    Fails("DepthZero", Valid().set(258, kShort, 1, 0).bytes(), "bad bits per sample."),
    Fails("Depth17", Valid().set(258, kShort, 1, 17).bytes(), "bad bits per sample."),
    Fails("CompressionJpeg", Valid().set(259, kShort, 1, 7).bytes(), "unknown image compression method."),
    Fails("CompressionBeforePhotometric", Valid().set(259, kShort, 1, 2).erase(262).bytes(),
          "unknown image compression method."),
    Fails("PhotometricAbsent", Valid().erase(262).bytes(), "bad photometric interpretation."),
    Fails("PhotometricAsLong", Valid().set(262, kLong, 1, 1).bytes(), "bad photometric interpretation."),
    Fails("PhotometricRgb", Valid().set(262, kShort, 1, 2).bytes(), "bad photometric interpretation."),
    Fails("Photometric5", Valid().set(262, kShort, 1, 5).bytes(), "bad photometric interpretation."),
    // one BitsPerSample per sample counts as absent (1 bit); the RGB marking refuses the file
    Fails("RgbImage", Valid().set(258, kShort, 3, 8).set(262, kShort, 1, 2).bytes(), "bad photometric interpretation."),
    Fails("FillOrder0", Valid().set(266, kShort, 1, 0).bytes(), "unknown fill order."),
    Fails("FillOrder3", Valid().set(266, kShort, 1, 3).bytes(), "unknown fill order."),
    Fails("ThreeSamplesPerPixel", Valid().set(277, kShort, 1, 3).bytes(), "bad samples per pixel."),
    Fails("RowsPerStripZero", Valid().set(278, kShort, 1, 0).bytes(), "bad rows per strip."),
    Fails("PlanesSeparate", Valid().set(284, kShort, 1, 2).bytes(), "bad planar configuration."),
    Fails("Predictor3", Valid().set(317, kShort, 1, 3).bytes(), "unknown differencing predictor."),
    // (2^31 - 1)^2 samples: no allocator can give them
    Fails("HugeImage", Valid().set(256, kLong, 1, 0x7FFFFFFF).set(257, kLong, 1, 0x7FFFFFFF).bytes(),
          "no allocatable memory for cell."),
    Fails("StripOffsetsAbsent", Valid().erase(273).bytes(), "missing strip offset."),
    Fails("StripOffsetsAscii", Valid().set(273, kAscii, 1, 0).bytes(), "missing strip offset."),
    Fails("StripCountsAbsent", Valid().erase(279).bytes(), "missing strip bytes count."),
    Fails("StripCountsAsByte", Valid().set(279, kByte, 1, 2).bytes(), "missing strip bytes count."),
    Fails("StripOffsetsTwoForOneStrip", Valid().set(273, kLong, 2, 8).bytes(), "bad number of strip offset."),
    // 2 rows in strips of 1: two strips, but one count
    Fails("StripCountsOneForTwoStrips", Gray(2, 2, 8, {{1, 2}, {3, 4}}).set(279, kShort, 1, 2).bytes(),
          "bad number of strip bytes count."),
    Fails("StripTableOutOfFile", Gray(2, 2, 8, {{1, 2}, {3, 4}}).set(273, kLong, 2, 5000).bytes(),
          "unexpected end of file."),
    Fails("StripPastEnd", Valid().set(273, kLong, 1, 5000).bytes(), "unexpected end of file."),
    Fails("StripTooShort", Valid().set(279, kLong, 1, 1).bytes(), "too few codes."),
};

const Case kImages[] = {
    Gives("TwoSamples", Valid().bytes(), {7, 9}),
    Gives("BigEndian16", Gray(2, 1, 16, {{0x12, 0x34, 0xAB, 0xCD}}, 'M').bytes(), {0x1234, 0xABCD}),
    Gives("LittleEndian16", Gray(2, 1, 16, {{0x34, 0x12, 0xCD, 0xAB}}).bytes(), {0x1234, 0xABCD}),
    Gives("SizesAsLong", Valid().set(256, kLong, 1, 2).set(257, kLong, 1, 1).bytes(), {7, 9}),
    Gives("TagsInAnyOrder", ReversedTags(), {7, 9}),
    Gives("FirstOfTwoStripOffsets", Valid().add(273, kLong, 1, 5000).bytes(), {7, 9}),
    // without RowsPerStrip the image is one strip
    Gives("RowsPerStripAbsent", Gray(1, 3, 8, {{1, 2, 3}}).erase(278).bytes(), {1, 2, 3}),
    Gives("RowsPerStripAllOnes", Gray(1, 3, 8, {{1, 2, 3}}).set(278, kLong, 1, 0xFFFFFFFF).bytes(), {1, 2, 3}),
    Gives("RowsPerStripShortAboveHeight", Gray(1, 3, 8, {{1, 2, 3}}).set(278, kShort, 1, 9).bytes(), {1, 2, 3}),
    // SHORT tables: two values stand in the field, three lie out of line
    Gives("ShortStripTablesInField", Gray(1, 2, 8, {{1}, {2}}).strips({{1}, {2}}, kShort).bytes(), {1, 2}),
    Gives("ShortStripTablesOutOfLine", Gray(1, 3, 8, {{1}, {2}, {3}}).strips({{1}, {2}, {3}}, kShort).bytes(), {1, 2, 3}),
    Gives("LongStripTablesOutOfLine", Gray(2, 3, 8, {{1, 2, 3, 4}, {5, 6}}).bytes(), {1, 2, 3, 4, 5, 6}),
    Gives("SamplesPerPixelAbsent", Valid().erase(277).bytes(), {7, 9}),
    Gives("SamplesPerPixelAsLongIgnored", Valid().set(277, kLong, 1, 3).bytes(), {7, 9}),
    Gives("PlanarAsLongIgnored", Valid().set(284, kLong, 1, 2).bytes(), {7, 9}),
    Gives("PlanarContiguous", Valid().set(284, kShort, 1, 1).bytes(), {7, 9}),
    // the photometric interpretation never changes a sample
    Gives("WhiteIsZero1Bit", Gray(10, 1, 1, {{0b10110010, 0b11000000}}).set(262, kShort, 1, 0).bytes(),
          {1, 0, 1, 1, 0, 0, 1, 0, 1, 1}),
    Gives("Palette", Valid().set(262, kShort, 1, 3).bytes(), {7, 9}),
    Gives("TransparencyMask", Valid().set(262, kShort, 1, 4).bytes(), {7, 9}),
    // each row starts on a fresh byte; the row's leftover bits (all ones here) are dropped
    Gives("Depth12OddWidth", Gray(3, 2, 12, {{0xAB, 0xC1, 0x23, 0xFE, 0xDF, 0x00, 0x18, 0x00, 0xFF, 0xFF}}).bytes(),
          {0xABC, 0x123, 0xFED, 0x001, 0x800, 0xFFF}),
    Gives("Depth2", Gray(5, 2, 2, {{0b11000110, 0xFF, 0b00011011, 0x3F}}).bytes(), {3, 0, 1, 2, 3, 0, 1, 2, 3, 0}),
    Gives("Depth7", Gray(3, 1, 7, {{0x81, 0xFF, 0x0F}}).bytes(), {64, 127, 97}),
    // horizontal differencing wraps modulo 2^bps, and restarts in each row
    Gives("Predictor16", Gray(2, 2, 16, {{0xFF, 0xFF, 2, 0, 1, 0, 0xFF, 0xFF}}).set(317, kShort, 1, 2).bytes(),
          {0xFFFF, 1, 1, 0}),
    Gives("Predictor8", Gray(3, 1, 8, {{200, 100, 1}}).set(317, kShort, 1, 2).bytes(), {200, 44, 45}),
    Gives("Predictor4", Gray(4, 1, 4, {{0xF1, 0xF2}}).set(317, kShort, 1, 2).bytes(), {15, 0, 15, 1}),
    Gives("PredictorNone", Valid().set(317, kShort, 1, 1).bytes(), {7, 9}),
    Gives("FillOrder2", Gray(3, 1, 8, {{0x01, 0x80, 0x0F}}).set(266, kShort, 1, 2).bytes(), {0x80, 0x01, 0xF0}),
    // the bytes are reversed before the byte order assembles them
    Gives("FillOrder2BigEndian16", Gray(1, 1, 16, {{0x01, 0x03}}, 'M').set(266, kShort, 1, 2).bytes(), {0x80C0}),
    Gives("FillOrder1", Valid().set(266, kShort, 1, 1).bytes(), {7, 9}),
    Gives("StripLongerThanNeeded", Gray(2, 1, 8, {{7, 9, 11}}).bytes(), {7, 9}, {"too many codes"}),
};

INSTANTIATE_TEST_SUITE_P(Faults, CraftedFile, ::testing::ValuesIn(kFaults), CaseName);
INSTANTIATE_TEST_SUITE_P(Images, CraftedFile, ::testing::ValuesIn(kImages), CaseName);
INSTANTIATE_TEST_SUITE_P(Tiles, CraftedFile, ::testing::ValuesIn(kTiles), CaseName);

TEST(Reader, MissingFile) {
  const std::string path = ::testing::TempDir() + "no such file.tif";
  int width;
  try {
    imgio::ReadImageFile(path, &width, nullptr, nullptr, nullptr);
    FAIL();
  } catch (const imgio::Failure& failure) {
    EXPECT_EQ(failure.what(), path + " : file not found.");
  }
}

// The header-only read of ReadImageFile, or its failure.
std::string Header(const Bytes& file, bool size, bool bps, bool description) {
  Store(file);
  int w = 0, h = 0, b = 0;
  std::optional<std::string> d;
  try {
    imgio::ReadImageFile(StorePath(), size ? &w : nullptr, size ? &h : nullptr, bps ? &b : nullptr, nullptr,
                         description ? &d : nullptr);
  } catch (const imgio::Failure& failure) {
    return std::string(failure.what()).substr(StorePath().size() + 3);
  }
  return std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(b) + " " + d.value_or("(none)");
}

TEST(Reader, ReadsOnlyWhatIsAsked) {
  // with nothing asked the header is still checked
  EXPECT_EQ(Header(Valid().bytes(), false, false, false), "0 0 0 (none)");
  EXPECT_EQ(Header(With(Valid().bytes(), 1, 'M'), false, false, false), "bad magic number.");
  EXPECT_EQ(Header(Valid().directoryAt(0).bytes(), false, false, false), "no image file directory.");
  // the size alone ignores a bad depth, the depth alone a missing size
  Tiff broken = Valid().set(258, kShort, 1, 17).erase(262);
  EXPECT_EQ(Header(broken.bytes(), true, false, false), "2 1 0 (none)");
  EXPECT_EQ(Header(broken.bytes(), false, true, false), "bad bits per sample.");
  EXPECT_EQ(Header(Valid().erase(256).bytes(), false, true, false), "0 0 8 (none)");
  // one BitsPerSample value per sample counts as absent: 1 bit
  EXPECT_EQ(Header(Valid().set(258, kShort, 3, 8).set(262, kShort, 1, 2).bytes(), true, true, false), "2 1 1 (none)");
  // the description is read only when asked for
  Tiff lost = Valid().set(270, kAscii, 10, 5000);
  EXPECT_EQ(Header(lost.bytes(), true, true, false), "2 1 8 (none)");
  EXPECT_EQ(Header(lost.bytes(), true, true, true), "missing image description.");
}

TEST(Reader, Description) {
  auto description = [](const Tiff& tiff) { return Header(tiff.bytes(), false, false, true); };
  EXPECT_EQ(description(Valid()), "0 0 0 (none)");
  EXPECT_EQ(description(Valid().text(270, "abc")), "0 0 0 abc");        // in the field
  EXPECT_EQ(description(Valid().text(270, "abcdef")), "0 0 0 abcdef");  // out of line
  EXPECT_EQ(description(Valid().data(270, kAscii, 6, {'a', 'b', 0, 'c', 'd', 0})), "0 0 0 ab");
  EXPECT_EQ(description(Valid().data(270, kAscii, 0, {})), "0 0 0 ");
  EXPECT_EQ(description(Valid().data(270, kByte, 4, {'a', 'b', 'c', 0})), "0 0 0 (none)");
  EXPECT_EQ(description(Valid().set(270, kAscii, 0xFFFFFFFF, 0)), "missing image description.");
}

// The buffered source must read exactly like the file wherever a seek lands:
// inside the buffer, just past it, backwards, at and beyond the end.
TEST(InputFile, ReadsLikeTheFileAfterAnySeek) {
  std::mt19937 random(5);
  Bytes content(3 * 65536 + 123);
  for (auto& b : content) b = static_cast<std::uint8_t>(random());
  Store(content);
  imgio::InputFile file(StorePath());
  ASSERT_TRUE(file.is_open());
  const std::uint64_t size = content.size();
  // (seek target, bytes read): the buffer first holds bytes 0..65535, so the
  // second seek lands just past it; then back across a boundary, the end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {
      {0, 10}, {65536 + 40, 10}, {65535, 3}, {131071, 70000}, {size - 1, 5}, {size + 5, 2}, {3, 1}};
  for (int i = 0; i < 40; ++i) steps.emplace_back(random() % (size + 10), random() % 70000);
  for (auto [at, length] : steps) {
    file.seek(at);
    for (std::uint64_t k = at; k < at + length; ++k) {
      int expected = k < size ? content[k] : -1;
      ASSERT_EQ(file.get(), expected) << "seek to " << at << ", byte " << k;
    }
  }
}

}  // namespace
