// TIFF reader.
//
// Reads the first image of a single-image grey-scale TIFF file: one sample
// per pixel, 1 to 16 bits per sample, strips (no tiles), no compression, LZW
// or PackBits, optionally with horizontal differencing (predictor 2), either
// byte order and either fill order.  Photometric interpretations 0, 1, 3 and
// 4 are accepted and never applied: samples come back exactly as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "buffer.h"
#include "image.h"

namespace imgio {

// Every out-parameter may be null, and only what is asked for is read and
// checked:
//   width or height     ImageWidth and ImageLength;
//   bps                 BitsPerSample;
//   samples             everything, then the pixel data, height rows of
//                       width samples back to back (width, height and bps
//                       are read and checked whether asked for or not);
//   description         ImageDescription (nullopt when the file has none).
// A header-only call (no samples) reads no pixel data.  Any fault ends with a
// Failure "<path> : <message>" naming the file; decoders that find a strip not
// used up exactly write "<path> : <text> (warning)." and reading goes on.
// Nothing is returned through a parameter unless the whole call succeeds.
void ReadImageFile(const std::string& path, int* width, int* height, int* bps, Buffer<std::uint16_t>* samples,
                   std::optional<std::string>* description = nullptr);

// The whole image: width, height, bits per sample and samples.
Image ReadImage(const std::string& path);

}  // namespace imgio
