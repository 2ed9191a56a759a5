// TIFF writer.
//
// Stores a raster image as a single-image grey-scale TIFF file with LZW
// strips in the host's byte order: header, optional long description, strip
// data, strip tables, and the image file directory last.  A strip holds as
// many whole rows as fit in 8192 uncompressed bytes, and at least one row.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image.h"

namespace imgio {

// Preconditions: width >= 1, height >= 1, 1 <= bps <= 16, rows.size() ==
// height, each row `width` samples below 2^bps.  Rows may share a buffer.
//
// The file is written under a temporary name beside `path` and renamed over
// it only once complete, so a failed call leaves whatever `path` held before
// (a target that is not a regular file, such as /dev/null, is written in
// place).  Failures: "<path> : no allocatable memory." before anything is
// created; "<path> : file not stored." when the file cannot be created,
// written, closed or renamed, or would need offsets beyond 32 bits.
void StoreImageFile(const std::string& path, int width, int height, unsigned bps,
                    std::span<const std::uint16_t* const> rows, const char* description = nullptr);

inline void StoreImageFile(const std::string& path, const Image& image) {
  StoreImageFile(path, image.width, image.height, image.bps, image.rows());
}

}  // namespace imgio
