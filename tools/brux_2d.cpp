// brux_2d: coarsens a mask by blocks; a block is pore when any of its pixels is.
#include "grid_prep.h"

namespace {

int Main(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : brux_2d oldMask Bx By newMask");
  imgio::Image mask = imgio::ReadImage(argv[1]);
  int bx = grid_prep::ParseCount(argv[2], "bad block size.");
  int by = grid_prep::ParseCount(argv[3], "bad block size.");
  imgio::Image blocks = grid_prep::BlockImage(mask.width, mask.height, bx, by);
  std::fill(blocks.samples.begin(), blocks.samples.end(), 0);
  grid_prep::FoldBlocks(mask, bx, by, blocks);
  imgio::StoreImageFile(argv[4], blocks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
