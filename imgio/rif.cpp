#include "rif.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <unordered_set>

#include "error.h"
#include "input_file.h"
#include "strip_decoders.h"

namespace imgio {
namespace {

enum : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kLong8 = 16 };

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
  kXResolution = 282,
  kYResolution = 283,
  kPlanarConfiguration = 284,
  kResolutionUnit = 296,
  kPredictor = 317,
  kTileWidth = 322,
  kTileLength = 323,
  kTileOffsets = 324,
  kTileByteCounts = 325,
  kSampleFormat = 339,
};

// A multi-page file is walked whole when it is opened; a chain longer than
// this is taken for a hostile file rather than a stack.
constexpr std::size_t kMostPages = std::size_t{1} << 20;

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

// Bytes a decoded sample takes in memory (see Page).
int SampleBytes(int bps) { return bps <= 16 ? 2 : bps / 8; }

// One row of `count` samples from its decoded bytes: whole bytes of 8 to 64
// bits in the file's byte order, or narrower samples packed most significant
// bit first (the leftover bits of the row's last byte are dropped).
template <class T>
void Unpack(const std::uint8_t* bytes, std::size_t count, int bps, bool motorola, T* out) {
  if (bps == 8) {
    std::copy(bytes, bytes + count, out);
  } else if (bps % 8 == 0) {
    const int size = bps / 8;
    for (std::size_t x = 0; x < count; ++x, bytes += size) {
      T value = 0;
      if (motorola)
        for (int i = 0; i < size; ++i) value = static_cast<T>(value << 8 | bytes[i]);
      else
        for (int i = size - 1; i >= 0; --i) value = static_cast<T>(value << 8 | bytes[i]);
      out[x] = value;
    }
  } else {
    const unsigned mask = (1u << bps) - 1;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t x = 0; x < count; ++x) {
      for (; held < bps; held += 8) bits = bits << 8 | *bytes++;
      held -= bps;
      out[x] = static_cast<T>((bits >> held) & mask);
    }
  }
}

// How samples were differenced before compression (the Predictor tag).
enum class Predictor { kNone = 1, kHorizontal = 2, kFloatingPoint = 3 };

// Undoes the floating-point predictor on one row of `count` samples of
// `size` bytes: the row's bytes were differenced one from the next after
// being laid out as byte planes, the most significant byte of every sample
// first.  Writes the samples into `out` most significant byte first,
// whatever the file's byte order; `planes` is scratch of the row's size.
void UndoFloatingPoint(const std::uint8_t* row, std::size_t count, int size, std::uint8_t* planes,
                              std::uint8_t* out) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count * size; ++i) planes[i] = sum = static_cast<std::uint8_t>(sum + row[i]);
  for (std::size_t x = 0; x < count; ++x)
    for (int k = 0; k < size; ++k) out[x * size + k] = planes[k * count + x];
}

// Undoes horizontal differencing: sums wrap modulo 2^bps.
template <class T>
void Undifference(T* row, std::size_t count, int bps) {
  const T mask = bps >= static_cast<int>(8 * sizeof(T)) ? static_cast<T>(~T{0}) : static_cast<T>((T{1} << bps) - 1);
  for (std::size_t x = 1; x < count; ++x) row[x] = static_cast<T>((row[x] + row[x - 1]) & mask);
}

}  // namespace

namespace detail {

// The rules a read follows: the tools' (first image, unsigned samples up to
// 16 bits, messages as they always were) or those of TiffFile.
enum class Rules { kTools, kPages };

// One open file: its byte order, its form (classic or BigTIFF) and the
// directory being read.
class TiffReader {
 public:
  TiffReader(const std::string& path, Rules rules) : path_(path), file_(path), rules_(rules) {
    if (!file_.is_open()) fail("file not found.");
    int first = byte();
    if (first != 'I' && first != 'M') fail("bad magic number.");
    motorola_ = first == 'M';
    if (byte() != first) fail("bad magic number.");
    std::uint32_t version = get2();
    if (version == 43) {  // BigTIFF: the offset size (8) and a reserved 0 follow
      big_ = true;
      if (get2() != 8 || get2() != 0) fail("bad magic number.");
    } else if (version != 42) {
      fail("bad magic number.");
    }
    directory_ = offset();
    if (directory_ == 0) fail("no image file directory.");
  }

  [[noreturn]] void fail(const std::string& message) const { Error(path_ + " : " + message); }

  void select(std::uint64_t directory) { directory_ = directory; }

  // The offsets of every directory in the chain, from the first.
  std::vector<std::uint64_t> chain() {
    std::vector<std::uint64_t> directories;
    std::unordered_set<std::uint64_t> seen;
    for (std::uint64_t at = directory_; at != 0;) {
      if (!seen.insert(at).second) fail("image file directory loop.");
      if (directories.size() == kMostPages) fail("too many images.");
      directories.push_back(at);
      file_.seek(at);
      std::uint64_t entries = big_ ? get8() : get2();
      if (entries > (UINT64_MAX - at) / 32) fail("unexpected end of file.");  // beyond any file
      file_.seek(at + (big_ ? 8 : 2) + entries * entrySize());
      at = offset();
    }
    return directories;
  }

  // ImageWidth and ImageLength.
  void readSize(int& width, int& height) {
    std::uint64_t w = number(kImageWidth, true).value_or(0);
    if (w == 0) fail("missing image size.");
    std::uint64_t h = number(kImageLength, true).value_or(0);
    if (h == 0) fail("missing image size.");
    if (w > INT32_MAX || h > INT32_MAX) fail("too large image size.");
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  }

  // BitsPerSample under the tools' rules.
  int readBps() {
    std::uint64_t bps = number(kBitsPerSample, false).value_or(1);
    if (bps < 1 || bps > 16) fail("bad bits per sample.");
    return static_cast<int>(bps);
  }

  // Size, bits per sample and sample format under TiffFile's rules.
  PageShape readShape() {
    PageShape shape;
    readSize(shape.width, shape.height);
    std::uint64_t bps = number(kBitsPerSample, false).value_or(1);
    std::uint64_t format = number(kSampleFormat, false).value_or(1);
    if (format < 1 || format > 3) fail("bad sample format.");
    shape.format = static_cast<SampleFormat>(format);
    bool known = shape.format == SampleFormat::kUnsigned ? (bps >= 1 && bps <= 16) || bps == 32
                 : shape.format == SampleFormat::kSigned ? bps == 8 || bps == 16 || bps == 32
                                                         : bps == 32 || bps == 64;
    if (!known) fail("bad bits per sample.");
    shape.bps = static_cast<int>(bps);
    return shape;
  }

  // The text up to its first zero byte; read as it arrives, so a count that
  // the file cannot back costs no memory.
  std::optional<std::string> readDescription() {
    auto entry = find(kDescription);
    if (!entry || entry->type != kAscii) return std::nullopt;
    std::uint64_t n = entry->count;
    if (n > fieldSize()) file_.seek(offset());
    std::string text;
    try {
      for (std::uint64_t i = 0; i < n; ++i) {
        int c = file_.get();
        if (c < 0) fail("missing image description.");
        text.push_back(static_cast<char>(c));
      }
    } catch (const std::bad_alloc&) {
      fail("no allocatable memory for image description.");
    }
    return text.substr(0, text.find('\0'));
  }

  // XResolution, YResolution and ResolutionUnit, when both resolutions are
  // there as one RATIONAL each.
  std::optional<Resolution> readResolution() {
    auto x = rational(kXResolution), y = rational(kYResolution);
    if (!x || !y) return std::nullopt;
    return Resolution{*x, *y, static_cast<int>(number(kResolutionUnit, false).value_or(2))};
  }

  // How the pixel data is stored: every tag checked before the samples are
  // allocated.
  struct Plan {
    Codec codec;
    const std::uint8_t* order;
    Predictor predictor;
    std::uint32_t rowsPerStrip;
  };
  Plan plan(int height);

  // Reads the strip or tile tables and decodes every sample into `samples`
  // (width x height of them, allocated by the caller after plan()).
  template <class T>
  void readPixels(T* samples, int width, int height, int bps, const Plan& plan);

  // The share of decodeBudget that the selected image's samples take at the
  // least (whole rows of bytes, tile padding aside); 0 when it is unbounded.
  double budgetShare(const PageShape& shape) {
    const std::uint64_t budget = decodeBudget(plan(shape.height).codec);
    if (budget == UINT64_MAX) return 0;
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(shape.width) * shape.bps + 7) / 8;
    return static_cast<double>(rowBytes) * shape.height / static_cast<double>(budget);
  }

 private:
  struct Entry {
    std::uint16_t type;
    std::uint64_t count;
  };

  // How the image is cut: strips are chunks as wide as the image.  Tiles
  // are decoded whole, padding included; a strip only down to the last row.
  struct Chunks {
    std::uint64_t width = 0, length = 0;  // samples across, rows
    std::uint64_t across = 0;             // chunks side by side
    bool tiles = false;
    Buffer<std::uint64_t> offsets, counts;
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
  std::uint64_t get8() {
    std::uint64_t a = get4(), b = get4();
    return motorola_ ? a << 32 | b : b << 32 | a;
  }
  // A file offset: 4 bytes, 8 in BigTIFF.
  std::uint64_t offset() { return big_ ? get8() : get4(); }
  unsigned fieldSize() const { return big_ ? 8 : 4; }
  unsigned entrySize() const { return big_ ? 20 : 12; }

  // The first directory entry with `tag`, the file positioned at its value
  // field.  Every lookup rescans from the start, so tags may come in any order.
  std::optional<Entry> find(std::uint16_t tag) {
    file_.seek(directory_);
    std::uint64_t entries = big_ ? get8() : get2();
    for (std::uint64_t i = 0, at = directory_ + (big_ ? 8 : 2); i < entries; ++i, at += entrySize()) {
      file_.seek(at);
      if (get2() == tag) {
        std::uint16_t type = static_cast<std::uint16_t>(get2());
        return Entry{type, big_ ? get8() : get4()};
      }
    }
    return std::nullopt;
  }

  // A single SHORT (or LONG where allowed, and LONG8 in BigTIFF); another
  // form counts as absent.
  std::optional<std::uint64_t> number(std::uint16_t tag, bool longAllowed) {
    auto entry = find(tag);
    if (!entry || entry->count != 1) return std::nullopt;
    if (entry->type == kShort) return get2();
    if (entry->type == kLong && longAllowed) return get4();
    if (entry->type == kLong8 && longAllowed && big_) return get8();
    return std::nullopt;
  }

  // A single RATIONAL as a number (a zero denominator makes it infinite or
  // NaN); another form counts as absent.
  std::optional<double> rational(std::uint16_t tag) {
    auto entry = find(tag);
    if (!entry || entry->type != kRational || entry->count != 1) return std::nullopt;
    if (fieldSize() < 8) file_.seek(offset());
    const double numerator = get4();
    return numerator / get4();
  }

  Buffer<std::uint64_t> readTable(std::uint16_t tag, const std::string& what, std::uint64_t count);
  Chunks readChunks(int width, int height, int bps, const Plan& plan);

  // The most bytes this file's size lets `codec` decode; unbounded when the
  // size is unknown (a pipe).
  std::uint64_t decodeBudget(Codec codec) const {
    struct stat status;
    if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return UINT64_MAX;
    return LargestOutput(codec, static_cast<std::uint64_t>(status.st_size));
  }

  template <class Decoder, class T>
  void decode(T* samples, int width, int height, int bps, Codec codec, const Chunks& chunks, Predictor predictor,
              const std::uint8_t* order);

  const std::string path_;
  InputFile file_;
  Rules rules_;
  bool motorola_ = false;
  bool big_ = false;
  std::uint64_t directory_ = 0;
};

TiffReader::Plan TiffReader::plan(int height) {
  std::uint64_t compression = number(kCompression, false).value_or(1);
  Codec codec;
  if (compression == 1)
    codec = Codec::kNone;
  else if (compression == 5)
    codec = Codec::kLzw;
  else if (compression == 32773)
    codec = Codec::kPackBits;
  else if (compression == 8 || compression == 32946)
    codec = Codec::kDeflate;
  else if (rules_ == Rules::kTools)
    fail("unknown image compression method.");
  else
    fail("unknown image compression method " + std::to_string(compression) + " (convert it with tiffcp -c lzw).");
  auto photometric = number(kPhotometric, false);
  if (!photometric || (*photometric != 0 && *photometric != 1 && *photometric != 3 && *photometric != 4))
    fail("bad photometric interpretation.");
  std::uint64_t fillOrder = number(kFillOrder, false).value_or(1);
  if (fillOrder != 1 && fillOrder != 2) fail("unknown fill order.");
  auto samplesPerPixel = number(kSamplesPerPixel, false);
  if (samplesPerPixel && *samplesPerPixel != 1) fail("bad samples per pixel.");
  std::uint64_t rowsPerStrip = number(kRowsPerStrip, true).value_or(height);
  if (rowsPerStrip == 0) fail("bad rows per strip.");
  rowsPerStrip = std::min<std::uint64_t>(rowsPerStrip, height);
  auto planar = number(kPlanarConfiguration, false);
  if (planar && *planar != 1) fail("bad planar configuration.");
  // The floating-point predictor only where floats can be read; its
  // samples' form is checked with the sample format (TiffFile::read).
  std::uint64_t predictor = number(kPredictor, false).value_or(1);
  if (rules_ == Rules::kTools && predictor != 1 && predictor != 2) fail("unknown differencing predictor.");
  if (predictor < 1 || predictor > 3)
    fail("unknown differencing predictor " + std::to_string(predictor) + " (convert it with tiffcp -c none).");
  return {codec, fillOrder == 2 ? kBitR.data() : kBitN.data(), static_cast<Predictor>(predictor),
          static_cast<std::uint32_t>(rowsPerStrip)};
}

// `what` names the table in messages: "strip offset", "tile bytes count".
Buffer<std::uint64_t> TiffReader::readTable(std::uint16_t tag, const std::string& what, std::uint64_t count) {
  auto table = Buffer<std::uint64_t>::Allocate(count);
  if (!table) fail("no allocatable memory for " + what + ".");
  auto entry = find(tag);
  unsigned size = !entry                                  ? 0
                  : entry->type == kShort                 ? 2
                  : entry->type == kLong                  ? 4
                  : entry->type == kLong8 && big_         ? 8
                                                          : 0;
  if (size == 0) fail("missing " + what + ".");
  if (entry->count != count) fail("bad number of " + what + ".");
  // Values that fit the value field stand in it; others at its offset.
  if (count * size > fieldSize()) file_.seek(offset());
  for (std::uint64_t s = 0; s < count; ++s) table[s] = size == 2 ? get2() : size == 4 ? get4() : get8();
  return table;
}

// Strips unless the directory has tile offsets and no strip offsets.
TiffReader::Chunks TiffReader::readChunks(int width, int height, int bps, const Plan& plan) {
  Chunks chunks;
  if (find(kStripOffsets) || !find(kTileOffsets)) {
    chunks.width = width;
    chunks.length = plan.rowsPerStrip;
    chunks.across = 1;
    // height < 2^31, so this sum cannot wrap.
    std::uint64_t strips = (static_cast<std::uint64_t>(height) + plan.rowsPerStrip - 1) / plan.rowsPerStrip;
    chunks.offsets = readTable(kStripOffsets, "strip offset", strips);
    chunks.counts = readTable(kStripByteCounts, "strip bytes count", strips);
    return chunks;
  }
  chunks.tiles = true;
  chunks.width = number(kTileWidth, true).value_or(0);
  chunks.length = number(kTileLength, true).value_or(0);
  if (chunks.width == 0 || chunks.length == 0 || chunks.width > INT32_MAX || chunks.length > INT32_MAX)
    fail("bad tile size.");
  // A tile's decoded size must fit a 64-bit count with room to add it up.
  if ((chunks.width * bps + 7) / 8 > (std::uint64_t{1} << 62) / chunks.length) fail("bad tile size.");
  chunks.across = (width + chunks.width - 1) / chunks.width;
  std::uint64_t down = (height + chunks.length - 1) / chunks.length;
  chunks.offsets = readTable(kTileOffsets, "tile offset", chunks.across * down);
  chunks.counts = readTable(kTileByteCounts, "tile bytes count", chunks.across * down);
  return chunks;
}

template <class T>
void TiffReader::readPixels(T* samples, int width, int height, int bps, const Plan& plan) {
  Chunks chunks = readChunks(width, height, bps, plan);
  auto run = [&]<class Decoder>() {
    decode<Decoder>(samples, width, height, bps, plan.codec, chunks, plan.predictor, plan.order);
  };
  switch (plan.codec) {
    case Codec::kNone:
      return run.template operator()<RowsOf<NoneDecoder>>();
    case Codec::kLzw:
      return run.template operator()<LzwDecoder>();
    case Codec::kPackBits:
      return run.template operator()<RowsOf<PackBitsDecoder>>();
    case Codec::kDeflate:
      return run.template operator()<DeflateDecoder>();
  }
}

// Rows never span chunks, and each row starts on a fresh byte.  The chunks'
// decoded bytes, added up, may not pass what the whole file could decode to:
// chunks that each decode within their own bytes can only pass it by sharing
// bytes, which would let a small file claim an image of any size.
template <class Decoder, class T>
void TiffReader::decode(T* samples, int width, int height, int bps, Codec codec, const Chunks& chunks,
                        Predictor predictor, const std::uint8_t* order) {
  StripSource source(file_, path_, order);
  Decoder decoder(source);
  const std::uint64_t rowBytes = (chunks.width * bps + 7) / 8;
  auto rowBuffer = Buffer<std::uint8_t>::Allocate(rowBytes);
  const bool floatingPoint = predictor == Predictor::kFloatingPoint;
  auto planes = Buffer<std::uint8_t>::Allocate(floatingPoint ? rowBytes : 0);
  auto unshuffled = Buffer<std::uint8_t>::Allocate(floatingPoint ? rowBytes : 0);
  if (!rowBuffer || !planes || !unshuffled) fail("no allocatable memory for cell.");
  const std::uint64_t budget = decodeBudget(codec);
  std::uint64_t decoded = 0;
  for (std::size_t c = 0; c < chunks.offsets.size(); ++c) {
    const std::uint64_t y0 = c / chunks.across * chunks.length, x0 = c % chunks.across * chunks.width;
    const std::uint64_t rows = chunks.tiles ? chunks.length : std::min<std::uint64_t>(chunks.length, height - y0);
    const std::size_t count = std::min<std::uint64_t>(chunks.width, width - x0);
    decoder.start(chunks.offsets[c], chunks.counts[c], rows * rowBytes);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint8_t* bytes = decoder.row(rowBuffer.data(), rowBytes);
      if (y0 + r >= static_cast<std::uint64_t>(height)) continue;  // a bottom tile's padding
      T* row = samples + (y0 + r) * width + x0;
      if (floatingPoint) {
        UndoFloatingPoint(bytes, chunks.width, bps / 8, planes.data(), unshuffled.data());
        Unpack(unshuffled.data(), count, bps, true, row);
      } else {
        Unpack(bytes, count, bps, motorola_, row);
        if (predictor == Predictor::kHorizontal) Undifference(row, count, bps);
      }
    }
    decoder.finish();
    decoded += rows * rowBytes;
    if (decoded > budget) fail("image data larger than the file can hold.");
  }
}

}  // namespace detail

void ReadImageFile(const std::string& path, int* width, int* height, int* bps, Buffer<std::uint16_t>* samples,
                   std::optional<std::string>* description) {
  detail::TiffReader reader(path, detail::Rules::kTools);
  int w = 0, h = 0, b = 0;
  if (width || height || samples) reader.readSize(w, h);
  if (bps || samples) b = reader.readBps();
  std::optional<std::string> text;
  if (description) text = reader.readDescription();
  Buffer<std::uint16_t> pixels;
  if (samples) {
    auto plan = reader.plan(h);
    pixels = Buffer<std::uint16_t>::Allocate(static_cast<std::uint64_t>(w) * h);
    if (!pixels) reader.fail("no allocatable memory for cell.");
    reader.readPixels(pixels.data(), w, h, b, plan);
  }
  if (width) *width = w;
  if (height) *height = h;
  if (bps) *bps = b;
  if (samples) *samples = std::move(pixels);
  if (description) *description = std::move(text);
}

Image ReadImage(const std::string& path) {
  Image image;
  ReadImageFile(path, &image.width, &image.height, &image.bps, &image.samples);
  return image;
}

// Each image is checked against the file's bytes as it is read; over the
// whole file the images' samples are added up first, so that pages which
// share their strips cannot claim, page after page, a volume of any size
// (10000 pages of a megabyte each from one kilobyte of Deflate).
TiffFile::TiffFile(const std::string& path)
    : reader_(std::make_unique<detail::TiffReader>(path, detail::Rules::kPages)), directories_(reader_->chain()) {
  double share = 0;
  for (std::uint64_t directory : directories_) {
    reader_->select(directory);
    share += reader_->budgetShare(reader_->readShape());
  }
  if (share > 1) reader_->fail("image data larger than the file can hold.");
}
TiffFile::~TiffFile() = default;
TiffFile::TiffFile(TiffFile&&) noexcept = default;
TiffFile& TiffFile::operator=(TiffFile&&) noexcept = default;

PageShape TiffFile::shape(std::size_t k) {
  reader_->select(directories_.at(k));
  return reader_->readShape();
}

std::optional<std::string> TiffFile::description(std::size_t k) {
  reader_->select(directories_.at(k));
  return reader_->readDescription();
}

std::optional<Resolution> TiffFile::resolution(std::size_t k) {
  reader_->select(directories_.at(k));
  return reader_->readResolution();
}

Page TiffFile::read(std::size_t k) {
  Page page;
  page.shape = shape(k);
  const auto& [width, height, bps, format] = page.shape;
  auto plan = reader_->plan(height);
  if (plan.predictor == Predictor::kFloatingPoint && format != SampleFormat::kFloat)
    reader_->fail("floating-point predictor on integer samples.");
  page.data = Buffer<std::uint8_t>::Allocate(static_cast<std::uint64_t>(width) * height * SampleBytes(bps));
  if (!page.data) reader_->fail("no allocatable memory for cell.");
  void* samples = page.data.data();
  switch (SampleBytes(bps)) {
    case 2:
      reader_->readPixels(static_cast<std::uint16_t*>(samples), width, height, bps, plan);
      break;
    case 4:
      reader_->readPixels(static_cast<std::uint32_t*>(samples), width, height, bps, plan);
      break;
    default:
      reader_->readPixels(static_cast<std::uint64_t*>(samples), width, height, bps, plan);
  }
  return page;
}

namespace {

// A sample of up to 16 bits as a number.
double NarrowValue(std::uint32_t raw, const PageShape& shape) {
  bool negative = shape.format == SampleFormat::kSigned && raw >> (shape.bps - 1);
  return negative ? static_cast<double>(raw) - static_cast<double>(1u << shape.bps) : raw;
}

}  // namespace

double Page::narrowValue(std::uint32_t raw) const { return NarrowValue(raw, shape); }

double Page::value(std::size_t i) const {
  const void* samples = data.data();
  if (shape.bps <= 16) return NarrowValue(static_cast<const std::uint16_t*>(samples)[i], shape);
  if (shape.bps == 64) return std::bit_cast<double>(static_cast<const std::uint64_t*>(samples)[i]);
  std::uint32_t raw = static_cast<const std::uint32_t*>(samples)[i];
  switch (shape.format) {
    case SampleFormat::kSigned:
      return std::bit_cast<std::int32_t>(raw);
    case SampleFormat::kFloat:
      return std::bit_cast<float>(raw);
    default:
      return raw;
  }
}

Buffer<std::uint8_t> ClassMask(const Page& page, const std::function<std::uint8_t(double)>& classOf) {
  auto mask = Buffer<std::uint8_t>::Allocate(page.size());
  if (!mask) throw std::bad_alloc();
  if (page.shape.bps <= 16) {
    std::vector<std::uint8_t> classes(std::size_t{1} << page.shape.bps);
    for (std::uint32_t v = 0; v < classes.size(); ++v) classes[v] = classOf(NarrowValue(v, page.shape));
    const auto* samples = reinterpret_cast<const std::uint16_t*>(page.data.data());
    for (std::size_t i = 0; i < page.size(); ++i) mask[i] = classes[samples[i]];
  } else {
    for (std::size_t i = 0; i < page.size(); ++i) mask[i] = classOf(page.value(i));
  }
  return mask;
}

}  // namespace imgio
