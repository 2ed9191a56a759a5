#include "sample.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "clusters.h"
#include "csi.h"
#include "error.h"
#include "field_tally.h"
#include "rif.h"
#include "sif.h"

namespace study {
namespace {

using multigrid::Volume;

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Copies the pore cells of one image into plane z.
void AddPlane(Volume& mask, const imgio::Image& image, int z) {
  for (int y = 0; y < image.height; ++y) {
    const std::uint16_t* row = image.row(y);
    std::uint8_t* cell = mask.line(y, z);
    for (int x = 0; x < image.width; ++x) cell[x] = row[x] != 0;
  }
}

// (x, y, z) of the turned sample for cell (x, y, z) of the sample, and back.
void Turn(int axis, int& x, int& y, int& z) {
  if (axis == 1) std::swap(x, y);
  if (axis == 2) std::swap(x, z);
}

}  // namespace

Sample ReadSample(const std::string& path, const std::string& slices) {
  if (!IsDirectory(path)) {
    imgio::Image image = imgio::ReadImage(path);
    Sample sample{Volume::Zeros(image.width, image.height, 1), false};
    AddPlane(sample.mask, image, 0);
    return sample;
  }
  int width, height, count;
  std::vector<std::string> names = imgio::CheckSliceImages(path, slices, &width, &height, &count, nullptr);
  Sample sample{Volume::Zeros(width, height, count), true};
  for (int z = 0; z < count; ++z) {
    imgio::Image image = imgio::ReadImage(names[z]);
    // A slice that grew after it was listed does not fit.
    if (image.width > width || image.height > height) imgio::Error("bad image size.");
    AddPlane(sample.mask, image, z);
  }
  return sample;
}

Volume Turned(const Volume& mask, int axis) {
  int nx = mask.nx, ny = mask.ny, nz = mask.nz;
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

void StoreField(const std::string& path, bool stack, const Volume& roles, const multigrid::Field<double>* potential,
                int axis) {
  int nx = roles.nx, ny = roles.ny, nz = roles.nz;
  Turn(axis, nx, ny, nz);
  if (stack && !IsDirectory(path) && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    imgio::Error(path + " : directory not created.");
  imgio::Image image{nx, ny, 16, imgio::Buffer<std::uint16_t>::Allocate(static_cast<std::uint64_t>(nx) * ny)};
  if (!image.samples) throw std::bad_alloc();
  constexpr unsigned kLargest = 65535;
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        int tx = x, ty = y, tz = z;
        Turn(axis, tx, ty, tz);
        double v = 0;
        switch (roles.cells[roles.index(tx, ty, tz)]) {
          case multigrid::kConducting: v = potential->line(tz, ty)[tx]; break;
          case multigrid::kAtOne: v = 1; break;
          default: break;
        }
        image.row(y)[x] = vorn::FieldSample(v, kLargest);
      }
    imgio::StoreImageFile(stack ? imgio::NumberedSliceName(path, z, nz) : path, image);
  }
}

}  // namespace study
