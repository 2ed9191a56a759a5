// brux_3d: coarsens a slice stack by blocks; a block is pore when any of its
// pixels is.  One old slice and one new slice are in memory at a time.
#include "grid_prep.h"

namespace {

int Main(int argc, char** argv) {
  if (argc != 6) imgio::Error("usage : brux_3d oldMask Bx By Bz newMask");
  int nx, ny, nz;
  const auto slices = imgio::CheckSliceImages(argv[1], "-", &nx, &ny, &nz, nullptr);
  int bx = grid_prep::ParseCount(argv[2], "bad block size.");
  int by = grid_prep::ParseCount(argv[3], "bad block size.");
  int bz = grid_prep::ParseCount(argv[4], "bad block size.");
  imgio::Image blocks = grid_prep::BlockImage(nx, ny, bx, by);
  const int newCount = (nz - 1) / bz + 1;
  const std::string out = imgio::OutputStackDirectory(argv[5]);
  imgio::SliceSchedule schedule;
  for (int z = 0; z < nz; ++z) {
    schedule.read(slices[z]);
    if (z % bz == bz - 1 || z == nz - 1) schedule.write(imgio::NumberedSliceName(out, z / bz, newCount));
  }
  schedule.check();
  for (int z = 0; z < nz; ++z) {
    if (z % bz == 0) std::fill(blocks.samples.begin(), blocks.samples.end(), 0);
    // Slices smaller than the largest add only their own pixels.
    grid_prep::FoldBlocks(grid_prep::ReadSlice(slices[z], nx, ny), bx, by, blocks);
    if (z % bz == bz - 1 || z == nz - 1)
      imgio::StoreImageFile(imgio::NumberedSliceName(out, z / bz, newCount), blocks);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
