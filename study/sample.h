// The sample vorn studies: reading the mask, and turning it so that the
// current runs along x (fields.h stores what a solve leaves).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "masks.h"
#include "volume.h"

namespace study {

struct Sample {
  multigrid::Volume mask;  // each cell's phase number (see PhaseSelection), 0 for none
  bool stack = false;      // a stack of slices (3D), not one image (2D)
  MaskListing listing;     // where its slices came from
  ValueCensus census;      // its values, when no phase was given
};

// Reads the sample `listing` lists (see ListMask), each cell's phase as
// `phases` has it, calling read(z) after each slice z.  Slices smaller than the largest add
// their own pixels only.  Failures are the image library's.
Sample ReadSample(MaskListing listing, const PhaseSelection& phases, const std::function<void(int z)>& read);

// A copy of `volume`.
multigrid::Volume Copy(const multigrid::Volume& volume);

// The axes' letters, by number (0 = x, 1 = y, 2 = z).
inline constexpr char kAxisNames[] = "xyz";

// The mask with `axis` (0 = x, 1 = y, 2 = z) along x: axis 1 swaps x and y,
// axis 2 swaps x and z, so turning twice gives the mask back.
multigrid::Volume Turned(const multigrid::Volume& mask, int axis);

// Cell (x, y, z) of the sample to cell (x, y, z) of the mask turned for
// `axis`, and back: axis 1 swaps x and y, axis 2 swaps x and z.  (Sizes
// turn so too.)
template <class T>
void Turn(int axis, T& x, T& y, T& z) {
  if (axis == 1) std::swap(x, y);
  if (axis == 2) std::swap(x, z);
}

}  // namespace study
