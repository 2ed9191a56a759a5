// The working grids every 2D kernel builds, and the cell update they share.
//
// Both grids cover the image and a halo of one cell on every side, so a sweep
// needs no bounds test: x runs from -1 to Nx and y from -1 to Ny.
//   counts: 0 for an insulating cell (a solid pixel, the halo rows), 2 for an
//           electrode cell (x = -1 or x = Nx), and 1 + the number of
//           conducting 4-neighbours (electrodes included) for a conducting
//           pixel.  Only cells with a count above 1 are relaxed.
//   values: potentials in the working precision Real; insulating cells hold
//           0 and so add nothing to a neighbour sum, electrode cells hold 0
//           and 1 and are never updated.
// The count also indexes the reciprocal table, so the neighbour mean needs no
// division.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "error.h"
#include "vorn_2d.h"

template <class Real>
class Grid2D {
 public:
  const int nx, ny;

  // Allocates and fills the grids through Get_2D.
  Grid2D(int nx, int ny) : nx(nx), ny(ny), stride_(static_cast<std::size_t>(nx) + 2) {
    const std::uint64_t cells = static_cast<std::uint64_t>(stride_) * (static_cast<std::uint64_t>(ny) + 2);
    counts_ = imgio::Buffer<std::uint8_t>::Allocate(cells);
    if (counts_) values_ = imgio::Buffer<Real>::Allocate(cells);
    if (!counts_ || !values_) imgio::Error("memory allocation error.");
    build();
  }

  // Row y (from -1 to ny), indexable from -1 to nx.
  std::uint8_t* counts(int y) { return counts_.data() + (y + 1) * stride_ + 1; }
  Real* values(int y) { return values_.data() + (y + 1) * stride_ + 1; }

  // 1 / (number of conducting neighbours), indexed by the count.
  const Real reciprocal[6] = {0, 0, 1, Real(1) / Real(2), Real(1) / Real(3), Real(1) / Real(4)};

  // Relaxes every cell with x + y of the given parity in rows y0 .. y1 - 1,
  // row by row: half a red-black sweep, or a worker's share of it, in one
  // walk through memory.  Cells of one colour read only cells of the other,
  // so the order among them does not change a bit of the result.
  void relaxColour(int parity, int y0, int y1) {
    for (int y = y0; y < y1; ++y) relaxRow<2>(y, (y + parity) & 1);
  }

  // The update
  //   v <- -0.25 v + 1.25 R[c] (left + up + right + down)
  // is over-relaxation with factor 1.25, evaluated with a 64-bit significand
  // in exactly this order and rounded to Real only when stored, so that every
  // kernel variant is reproducible bit for bit.  For a count of 0 or 1 the
  // factors 1 and R[c] = 0 leave the cell as it is.
  Real relaxed(unsigned c, Real v, long double sum) const {
    static constexpr long double keep[6] = {1, 1, -0.25L, -0.25L, -0.25L, -0.25L};
    return static_cast<Real>(keep[c] * v + 1.25L * reciprocal[c] * sum);
  }

  // Relaxes the cells x0, x0 + step, ... of row y in place.  Along a row
  // (step 1) each update waits for its left neighbour's, and skipping
  // insulating and isolated cells shortens that chain.  Every second cell
  // (step 2) the updates are independent, and updating the skipped cells
  // too, as the identity, costs less than mispredicting which to skip.
  template <int step>
  void relaxRow(int y, int x0) {
    const std::uint8_t* count = counts(y);
    const Real* up = values(y - 1);
    Real* row = values(y);
    const Real* down = values(y + 1);
    for (int x = x0; x < nx; x += step) {
      unsigned c = count[x];
      if (step == 1 && c <= 1) continue;
      row[x] = relaxed(c, row[x], static_cast<long double>(row[x - 1]) + up[x] + row[x + 1] + down[x]);
    }
  }

  // Hands every cell back through Put_2D, conducting where the count is above 1.
  void writeBack() {
    for (int y = -1; y <= ny; ++y)
      for (int x = -1; x <= nx; ++x) Put_2D(x, y, counts(y)[x] > 1, static_cast<double>(values(y)[x]));
  }

 private:
  // One pass in Get_2D order.  Each conducting pair of neighbours is counted
  // on both sides when its second cell is visited; electrode counts stay 2.
  void build() {
    for (int y = -1; y <= ny; ++y) {
      std::uint8_t* count = counts(y);
      std::uint8_t* above = y >= 0 ? counts(y - 1) : nullptr;
      for (int x = -1; x <= nx; ++x) {
        int inside;
        double value;
        Get_2D(x, y, &inside, &value);
        values(y)[x] = inside ? static_cast<Real>(value) : Real(0);
        if (!inside) {
          count[x] = 0;
          continue;
        }
        count[x] = x == -1 || x == nx ? 2 : 1;
        if (x < 0 || y < 0) continue;
        if (x < nx && above[x] != 0) {
          if (y > 0) ++above[x];
          ++count[x];
        }
        if (count[x - 1] != 0) {
          if (x > 0) ++count[x - 1];
          if (x < nx) ++count[x];
        }
      }
    }
  }

  const std::size_t stride_;
  imgio::Buffer<std::uint8_t> counts_;
  imgio::Buffer<Real> values_;
};
