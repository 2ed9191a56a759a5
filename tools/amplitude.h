// Field amplitude of a solved potential, shared by tesk_2d and tesk_3d: a 2D
// image is a stack of one slice, which has no neighbours in z.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "buffer.h"
#include "error.h"
#include "numbers.h"
#include "rif.h"

namespace tesk {

// What the command line asks of the output: "mask data {limit} BPS TESK".
struct Scaling {
  double limit = 0;  // 0: scale against the largest amplitude
  int bps = 0;
};

inline Scaling ReadScaling(int argc, char** argv) {
  Scaling scaling;
  if (argc == 6) {
    scaling.limit = std::atof(argv[3]);
    if (!(scaling.limit > 0)) imgio::Error("bad amplitude limit.");
  }
  // Deeper output would not fit the 16-bit samples, nor could any tool of
  // the suite read it back.
  scaling.bps = imgio::ParseInt(argv[argc - 2]);
  if (scaling.bps < 1 || scaling.bps > 16) imgio::Error("bad bits per sample (BPS).");
  return scaling;
}

// Reads the samples of an image that must be width x height.
inline imgio::Buffer<std::uint16_t> ReadMatching(const std::string& path, int width, int height, int* bps) {
  int w, h;
  imgio::Buffer<std::uint16_t> samples;
  imgio::ReadImageFile(path, &w, &h, bps, &samples);
  if (w != width || h != height) imgio::Error("pixel number not match.");
  return samples;
}

// A mask and a potential field of the same geometry, held whole.
class Stack {
 public:
  // `fullScale` is the field's code for potential 1.
  Stack(int width, int height, int fullScale) : width_(width), height_(height), fullScale_(fullScale) {}

  // Appends a slice; the mask is kept as one byte per voxel, 1 conducting.
  void Add(const imgio::Buffer<std::uint16_t>& mask, imgio::Buffer<std::uint16_t> field) {
    auto conducts = imgio::Buffer<std::uint8_t>::Allocate(mask.size());
    if (!conducts) imgio::Error("memory allocation error.");
    std::transform(mask.begin(), mask.end(), conducts.begin(), [](std::uint16_t m) { return m != 0; });
    mask_.push_back(std::move(conducts));
    field_.push_back(std::move(field));
  }

  // Prints the largest amplitude and hands the output codes of every slice,
  // in order, to store(z, rows).
  template <class Store>
  void Map(const Scaling& scaling, Store store) const {
    std::size_t area = static_cast<std::size_t>(width_) * height_;
    auto codes = imgio::Buffer<std::uint16_t>::Allocate(area);
    if (!codes) imgio::Error("memory allocation error.");
    std::vector<const std::uint16_t*> rows(height_);
    for (int y = 0; y < height_; ++y) rows[y] = codes.data() + static_cast<std::size_t>(y) * width_;

    // A code difference over two spacings, as a potential, in units of the
    // mean field 1 / (W + 1) of a uniform conductor.
    double scale = (static_cast<long double>(width_) + 1) / (2 * static_cast<long double>(fullScale_));
    auto amplitude = [&](std::int64_t squared) -> double { return scale * std::sqrt(static_cast<long double>(squared)); };

    // The amplitude grows with the squared gradient, so the largest one
    // costs one square root.
    std::int64_t steepest = 0;
    ForEachConducting([&](int x, int y, int z) { steepest = std::max(steepest, SquaredGradient(x, y, z)); });
    double largest = amplitude(steepest);
    std::printf("%le\n", largest);

    double threshold = scaling.limit > 0 ? scaling.limit : largest;
    unsigned full = (1u << scaling.bps) - 1;
    long double factor = threshold > 0 ? full / static_cast<long double>(threshold) : 0;
    for (int z = 0; z < static_cast<int>(field_.size()); ++z) {
      std::size_t i = 0;
      for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x, ++i) {
          // Insulating voxels, and every voxel of a field without any
          // gradient, read 0.
          double a = mask_[z][i] ? amplitude(SquaredGradient(x, y, z)) : 0;
          codes[i] = threshold > 0 && a >= threshold ? full : static_cast<std::uint16_t>(a * factor + 0.5L);
        }
      store(z, std::span<const std::uint16_t* const>(rows));
    }
  }

 private:
  template <class Visit>
  void ForEachConducting(Visit visit) const {
    for (int z = 0; z < static_cast<int>(mask_.size()); ++z) {
      const std::uint8_t* conducts = mask_[z].data();
      for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
          if (*conducts++) visit(x, y, z);
    }
  }

  // gx² + gy² + gz² of the code differences across a conducting voxel.  The
  // electrodes hold code 0 left of the first column and the full-scale code
  // right of the last; an insulating neighbour, or none, stands in with the
  // voxel's own code, so a difference at a wall is one-sided.
  std::int64_t SquaredGradient(int x, int y, int z) const {
    std::size_t at = static_cast<std::size_t>(y) * width_ + x;
    std::int64_t c = field_[z][at];
    auto code = [&](int zn, std::size_t an) -> std::int64_t { return mask_[zn][an] ? field_[zn][an] : c; };
    std::int64_t left = x > 0 ? code(z, at - 1) : 0;
    std::int64_t right = x < width_ - 1 ? code(z, at + 1) : fullScale_;
    std::int64_t up = y > 0 ? code(z, at - width_) : c;
    std::int64_t down = y < height_ - 1 ? code(z, at + width_) : c;
    std::int64_t back = z > 0 ? code(z - 1, at) : c;
    std::int64_t front = z < static_cast<int>(field_.size()) - 1 ? code(z + 1, at) : c;
    std::int64_t gx = left - right, gy = up - down, gz = back - front;
    return gx * gx + gy * gy + gz * gz;
  }

  int width_, height_, fullScale_;
  std::vector<imgio::Buffer<std::uint8_t>> mask_;
  std::vector<imgio::Buffer<std::uint16_t>> field_;
};

}  // namespace tesk
