/*
 * Reorders a volume held in slabs so that the chosen axis runs along x, or back again. Axes 0 and
 * 1 leave z alone, so each rank works within its own slab; axis 2 exchanges x with the split
 * direction, so every rank trades a block with every other. TurnedBounds supplies the split of the
 * turned volume, which is the output's split on the way there and the input's on the way back.
 */
#include "slab_turn.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "slab.h"

namespace distributed {
namespace {

// The output's lines are ny long. With nx = 4 and ny = 3, cell (1, 2, 0) moves from index 2 * 4 +
// 1 = 9 to 1 * 3 + 2 = 5. `in` and `out` must not overlap.
template <class T>
void SwapXY(int nx, int ny, int nz, const T* in, T* out) {
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        out[(static_cast<std::int64_t>(z) * nx + x) * ny + y] = in[(static_cast<std::int64_t>(z) * ny + y) * nx + x];
}

template <class T>
void SwapXZ(const Ranks& ranks, int nx, int ny, const std::vector<int>& inBounds, const std::vector<int>& outBounds,
            const T* in, T* out) {
  const int count = ranks.count(), rank = ranks.rank();
  const int depth = inBounds[rank + 1] - inBounds[rank];
  const int width = outBounds[rank + 1] - outBounds[rank];
  const int turnedNx = inBounds.back();
  // One pair of buffers serves every step, so each is sized for the largest block any other rank
  // trades with this one. With one rank both stay empty.
  int widest = 0, deepest = 0;
  for (int r = 0; r < count; ++r)
    if (r != rank) {
      widest = std::max(widest, outBounds[r + 1] - outBounds[r]);
      deepest = std::max(deepest, inBounds[r + 1] - inBounds[r]);
    }
  std::vector<T> sent, received;
  ranks.Together([&] {
    sent.resize(static_cast<std::size_t>(depth) * ny * widest);
    received.resize(static_cast<std::size_t>(deepest) * ny * width);
  });
  // Step k pairs each rank with the ranks k after and k before it, so every
  // send meets its receive; step 0, this rank's own block, is read in place.
  for (int k = 0; k < count; ++k) {
    // Adding `count` keeps the difference from going negative. Of 4 ranks, rank 1 sends to 2 and
    // receives from 0 in step 1, and the reverse in step 3.
    const int to = (rank + k) % count, from = (rank + count - k) % count;
    const T* block = in + outBounds[rank];  // line (y, z) of the block: block + (z * ny + y) * stride
    std::int64_t stride = nx;
    if (k > 0) {
      // Packed in lines of `w`, the receiver's own slab depth in the turned volume, which is why
      // the receiver reads them with a stride of `width`.
      const int x0 = outBounds[to], w = outBounds[to + 1] - x0;
      for (int z = 0; z < depth; ++z)
        for (int y = 0; y < ny; ++y)
          std::copy_n(in + (static_cast<std::int64_t>(z) * ny + y) * nx + x0, w,
                      sent.data() + (static_cast<std::int64_t>(z) * ny + y) * w);
      ranks.SendReceive(sent.data(), static_cast<std::int64_t>(depth) * ny * w * sizeof(T), to, received.data(),
                        static_cast<std::int64_t>(inBounds[from + 1] - inBounds[from]) * ny * width * sizeof(T),
                        from);
      block = received.data();
      stride = width;
    }
    // Cell (x, y, z) of the block lands at (z0 + z, y, x) of the turned slab.
    const int z0 = inBounds[from], d = inBounds[from + 1] - z0;
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < ny; ++y) {
        // Each sender fills its own stretch of d cells from z0 in every line, so the lines are
        // complete only after the last step.
        T* line = out + (static_cast<std::int64_t>(x) * ny + y) * turnedNx + z0;
        for (int z = 0; z < d; ++z) line[z] = block[(static_cast<std::int64_t>(z) * ny + y) * stride + x];
      }
  }
}

}  // namespace

std::vector<int> TurnedBounds(const Ranks& ranks, int axis, int nx, const std::vector<int>& bounds) {
  // These axes keep z, so the slabs stay as they are and the width is not checked.
  if (axis != 2) return bounds;
  ranks.Together([&] {
    if (ranks.count() > 1 && nx < 2 * ranks.count())
      imgio::Error("vorn_mpi: axis z: a width of " + std::to_string(nx) + " cannot be shared by " +
                   std::to_string(ranks.count()) + " ranks (at least two columns each)");
  });
  return SplitPlanes(nx, ranks.count());
}

// Swapping two axes undoes itself, which is why one function serves both directions.
template <class T>
void TurnSlab(const Ranks& ranks, int axis, int nx, int ny, const std::vector<int>& inBounds,
              const std::vector<int>& outBounds, const T* in, T* out) {
  const int nz = inBounds[ranks.rank() + 1] - inBounds[ranks.rank()];
  if (axis == 0) std::copy_n(in, static_cast<std::int64_t>(nx) * ny * nz, out);
  else if (axis == 1) SwapXY(nx, ny, nz, in, out);
  else SwapXZ(ranks, nx, ny, inBounds, outBounds, in, out);
}

// The template's body is visible only in this file, so a caller with another cell type needs its
// own line here to link.
template void TurnSlab(const Ranks&, int, int, int, const std::vector<int>&, const std::vector<int>&,
                       const std::uint8_t*, std::uint8_t*);
template void TurnSlab(const Ranks&, int, int, int, const std::vector<int>&, const std::vector<int>&,
                       const std::uint16_t*, std::uint16_t*);
template void TurnSlab(const Ranks&, int, int, int, const std::vector<int>&, const std::vector<int>&, const float*,
                       float*);

}  // namespace distributed
