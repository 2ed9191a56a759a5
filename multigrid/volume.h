// A byte per cell of an Nx x Ny x Nz sample, x fastest, then y, then z:
// the mask the solver starts from (1 = pore, 0 = solid) and, once the
// clusters are sorted out, the role of each cell (see clusters.h).
#pragma once

#include <cstdint>

#include "pages.h"

namespace multigrid {

struct Volume {
  int nx = 0, ny = 0, nz = 0;
  Pages<std::uint8_t> cells;

  // Zero-filled; throws std::bad_alloc when the memory is not there, or
  // when the cell count does not even fit 64 bits (sizes come from files).
  static Volume Zeros(int nx, int ny, int nz) {
    const std::uint64_t plane = static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny);
    if (nz > 0 && plane > UINT64_MAX / static_cast<std::uint64_t>(nz)) throw std::bad_alloc();
    return {nx, ny, nz, Pages<std::uint8_t>(plane * nz)};
  }

  std::int64_t count() const { return static_cast<std::int64_t>(nx) * ny * nz; }
  std::int64_t index(int x, int y, int z) const { return (static_cast<std::int64_t>(z) * ny + y) * nx + x; }
  std::uint8_t* line(int y, int z) { return cells.data() + index(0, y, z); }
  const std::uint8_t* line(int y, int z) const { return cells.data() + index(0, y, z); }
};

}  // namespace multigrid
