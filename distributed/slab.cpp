#include "slab.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "csi.h"
#include "rif.h"

namespace distributed {
namespace {

using multigrid::Volume;

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Bounds at multiples of `alignment` nearest an even split.
std::vector<int> AlignedBounds(int planes, int ranks, int alignment) {
  std::vector<int> bounds(ranks + 1, planes);
  for (int r = 0; r < ranks; ++r) {
    double even = static_cast<double>(planes) * r / ranks / alignment;
    bounds[r] = static_cast<int>(even + 0.5) * alignment;
  }
  return bounds;
}

// What a stack is: its slices' paths and size, as rank 0 lists them, packed
// for the other ranks (paths cannot hold a NUL byte).
std::string Pack(const std::vector<std::string>& names, int width, int height) {
  std::string packed = std::to_string(width) + '\0' + std::to_string(height) + '\0';
  for (const std::string& name : names) packed += name + '\0';
  return packed;
}

std::vector<std::string> Unpack(const std::string& packed, int& width, int& height) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < packed.size();) {
    std::size_t end = packed.find('\0', at);
    fields.push_back(packed.substr(at, end - at));
    at = end + 1;
  }
  width = std::stoi(fields[0]);
  height = std::stoi(fields[1]);
  return {fields.begin() + 2, fields.end()};
}

}  // namespace

std::vector<int> SplitPlanes(int planes, int ranks) {
  const int share = (planes + ranks - 1) / ranks;
  const int loosest = share + std::max(1, share / 8);
  for (int alignment = kLargestAlignment; alignment > 2; alignment /= 2) {
    std::vector<int> bounds = AlignedBounds(planes, ranks, alignment);
    bool balanced = true;
    for (int r = 0; r < ranks; ++r) balanced = balanced && bounds[r] < bounds[r + 1] && bounds[r + 1] - bounds[r] <= loosest;
    if (balanced) return bounds;
  }
  return AlignedBounds(planes, ranks, 2);
}

int Alignment(const std::vector<int>& bounds) {
  int alignment = kLargestAlignment;
  for (std::size_t r = 1; r + 1 < bounds.size(); ++r)
    while (bounds[r] % alignment) alignment /= 2;
  return alignment;
}

Slab ReadSlab(const Ranks& ranks, const std::string& path, const std::string& slices) {
  Slab slab;
  std::string packed;
  ranks.Together([&] {
    if (!ranks.root()) return;
    int width = 0, height = 0;
    std::vector<std::string> names;
    if (IsDirectory(path)) {
      names = imgio::CheckSliceImages(path, slices, &width, &height, nullptr, nullptr);
    } else {
      imgio::ReadImageFile(path, &width, &height, nullptr, nullptr);
      names = {path};
    }
    const int count = static_cast<int>(names.size());
    if (ranks.count() > 1 && count < 2 * ranks.count())
      imgio::Error("vorn_mpi: " + std::to_string(count) + (count == 1 ? " slice" : " slices") + " cannot be shared by " +
                   std::to_string(ranks.count()) + " ranks (at least two slices each)");
    packed = (IsDirectory(path) ? "3" : "2") + Pack(names, width, height);
  });
  packed = ranks.Broadcast(packed);
  slab.stack = packed[0] == '3';
  int width, height;
  slab.names = Unpack(packed.substr(1), width, height);
  slab.planes = static_cast<int>(slab.names.size());
  slab.bounds = SplitPlanes(slab.planes, ranks.count());

  ranks.Together([&] {
    const int begin = slab.begin(ranks.rank()), end = slab.end(ranks.rank());
    slab.mask = Volume::Zeros(width, height, end - begin);
    for (int z = begin; z < end; ++z) {
      imgio::Image image = imgio::ReadImage(slab.names[z]);
      // A slice that grew after it was listed does not fit.
      if (image.width > width || image.height > height) imgio::Error("bad image size.");
      for (int y = 0; y < image.height; ++y) {
        const std::uint16_t* row = image.row(y);
        std::uint8_t* cell = slab.mask.line(y, z - begin);
        for (int x = 0; x < image.width; ++x) cell[x] = row[x] != 0;
      }
    }
  });
  return slab;
}

}  // namespace distributed
