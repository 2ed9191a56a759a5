#include "float_tiff.h"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>

#include "buffer.h"
#include "error.h"
#include "output_file.h"

namespace imgio {
namespace {

constexpr std::uint64_t kStripBytes = 64 * 1024;

enum : std::uint16_t { kShort = 3, kLong = 4 };

template <class T>
void Put(OutputFile& out, T value) {
  out.write(&value, sizeof value);
}

// One 12-byte directory entry of a single SHORT or LONG value, or of a LONG
// array stored at `value`.
void PutEntry(OutputFile& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  Put(out, tag);
  Put(out, type);
  Put(out, count);
  if (type == kShort && count == 1) {
    Put(out, static_cast<std::uint16_t>(value));
    Put(out, std::uint16_t{0});
  } else {
    Put(out, value);
  }
}

using Compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

}  // namespace

void StoreFloatImageFile(const std::string& path, int width, int height, const float* samples,
                         FloatCompression compression) {
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * sizeof(float);
  const std::uint32_t rowsPerStrip =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kStripBytes / rowBytes, 1, height));
  const std::uint32_t strips = (static_cast<std::uint32_t>(height) + rowsPerStrip - 1) / rowsPerStrip;
  const bool deflate = compression == FloatCompression::kDeflate;

  // Level 6 packs a smooth field about as tightly as 9, several times faster.
  Compressor compressor(deflate ? libdeflate_alloc_compressor(6) : nullptr, libdeflate_free_compressor);
  const std::uint64_t stripBytes = rowBytes * rowsPerStrip;
  auto packed = Buffer<std::uint8_t>::Allocate(deflate ? libdeflate_zlib_compress_bound(nullptr, stripBytes) : 0);
  auto offsets = Buffer<std::uint32_t>::Allocate(strips);
  auto counts = Buffer<std::uint32_t>::Allocate(strips);
  if ((deflate && (!compressor || !packed)) || !offsets || !counts) Error(path + " : no allocatable memory.");

  // Offsets are 32 bits: a file that outgrows them fails as it grows.
  OutputFile out(path, UINT32_MAX);
  out.write(std::endian::native == std::endian::little ? "II" : "MM", 2);
  Put(out, std::uint16_t{42});
  Put(out, std::uint32_t{0});  // directory offset, patched at the end

  for (std::uint32_t s = 0; s < strips; ++s) {
    const std::uint64_t first = static_cast<std::uint64_t>(s) * rowsPerStrip;
    const std::uint64_t bytes = rowBytes * (std::min<std::uint64_t>(first + rowsPerStrip, height) - first);
    const auto* data = reinterpret_cast<const std::uint8_t*>(samples + first * width);
    offsets[s] = static_cast<std::uint32_t>(out.offset());
    if (deflate) {
      std::size_t size = libdeflate_zlib_compress(compressor.get(), data, bytes, packed.data(), packed.size());
      out.write(packed.data(), size);
      counts[s] = static_cast<std::uint32_t>(size);
    } else {
      out.write(data, bytes);
      counts[s] = static_cast<std::uint32_t>(bytes);
    }
  }
  if (out.offset() % 2) out.put(0);  // tables and directory start on a word boundary

  // One strip keeps its offset and count in the directory entry itself.
  std::uint32_t offsetTable = offsets[0], countTable = counts[0];
  if (strips > 1) {
    offsetTable = static_cast<std::uint32_t>(out.offset());
    out.write(offsets.data(), 4 * std::uint64_t{strips});
    countTable = static_cast<std::uint32_t>(out.offset());
    out.write(counts.data(), 4 * std::uint64_t{strips});
  }
  const std::uint32_t directory = static_cast<std::uint32_t>(out.offset());
  if (out.offset() > UINT32_MAX) out.fail();

  Put(out, std::uint16_t{10});  // entries, in ascending tag order
  PutEntry(out, 256, kLong, 1, static_cast<std::uint32_t>(width));
  PutEntry(out, 257, kLong, 1, static_cast<std::uint32_t>(height));
  PutEntry(out, 258, kShort, 1, 32);                 // BitsPerSample
  PutEntry(out, 259, kShort, 1, deflate ? 8 : 1);    // Compression: Adobe Deflate or none
  PutEntry(out, 262, kShort, 1, 1);                  // PhotometricInterpretation: BlackIsZero
  PutEntry(out, 273, kLong, strips, offsetTable);    // StripOffsets
  PutEntry(out, 277, kShort, 1, 1);                  // SamplesPerPixel
  PutEntry(out, 278, kLong, 1, rowsPerStrip);
  PutEntry(out, 279, kLong, strips, countTable);     // StripByteCounts
  PutEntry(out, 339, kShort, 1, 3);                  // SampleFormat: IEEE floating point
  Put(out, std::uint32_t{0});                        // no next directory
  out.patch(4, &directory, 4);
  out.commit();
}

}  // namespace imgio
