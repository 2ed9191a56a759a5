// The raster image every tool exchanges: width x height unsigned 16-bit
// samples of `bps` bits each (1 to 16), row 0 being the first row stored in
// the file.  The rows lie back to back in one block.
#pragma once

#include <cstdint>
#include <vector>

#include "buffer.h"

namespace imgio {

struct Image {
  int width = 0;
  int height = 0;
  int bps = 0;
  Buffer<std::uint16_t> samples;

  std::uint16_t* row(int y) { return samples.data() + static_cast<std::size_t>(y) * width; }
  const std::uint16_t* row(int y) const { return samples.data() + static_cast<std::size_t>(y) * width; }

  // The row table StoreImageFile takes.
  std::vector<const std::uint16_t*> rows() const {
    std::vector<const std::uint16_t*> table(height);
    for (int y = 0; y < height; ++y) table[y] = row(y);
    return table;
  }
};

}  // namespace imgio
