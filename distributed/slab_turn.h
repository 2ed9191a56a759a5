// The sample turned so that the current runs along x (study::Turned), when
// each rank holds a slab of it, and what the solve leaves turned back.
#pragma once

#include <cstdint>
#include <vector>

#include "ranks.h"

namespace distributed {

// The slabs of the sample turned for `axis`, when the sample's slabs (of
// z) are `bounds` and its planes nx wide: the sample's own for axes x and
// y, which keep z; for axis z, whose turned z is the sample's x, slabs of
// the planes x = const (SplitPlanes of nx).  Fails on every rank when nx
// is under two planes per rank.
std::vector<int> TurnedBounds(const Ranks& ranks, int axis, int nx, const std::vector<int>& bounds);

// `in` holds this rank's slab of an nx x ny x N volume (x fastest), N split among the ranks by `inBounds`; `out`
// receives this rank's slab of the volume turned for `axis` (see
// study::Turn), split by `outBounds`.  Axis x copies and axis y swaps x and
// y within the slab; axis z swaps x and z across the ranks: each rank
// sends every other the block of its slab that falls within their slab of
// the turned volume, one message per pair (nx must be outBounds.back()).
// Turning back is the same call with the turned sizes and the bounds
// swapped.  Every rank calls it at once; `out` is allocated by the caller,
// the buffers of the messages within Together.  For the mask's bytes, the
// suite's 16-bit field samples and floats.
template <class T>
void TurnSlab(const Ranks& ranks, int axis, int nx, int ny, const std::vector<int>& inBounds,
              const std::vector<int>& outBounds, const T* in, T* out);

}  // namespace distributed
