// The working grid every 3D kernel builds, and the cell update they share.
//
// Counts and values cover the stack and a halo of one cell on every side
// (x from -1 to Nx, y from -1 to Ny, z from -1 to Nz), x varying fastest, so
// a sweep needs no bounds test.
//   counts: 0 for an insulating cell (a wall, a solid cell), 2 for an
//           electrode cell (x = -1 or x = Nx), and 1 + the number of
//           conducting face neighbours (electrodes included) for a
//           conducting cell.  Only cells with a count above 1 are relaxed.
//   values: potentials in the working precision Real; insulating cells hold
//           0, electrode cells 0 and 1, and none of these ever changes.
// The count also indexes the reciprocal table, so the neighbour mean needs no
// division.  Sizes and offsets are 64-bit: stacks of thousands of slices of
// thousands of pixels overflow 32 bits.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "error.h"
#include "vorn_3d.h"

template <class Real>
class Grid3D {
 public:
  const int nx, ny, nz;

  // Allocates and fills the grid through Get_3D.
  Grid3D(int nx, int ny, int nz)
      : nx(nx), ny(ny), nz(nz), row_(static_cast<std::size_t>(nx) + 2), plane_(row_ * (static_cast<std::size_t>(ny) + 2)) {
    const std::uint64_t cells = static_cast<std::uint64_t>(plane_) * (static_cast<std::uint64_t>(nz) + 2);
    counts_ = imgio::Buffer<std::uint8_t>::Allocate(cells);
    if (counts_) values_ = imgio::Buffer<Real>::Allocate(cells);
    if (!counts_ || !values_) imgio::Error("memory allocation error.");
    build();
  }

  // Row (z, y), z and y from -1 to their sizes, indexable from -1 to nx.
  std::uint8_t* counts(int z, int y) { return counts_.data() + offset(z, y); }
  Real* values(int z, int y) { return values_.data() + offset(z, y); }

  // 1 / (number of conducting neighbours), indexed by the count.
  const Real reciprocal[8] = {0, 0, 1, Real(1) / Real(2), Real(1) / Real(3), Real(1) / Real(4), Real(1) / Real(5),
                              Real(1) / Real(6)};

  // Relaxes every cell with x + y + z of the given parity in the rows
  // first .. last - 1, counting the rows of all planes in order (row y of
  // plane z is z * ny + y): half a red-black sweep, or a worker's share of
  // it, in one walk through memory.  Cells of one colour read only cells of
  // the other, so the order among them does not change a bit of the result.
  void relaxColour(int parity, std::int64_t first, std::int64_t last) {
    for (std::int64_t r = first; r < last; ++r) {
      int z = static_cast<int>(r / ny), y = static_cast<int>(r % ny);
      relaxRow<2>(z, y, (y + z + parity) & 1);
    }
  }

  // The update
  //   new = -0.25 old + (s 1.25) R[c],
  // s the sum of the six face neighbours in the order y - 1, z - 1, x - 1,
  // x + 1, y + 1, z + 1, is over-relaxation with factor 1.25, evaluated with a
  // 64-bit significand in exactly this order and rounded to Real only when
  // stored, so that every kernel variant is reproducible bit for bit.  For a
  // count of 0 or 1 the factors 1 and R[c] = 0 leave the cell as it is.
  Real relaxed(unsigned c, Real old, long double s) const {
    static constexpr long double keep[8] = {1, 1, -0.25L, -0.25L, -0.25L, -0.25L, -0.25L, -0.25L};
    return static_cast<Real>(keep[c] * old + (s * 1.25L) * reciprocal[c]);
  }

  // Relaxes the cells x0, x0 + step, ... of row (z, y) in place.  Along a
  // row (step 1) each update waits for its left neighbour's, and skipping
  // insulating and isolated cells shortens that chain.  Every second cell
  // (step 2) the updates are independent, and updating the skipped cells
  // too, as the identity, costs less than mispredicting which to skip.
  template <int step>
  void relaxRow(int z, int y, int x0) {
    const std::uint8_t* count = counts(z, y);
    Real* row = values(z, y);
    const Real* north = values(z, y - 1);
    const Real* south = values(z, y + 1);
    const Real* back = values(z - 1, y);
    const Real* front = values(z + 1, y);
    for (int x = x0; x < nx; x += step) {
      unsigned c = count[x];
      if (step == 1 && c <= 1) continue;
      row[x] = relaxed(c, row[x],
                       static_cast<long double>(north[x]) + back[x] + row[x - 1] + row[x + 1] + south[x] + front[x]);
    }
  }

  // Hands every cell back through Put_3D, conducting where the count is above 1.
  void writeBack() {
    for (int z = -1; z <= nz; ++z)
      for (int y = -1; y <= ny; ++y)
        for (int x = -1; x <= nx; ++x)
          Put_3D(x, y, z, counts(z, y)[x] > 1, static_cast<double>(values(z, y)[x]));
  }

 private:
  std::size_t offset(int z, int y) const { return (z + 1) * plane_ + (y + 1) * row_ + 1; }

  // One pass in Get_3D order.  A cell meets its neighbours at z - 1, y - 1
  // and x - 1, already visited, and counts each conducting pair on both
  // sides; electrode counts stay 2, and the last column gains 1 when the far
  // electrode's cell is visited.
  void build() {
    for (int z = -1; z <= nz; ++z)
      for (int y = -1; y <= ny; ++y) {
        std::uint8_t* count = counts(z, y);
        Real* value = values(z, y);
        for (int x = -1; x <= nx; ++x) {
          int inside;
          double v;
          Get_3D(x, y, z, &inside, &v);
          value[x] = inside ? static_cast<Real>(v) : Real(0);
          if (!inside) {
            count[x] = 0;
          } else if (x == -1) {
            count[x] = 2;
          } else if (x == nx) {
            count[x] = 2;
            if (count[x - 1] != 0) ++count[x - 1];
          } else {
            count[x] = 1;
            auto meet = [&](std::uint8_t& neighbour, bool inStack) {
              if (neighbour == 0) return;
              ++count[x];
              if (inStack) ++neighbour;  // an electrode keeps 2
            };
            meet(counts(z - 1, y)[x], true);
            meet(counts(z, y - 1)[x], true);
            meet(count[x - 1], x > 0);
          }
        }
      }
  }

  const std::size_t row_, plane_;
  imgio::Buffer<std::uint8_t> counts_;
  imgio::Buffer<Real> values_;
};
