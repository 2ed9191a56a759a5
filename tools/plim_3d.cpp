// plim_3d: carries a slice stack onto a grid of another size, each new cell
// taking the old cell that holds its centre; samples and bits per sample
// unchanged.  One old slice and one new slice are in memory at a time.
#include "grid_prep.h"

namespace {

int Main(int argc, char** argv) {
  if (argc != 4 && argc != 6) imgio::Error("usage : plim_3d oldData mask|(Nx Ny Nz) newData");
  grid_prep::Grid3D grid({argv + 2, argv + argc - 1}, argv[argc - 1]);
  int ox, oy, oz, bps;
  const auto slices = imgio::CheckSliceImages(argv[1], "-", &ox, &oy, &oz, &bps);
  imgio::Image data = grid_prep::NewImage(grid.nx, grid.ny, bps);
  const auto columns = grid_prep::SourceIndices(grid.nx, ox);
  const auto rows = grid_prep::SourceIndices(grid.ny, oy);
  const auto depths = grid_prep::SourceIndices(grid.nz, oz);
  imgio::SliceSchedule schedule;
  for (int z = 0; z < grid.nz; ++z) {
    if (z == 0 || depths[z] != depths[z - 1]) schedule.read(slices[depths[z]]);
    schedule.write(grid.slicePath(z));
  }
  schedule.check();
  imgio::Image old;
  int loaded = -1;
  for (int z = 0; z < grid.nz; ++z) {
    // Consecutive new slices from one old slice read it once; old slices
    // that no new slice samples are never read.
    if (depths[z] != loaded) {
      old = {};  // freed before the next is read
      old = grid_prep::ReadSlice(slices[depths[z]], ox, oy, bps);
      loaded = depths[z];
    }
    // Old slices smaller than the largest read as 0 beyond their edges.
    grid_prep::Resample(old, columns, rows, data);
    imgio::StoreImageFile(grid.slicePath(z), data);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
