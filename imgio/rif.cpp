#include "rif.h"

#include <array>
#include <new>

#include "error.h"
#include "input_file.h"
#include "strip_decoders.h"

namespace imgio {
namespace {

enum : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4 };

enum : std::uint16_t {
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kFillOrder = 266,
  kDescription = 270,
  kStripOffsets = 273,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kPlanarConfiguration = 284,
  kPredictor = 317,
};

constexpr std::array<std::uint8_t, 256> BitOrderTable(bool reversed) {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 1 << (7 - b);
    table[i] = static_cast<std::uint8_t>(reversed ? r : i);
  }
  return table;
}
constexpr auto kBitN = BitOrderTable(false);  // fill order 1
constexpr auto kBitR = BitOrderTable(true);   // fill order 2: each byte bit-reversed

// One call's worth of state: the open file, its byte order and directory.
class TiffReader {
 public:
  explicit TiffReader(const std::string& path) : path_(path), file_(path) {
    if (!file_.is_open()) fail("file not found.");
    int first = byte();
    if (first != 'I' && first != 'M') fail("bad magic number.");
    motorola_ = first == 'M';
    if (byte() != first || get2() != 42) fail("bad magic number.");
    directory_ = get4();
    if (directory_ == 0) fail("no image file directory.");
  }

  [[noreturn]] void fail(const std::string& message) const { Error(path_ + " : " + message); }

  // ImageWidth and ImageLength.
  void readSize(int& width, int& height) {
    std::uint32_t w = number(kImageWidth, true).value_or(0);
    if (w == 0) fail("missing image size.");
    std::uint32_t h = number(kImageLength, true).value_or(0);
    if (h == 0) fail("missing image size.");
    if (w > INT32_MAX || h > INT32_MAX) fail("too large image size.");
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  }

  int readBps() {
    std::uint32_t bps = number(kBitsPerSample, false).value_or(1);
    if (bps < 1 || bps > 16) fail("bad bits per sample.");
    return static_cast<int>(bps);
  }

  // The text up to its first zero byte; read as it arrives, so a count that
  // the file cannot back costs no memory.
  std::optional<std::string> readDescription() {
    auto entry = find(kDescription);
    if (!entry || entry->type != kAscii) return std::nullopt;
    std::uint32_t n = entry->count;
    if (n > 4) file_.seek(get4());
    std::string text;
    try {
      for (std::uint32_t i = 0; i < n; ++i) {
        int c = file_.get();
        if (c < 0) fail("missing image description.");
        text.push_back(static_cast<char>(c));
      }
    } catch (const std::bad_alloc&) {
      fail("no allocatable memory for image description.");
    }
    return text.substr(0, text.find('\0'));
  }

  Buffer<std::uint16_t> readSamples(int width, int height, int bps);

 private:
  struct Entry {
    std::uint16_t type;
    std::uint32_t count;
  };

  int byte() {
    int c = file_.get();
    if (c < 0) fail("unexpected end of file.");
    return c;
  }
  std::uint32_t get2() {
    std::uint32_t a = byte(), b = byte();
    return motorola_ ? a << 8 | b : b << 8 | a;
  }
  std::uint32_t get4() {
    std::uint32_t a = get2(), b = get2();
    return motorola_ ? a << 16 | b : b << 16 | a;
  }

  // The first directory entry with `tag`, the file positioned at its value
  // field.  Every lookup rescans from the start, so tags may come in any order.
  std::optional<Entry> find(std::uint16_t tag) {
    file_.seek(directory_);
    std::uint32_t entries = get2();
    for (std::uint64_t i = 0, at = directory_ + 2ull; i < entries; ++i, at += 12) {
      file_.seek(at);
      if (get2() == tag) {
        std::uint16_t type = static_cast<std::uint16_t>(get2());
        return Entry{type, get4()};
      }
    }
    return std::nullopt;
  }

  // A single SHORT (or LONG where allowed); another form counts as absent.
  std::optional<std::uint32_t> number(std::uint16_t tag, bool longAllowed) {
    auto entry = find(tag);
    if (!entry || entry->count != 1) return std::nullopt;
    if (entry->type == kShort) return get2();
    if (entry->type == kLong && longAllowed) return get4();
    return std::nullopt;
  }

  Buffer<std::uint32_t> readStripTable(std::uint16_t tag, const char* what, std::uint32_t strips);

  template <class Decoder>
  void decode(Buffer<std::uint16_t>& samples, int width, int height, int bps, std::uint32_t rowsPerStrip,
              bool differenced, const std::uint8_t* order, const Buffer<std::uint32_t>& offsets,
              const Buffer<std::uint32_t>& counts);

  const std::string& path_;
  InputFile file_;
  bool motorola_ = false;
  std::uint32_t directory_ = 0;
};

Buffer<std::uint32_t> TiffReader::readStripTable(std::uint16_t tag, const char* what, std::uint32_t strips) {
  auto table = Buffer<std::uint32_t>::Allocate(strips);
  if (!table) fail(std::string("no allocatable memory for strip ") + what + ".");
  auto entry = find(tag);
  bool isShort = entry && entry->type == kShort;
  if (!entry || (!isShort && entry->type != kLong)) fail(std::string("missing strip ") + what + ".");
  if (entry->count != strips) fail(std::string("bad number of strip ") + what + ".");
  // Values that fit the 4-byte value field stand in it; others at its offset.
  if (strips > (isShort ? 2u : 1u)) file_.seek(get4());
  for (std::uint32_t s = 0; s < strips; ++s) table[s] = isShort ? get2() : get4();
  return table;
}

Buffer<std::uint16_t> TiffReader::readSamples(int width, int height, int bps) {
  std::uint32_t compression = number(kCompression, false).value_or(1);
  if (compression != 1 && compression != 5 && compression != 32773) fail("unknown image compression method.");
  auto photometric = number(kPhotometric, false);
  if (!photometric || (*photometric != 0 && *photometric != 1 && *photometric != 3 && *photometric != 4))
    fail("bad photometric interpretation.");
  std::uint32_t fillOrder = number(kFillOrder, false).value_or(1);
  if (fillOrder != 1 && fillOrder != 2) fail("unknown fill order.");
  auto samplesPerPixel = number(kSamplesPerPixel, false);
  if (samplesPerPixel && *samplesPerPixel != 1) fail("bad samples per pixel.");
  std::uint32_t rowsPerStrip = number(kRowsPerStrip, true).value_or(height);
  if (rowsPerStrip == 0) fail("bad rows per strip.");
  if (rowsPerStrip > static_cast<std::uint32_t>(height)) rowsPerStrip = height;
  auto planar = number(kPlanarConfiguration, false);
  if (planar && *planar != 1) fail("bad planar configuration.");
  std::uint32_t predictor = number(kPredictor, false).value_or(1);
  if (predictor != 1 && predictor != 2) fail("unknown differencing predictor.");

  auto samples = Buffer<std::uint16_t>::Allocate(static_cast<std::uint64_t>(width) * height);
  if (!samples) fail("no allocatable memory for cell.");
  // height < 2^31, so this sum cannot wrap.
  std::uint32_t strips = (static_cast<std::uint32_t>(height) + rowsPerStrip - 1) / rowsPerStrip;
  auto offsets = readStripTable(kStripOffsets, "offset", strips);
  auto counts = readStripTable(kStripByteCounts, "bytes count", strips);

  const std::uint8_t* order = fillOrder == 2 ? kBitR.data() : kBitN.data();
  bool differenced = predictor == 2;
  if (compression == 5)
    decode<detail::LzwDecoder>(samples, width, height, bps, rowsPerStrip, differenced, order, offsets, counts);
  else if (compression == 32773)
    decode<detail::PackBitsDecoder>(samples, width, height, bps, rowsPerStrip, differenced, order, offsets, counts);
  else
    decode<detail::NoneDecoder>(samples, width, height, bps, rowsPerStrip, differenced, order, offsets, counts);
  return samples;
}

// Rows never span strips, and each row starts on a fresh byte.
template <class Decoder>
void TiffReader::decode(Buffer<std::uint16_t>& samples, int width, int height, int bps, std::uint32_t rowsPerStrip,
                        bool differenced, const std::uint8_t* order, const Buffer<std::uint32_t>& offsets,
                        const Buffer<std::uint32_t>& counts) {
  detail::StripSource source(file_, path_, order);
  Decoder decoder(source);
  const unsigned mask = (1u << bps) - 1;
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(height); ++y) {
    if (y % rowsPerStrip == 0) decoder.start(offsets[y / rowsPerStrip], counts[y / rowsPerStrip]);
    std::uint16_t* row = samples.data() + static_cast<std::size_t>(y) * width;
    if (bps == 8) {
      for (int x = 0; x < width; ++x) row[x] = decoder.next();
    } else if (bps == 16) {  // two bytes in the file's byte order
      for (int x = 0; x < width; ++x) {
        unsigned a = decoder.next(), b = decoder.next();
        row[x] = static_cast<std::uint16_t>(motorola_ ? a << 8 | b : b << 8 | a);
      }
    } else {  // packed most significant bit first; leftover bits of the row's last byte are dropped
      std::uint32_t bits = 0;
      int held = 0;
      for (int x = 0; x < width; ++x) {
        for (; held < bps; held += 8) bits = bits << 8 | decoder.next();
        held -= bps;
        row[x] = static_cast<std::uint16_t>((bits >> held) & mask);
      }
    }
    if (y + 1 == static_cast<std::uint32_t>(height) || (y + 1) % rowsPerStrip == 0) decoder.finish();
    if (differenced)
      for (int x = 1; x < width; ++x) row[x] = static_cast<std::uint16_t>((row[x] + row[x - 1]) & mask);
  }
}

}  // namespace

void ReadImageFile(const std::string& path, int* width, int* height, int* bps, Buffer<std::uint16_t>* samples,
                   std::optional<std::string>* description) {
  TiffReader reader(path);
  int w = 0, h = 0, b = 0;
  if (width || height || samples) reader.readSize(w, h);
  if (bps || samples) b = reader.readBps();
  std::optional<std::string> text;
  if (description) text = reader.readDescription();
  if (samples) *samples = reader.readSamples(w, h, b);
  if (width) *width = w;
  if (height) *height = h;
  if (bps) *bps = b;
  if (description) *description = std::move(text);
}

Image ReadImage(const std::string& path) {
  Image image;
  ReadImageFile(path, &image.width, &image.height, &image.bps, &image.samples);
  return image;
}

}  // namespace imgio
