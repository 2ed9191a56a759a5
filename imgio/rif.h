// TIFF reader.
//
// Two ways in.  ReadImageFile and ReadImage take the first image of a
// grey-scale TIFF file as the suite's tools always have: one sample per
// pixel, 1 to 16 unsigned bits per sample.  TiffFile reads any image of a
// multi-page file and also signed and floating-point samples, for masks whose
// phases are chosen by value (ClassMask).
//
// Both read classic TIFF and BigTIFF, either byte order and either fill
// order; strips or tiles; no compression, LZW, PackBits or Deflate (zlib
// streams, Compression 8 or 32946), optionally with horizontal differencing
// (Predictor 2).  Photometric interpretations 0, 1, 3 and 4 are accepted and
// never applied: samples come back exactly as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffer.h"
#include "image.h"

namespace imgio {

namespace detail {
class TiffReader;
}

// Every out-parameter may be null, and only what is asked for is read and
// checked:
//   width or height     ImageWidth and ImageLength;
//   bps                 BitsPerSample;
//   samples             everything, then the pixel data, height rows of
//                       width samples back to back (width, height and bps
//                       are read and checked whether asked for or not);
//   description         ImageDescription (nullopt when the file has none).
// Only the first image of the file is read; the link to a next image is
// never followed.  A header-only call (no samples) reads no pixel data.  Any
// fault ends with a Failure "<path> : <message>" naming the file; decoders
// that find a strip not used up exactly write "<path> : <text> (warning)."
// and reading goes on.  Samples of 32 bits or more, or of a floating-point
// format, fail with "bad bits per sample.", and an unknown compression with
// "unknown image compression method.".  Nothing is returned through a
// parameter unless the whole call succeeds.
void ReadImageFile(const std::string& path, int* width, int* height, int* bps, Buffer<std::uint16_t>* samples,
                   std::optional<std::string>* description = nullptr);

// The whole image: width, height, bits per sample and samples.
Image ReadImage(const std::string& path);

// How a sample's bits are read (the SampleFormat tag; absent means unsigned).
enum class SampleFormat { kUnsigned = 1, kSigned = 2, kFloat = 3 };

// What an image holds, read from its directory alone.  The forms read:
// unsigned 1 to 16 or 32 bits, signed 8, 16 or 32 bits, float 32 or 64 bits.
struct PageShape {
  int width = 0;
  int height = 0;
  int bps = 0;
  SampleFormat format = SampleFormat::kUnsigned;
};

// The size of a pixel as a file records it: XResolution and YResolution,
// pixels per unit of ResolutionUnit (1 none, 2 inch, 3 centimetre; absent
// means inch).
struct Resolution {
  double x = 0, y = 0;
  int unit = 2;
};

// One image's samples as stored, width x height, row 0 first.  Each sample
// is held as an unsigned integer of its stored bits in host byte order:
// 16 bits wide for bps up to 16, else bps bits wide (a float's bit pattern,
// a signed value in two's complement of bps bits).
struct Page {
  PageShape shape;
  Buffer<std::uint8_t> data;

  std::size_t size() const { return static_cast<std::size_t>(shape.width) * shape.height; }
  // Sample i as a number: signed samples sign-extended, floats as their value.
  double value(std::size_t i) const;
  // The number stored bits `raw` stand for, for samples of up to 16 bits.
  double narrowValue(std::uint32_t raw) const;
};

// An open TIFF file and the chain of its image directories.
//
// The constructor opens the file, checks the header and walks the chain of
// directories once, keeping each one's offset, so that reading image k costs
// no walk.  A chain that comes back to a directory already seen fails with
// "image file directory loop.", one longer than 2^20 images with "too many
// images.", a link beyond the end of the file with "unexpected end of
// file.".  Every failure is a Failure "<path> : <message>", the reader's
// messages of ReadImageFile, except that an unknown compression names its
// number and a way out: "unknown image compression method 34712 (convert it
// with tiffcp -c lzw).".  The file stays open until the object goes.
class TiffFile {
 public:
  explicit TiffFile(const std::string& path);
  ~TiffFile();
  TiffFile(TiffFile&&) noexcept;
  TiffFile& operator=(TiffFile&&) noexcept;

  // The number of images, at least 1.
  std::size_t pages() const { return directories_.size(); }

  // Size, bits per sample and sample format of image k < pages(); reads no
  // pixel data.
  PageShape shape(std::size_t k);

  // The ImageDescription of image k < pages(), up to its first zero byte.
  std::optional<std::string> description(std::size_t k);

  // The resolution tags of image k < pages(), when it has both.
  std::optional<Resolution> resolution(std::size_t k);

  // Image k < pages() whole.  Allocates the page's samples only (2 bytes a
  // sample up to 16 bits, else bps / 8), plus one strip or tile while it is
  // decoded when the data is Deflate-compressed.
  Page read(std::size_t k);

 private:
  std::unique_ptr<detail::TiffReader> reader_;
  std::vector<std::uint64_t> directories_;
};

// The class of each of the page's cells, classOf(value), row 0 first (the
// sample values as Page::value gives them).  classOf is asked once per
// distinct value for samples up to 16 bits, once per cell otherwise.
// Allocates page.size() bytes; fails with std::bad_alloc.
Buffer<std::uint8_t> ClassMask(const Page& page, const std::function<std::uint8_t(double)>& classOf);

}  // namespace imgio
