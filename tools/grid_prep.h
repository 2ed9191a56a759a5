// Grid preparation: what the 2D and 3D forms of gado, brux and plim share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "buffer.h"
#include "csi.h"
#include "error.h"
#include "image.h"
#include "numbers.h"
#include "rif.h"
#include "sif.h"

namespace grid_prep {

// A size or block size from the command line, read as atoi reads it; below 1
// (non-numeric text included) ends the tool with `message`.
inline int ParseCount(const char* text, const char* message) {
  int value = imgio::ParseInt(text);
  if (value < 1) imgio::Error(message);
  return value;
}

template <class T>
imgio::Buffer<T> Allocate(std::uint64_t count) {
  auto buffer = imgio::Buffer<T>::Allocate(count);
  if (!buffer) imgio::Error("memory allocation error.");
  return buffer;
}

inline imgio::Image NewImage(int width, int height, int bps) {
  return {width, height, bps, Allocate<std::uint16_t>(static_cast<std::uint64_t>(width) * height)};
}

// Reads a slice of a stack listed earlier.  A slice that has grown since the
// listing (rewritten meanwhile) would not fit the output grid or its depth.
inline imgio::Image ReadSlice(const std::string& path, int maxWidth, int maxHeight, int maxBps = 16) {
  imgio::Image slice = imgio::ReadImage(path);
  if (slice.width > maxWidth || slice.height > maxHeight || slice.bps > maxBps) imgio::Error("bad image size.");
  return slice;
}

// The size of a 2D output from a mask image (its width and height only: its
// samples, even its bits per sample, are never looked at) or from "Nx Ny".
struct Size2D {
  int nx, ny;
};

inline Size2D GridSize2D(std::span<char* const> args) {
  Size2D size;
  if (args.size() == 1) {
    imgio::ReadImageFile(args[0], &size.nx, &size.ny, nullptr, nullptr);
  } else {
    size.nx = ParseCount(args[0], "bad pixel number.");
    size.ny = ParseCount(args[1], "bad pixel number.");
  }
  return size;
}

// The grid of a 3D output and the path of each of its slices, from a mask
// stack (largest width and height, slice count; each output slice named after
// the mask slice at its depth) or from "Nx Ny Nz" (numbered slices).
class Grid3D {
 public:
  Grid3D(std::span<char* const> args, const std::string& directory)
      : directory_(imgio::OutputStackDirectory(directory)) {
    if (args.size() == 1) {
      maskDirectory_ = args[0];
      maskSlices_ = imgio::CheckSliceImages(maskDirectory_, "-", &nx, &ny, &nz, nullptr);
    } else {
      nx = ParseCount(args[0], "bad pixel number.");
      ny = ParseCount(args[1], "bad pixel number.");
      nz = ParseCount(args[2], "bad pixel number.");
    }
  }

  std::string slicePath(int z) const {
    if (maskSlices_.empty()) return imgio::NumberedSliceName(directory_, z, nz);
    return directory_ + "/" + imgio::SliceFileName(maskSlices_[z], maskDirectory_);
  }

  int nx, ny, nz;

 private:
  std::string directory_;
  std::string maskDirectory_;
  std::vector<std::string> maskSlices_;  // empty when the sizes came as numbers
};

// gado's starting field: every row is the ramp that holds at column x the
// potential (x + 1)/(Nx + 1) in the field encoding, so all rows (and all
// slices) share one row of samples.
class RampField {
 public:
  RampField(int nx, int ny, const char* bpsText) : nx_(nx), bps_(imgio::ParseInt(bpsText)) {
    if (bps_ < 1 || bps_ > 16) imgio::Error("bad bits per sample (BPS).");
    rows_ = Allocate<const std::uint16_t*>(ny);
    ramp_ = Allocate<std::uint16_t>(nx);
    // floor(q (x + 1) + 0.5) with q = (2^BPS - 1)/(Nx + 1), each step rounded
    // to extended precision in this order: the ties depend on it (BPS 4,
    // Nx 41 gives 7 at column 20, where exact arithmetic gives 8).
    const long double q = static_cast<long double>((1 << bps_) - 1) / (static_cast<long double>(nx) + 1);
    for (int x = 0; x < nx; ++x) {
      long double scaled = q * (static_cast<long double>(x) + 1);
      long double rounded = scaled + 0.5L;
      ramp_[x] = static_cast<std::uint16_t>(rounded);
    }
    std::fill(rows_.begin(), rows_.end(), ramp_.data());
  }

  void store(const std::string& path) const {
    imgio::StoreImageFile(path, nx_, static_cast<int>(rows_.size()), bps_, rows_);
  }

 private:
  int nx_;
  int bps_;
  imgio::Buffer<const std::uint16_t*> rows_;
  imgio::Buffer<std::uint16_t> ramp_;
};

// brux: the coarse mask of blocks bx x by, each 1 where its block holds a
// nonzero sample; the blocks of the last column and row may be partial.
inline imgio::Image BlockImage(int width, int height, int bx, int by) {
  // (width + bx - 1)/bx could overflow; this cannot (width >= 1).
  return NewImage((width - 1) / bx + 1, (height - 1) / by + 1, 1);
}

inline void FoldBlocks(const imgio::Image& mask, int bx, int by, imgio::Image& blocks) {
  for (int y = 0; y < mask.height; ++y) {
    const std::uint16_t* row = mask.row(y);
    std::uint16_t* target = blocks.row(y / by);
    for (int x = 0; x < mask.width; ++x)
      if (row[x] != 0) target[x / bx] = 1;
  }
}

// plim: for each of `count` new cells on an axis, the old cell that holds its
// centre: floor((i + 0.5) r) with r = old/new rounded to a double and the
// product in extended precision.  A centre exactly on a cell border goes the
// way the rounding of r falls (2 -> 3 cells gives 0, 0, 1).
inline imgio::Buffer<int> SourceIndices(int count, int oldCount) {
  auto indices = Allocate<int>(count);
  const double r = static_cast<long double>(oldCount) / count;
  for (int i = 0; i < count; ++i) indices[i] = static_cast<int>((static_cast<long double>(i) + 0.5L) * r);
  return indices;
}

// Fills `out` from `old` through the column and row tables; an old image
// smaller than the grid the tables were made for reads as 0 beyond its edges.
inline void Resample(const imgio::Image& old, const imgio::Buffer<int>& columns, const imgio::Buffer<int>& rows,
                     imgio::Image& out) {
  for (int j = 0; j < out.height; ++j) {
    std::uint16_t* target = out.row(j);
    if (rows[j] >= old.height) {
      std::fill(target, target + out.width, 0);
      continue;
    }
    const std::uint16_t* source = old.row(rows[j]);
    for (int i = 0; i < out.width; ++i) target[i] = columns[i] < old.width ? source[columns[i]] : 0;
  }
}

}  // namespace grid_prep
