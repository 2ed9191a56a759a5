// Writer of 32-bit floating-point images, for results that other programs
// read (ImageJ, tifffile, PIL): a potential or a current density as the
// numbers themselves rather than the suite's quantised 16-bit encoding.
//
// One grey-scale image per file (SampleFormat 3, MinIsBlack) in the host's
// byte order, classic TIFF: header, strip data, strip tables and the image
// file directory last.  A strip holds as many whole rows as fit in 64 KiB
// uncompressed, and at least one row.
#pragma once

#include <string>

namespace imgio {

enum class FloatCompression { kNone, kDeflate };

// Preconditions: width >= 1, height >= 1; `samples` holds height rows of
// width values back to back, row 0 first.  Deflate strips are zlib streams
// (Compression 8) made by libdeflate, without a predictor, which every
// reader of Deflate TIFF takes.
//
// Written under a temporary name beside `path` and renamed over it only
// once complete (OutputFile).  Failures: "<path> : no allocatable memory."
// before anything is created; "<path> : file not stored." when the file
// cannot be created, written or renamed, or would need offsets beyond 32
// bits.
void StoreFloatImageFile(const std::string& path, int width, int height, const float* samples,
                         FloatCompression compression = FloatCompression::kNone);

}  // namespace imgio
