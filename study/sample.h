// The sample vorn studies: reading the mask, turning it so that the current
// runs along x, and storing the potential.
#pragma once

#include <string>

#include "grid.h"
#include "volume.h"

namespace study {

struct Sample {
  multigrid::Volume mask;  // 1 = pore (a nonzero sample), 0 = solid
  bool stack = false;      // read from a slice stack (3D), not one image (2D)
};

// A regular file is one 2D mask; a directory is a stack of slices, listed
// by CheckSliceImages with `slices` ("-": every entry by name; a name file;
// "-a.tif b.tif": the names given).  Slices smaller than the largest add
// their own pixels only.  Failures are the image library's.
Sample ReadSample(const std::string& path, const std::string& slices);

// The mask with `axis` (0 = x, 1 = y, 2 = z) along x: axis 1 swaps x and y,
// axis 2 swaps x and z, so turning twice gives the mask back.
multigrid::Volume Turned(const multigrid::Volume& mask, int axis);

// Stores the field of a solve on the turned sample `roles` (clusters.h)
// in the sample's own orientation, 16 bits: the potential on the
// conducting cells, 1 on cells of clusters joined to the electrode at 1
// only, 0 elsewhere.  A stack's field goes to directory `path` (created
// when missing) as numbered slices, an image's to the file `path`.
void StoreField(const std::string& path, bool stack, const multigrid::Volume& roles,
                const multigrid::Field<double>* potential, int axis);

}  // namespace study
