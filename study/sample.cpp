/*
 * Loads a listed sample slice by slice into one volume, and makes copies of volumes, plain or with
 * two axes swapped.
 */
#include "sample.h"

#include <algorithm>
#include <utility>

namespace study {

using multigrid::Volume;

Sample ReadSample(MaskListing listing, const PhaseSelection& phases, const std::function<void(int z)>& read) {
  const int depth = static_cast<int>(listing.slices.size());
  // The members are initialised in order, so the sizes and the stack flag are read from listing
  // before it is moved from. From here on only sample.listing may be used.
  Sample sample{Volume::Zeros(listing.width, listing.height, depth), listing.stack, std::move(listing), {}};
  MaskReader reader(phases);
  for (int z = 0; z < depth; ++z) {
    reader.read(sample.listing.slices[z], sample.mask.line(0, z), sample.mask.nx, sample.mask.ny);
    read(z);
  }
  // One reader serves all slices, so its census is taken after the last.
  sample.census = reader.census();
  return sample;
}

Volume Copy(const Volume& volume) {
  Volume copied = Volume::Zeros(volume.nx, volume.ny, volume.nz);
  std::copy(volume.cells.data(), volume.cells.data() + volume.count(), copied.cells.data());
  return copied;
}

Volume Turned(const Volume& mask, int axis) {
  int nx = mask.nx, ny = mask.ny, nz = mask.nz;
  // Sizes and cells turn by the same swap, so every target is in range: for axis 2, a 4 x 3 x 2
  // mask becomes 2 x 3 x 4 and cell (3, 1, 0) goes to (0, 1, 3).
  Turn(axis, nx, ny, nz);
  Volume turned = Volume::Zeros(nx, ny, nz);
  for (int z = 0; z < mask.nz; ++z)
    for (int y = 0; y < mask.ny; ++y) {
      const std::uint8_t* cell = mask.line(y, z);
      for (int x = 0; x < mask.nx; ++x) {
        int tx = x, ty = y, tz = z;
        Turn(axis, tx, ty, tz);
        turned.cells[turned.index(tx, ty, tz)] = cell[x];
      }
    }
  return turned;
}

}  // namespace study
