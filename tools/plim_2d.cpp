// plim_2d: carries an image onto a grid of another size, each new cell taking
// the old cell that holds its centre; samples and bits per sample unchanged.
#include "grid_prep.h"

namespace {

int Main(int argc, char** argv) {
  if (argc != 4 && argc != 5) imgio::Error("usage : plim_2d oldData mask|(Nx Ny) newData");
  auto [nx, ny] = grid_prep::GridSize2D({argv + 2, argv + argc - 1});
  imgio::Image old = imgio::ReadImage(argv[1]);
  auto rows = grid_prep::SourceIndices(ny, old.height);
  if (nx == old.width) {
    // Each new row is then an old row as it stands: the writer takes those
    // in place, and the image is held once instead of twice.
    auto table = grid_prep::Allocate<const std::uint16_t*>(ny);
    for (int j = 0; j < ny; ++j) table[j] = old.row(rows[j]);
    imgio::StoreImageFile(argv[argc - 1], nx, ny, old.bps, table);
    return 0;
  }
  imgio::Image data = grid_prep::NewImage(nx, ny, old.bps);
  grid_prep::Resample(old, grid_prep::SourceIndices(nx, old.width), rows, data);
  imgio::StoreImageFile(argv[argc - 1], data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
