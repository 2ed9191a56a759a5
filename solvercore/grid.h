// The working grid of the driver-and-kernel solvers, in two and three
// dimensions, and how a driver fills it and takes it back.
//
// Counts and values cover the sample and a halo of one cell on every side
// (x from -1 to nx, y from -1 to ny, and in 3D z from -1 to nz), x varying
// fastest, so a sweep needs no bounds test.  A 2D grid is one plane, z = 0,
// without planes around it.
//   counts: 0 for an insulating cell (a wall, a solid cell), 2 for an
//           electrode cell (x = -1 or x = nx), and 1 + the number of
//           conducting face neighbours (electrodes included) for a
//           conducting cell.  Only cells with a count above 1 are relaxed.
//   values: potentials in the working precision Real; insulating cells hold
//           0, electrode cells 0 and 1, and none of these ever changes.
// Sizes and offsets are 64-bit: stacks of thousands of slices of thousands of
// pixels overflow 32 bits.
//
// A driver hands the grid the sample plane by plane and takes it back the
// same way, all reading before any writing, planes in increasing z, each
// plane's cells only between its begin and end hooks:
//   void beginReading(int z);              // plane z is about to be read
//   bool conducting(int x, int y);         // a cell of that plane
//   double value(int x, int y);            // its old potential, asked only where it conducts
//   void endReading(int z);                // plane z will not be asked again
//   void beginWriting(int z);
//   void put(int x, int y, bool relaxed, double value);  // relaxed: conducting with a neighbour
//   void endWriting(int z);
// So a streaming driver holds one plane at a time and knows when from the
// hooks, whatever order a kernel sweeps in.
#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "error.h"

namespace vorn {

// Where row (z, y) starts, for x = 0, in a block of rows of nx + 2 cells
// with a halo row on both sides of each plane, and in 3D a halo plane on
// both sides of the stack.
template <int Dims>
struct HaloLayout {
  static_assert(Dims == 2 || Dims == 3);
  static constexpr int haloPlanes = Dims == 3;

  HaloLayout(int nx, int ny, int nz)
      : row(static_cast<std::size_t>(nx) + 2), plane(row * (static_cast<std::size_t>(ny) + 2)),
        cells(static_cast<std::uint64_t>(plane) * (static_cast<std::uint64_t>(nz) + 2 * haloPlanes)) {}
  std::size_t offset(int z, int y) const { return (z + haloPlanes) * plane + (y + 1) * row + 1; }

  const std::size_t row, plane;
  const std::uint64_t cells;
};

// Sets the count of every cell of the sample from `conducting(z, y, x)`:
// 0 where it does not conduct, else `self` + the number of its conducting
// face neighbours, where the electrodes count for the first and last columns
// and nothing counts beyond the other faces.  Neighbours are taken in the
// order z - 1, y - 1, x - 1, x + 1, y + 1, z + 1.
template <class Grid, class Conducting>
void CountNeighbours(Grid& g, Conducting conducting, int self) {
  for (int z = 0; z < g.nz; ++z)
    for (int y = 0; y < g.ny; ++y)
      for (int x = 0; x < g.nx; ++x) {
        int c = 0;
        if (conducting(z, y, x))
          c = self + (z > 0 && conducting(z - 1, y, x)) + (y > 0 && conducting(z, y - 1, x)) +
              (x == 0 || conducting(z, y, x - 1)) + (x == g.nx - 1 || conducting(z, y, x + 1)) +
              (y < g.ny - 1 && conducting(z, y + 1, x)) + (z < g.nz - 1 && conducting(z + 1, y, x));
        g.count(z, y, x) = static_cast<std::remove_reference_t<decltype(g.count(z, y, x))>>(c);
      }
}

// Allocates a grid's counts and values, all 0, or ends with "memory
// allocation error.".
template <class Count, class Real>
void AllocateGrid(imgio::Buffer<Count>& counts, std::uint64_t countCells, imgio::Buffer<Real>& values,
                  std::uint64_t valueCells) {
  counts = imgio::Buffer<Count>::Allocate(countCells);
  if (counts) values = imgio::Buffer<Real>::Allocate(valueCells);
  if (!counts || !values) imgio::Error("memory allocation error.");
  for (Count& c : counts) c = 0;
  for (Real& v : values) v = 0;
}

template <class Real, int Dims>
class Grid {
 public:
  using Value = Real;
  static constexpr int dims = Dims;
  const int nx, ny, nz;

  // Allocates the grid, all insulating; nz is 1 in 2D.
  Grid(int nx, int ny, int nz) : nx(nx), ny(ny), nz(nz), layout_(nx, ny, nz) {
    AllocateGrid(counts_, layout_.cells, values_, layout_.cells);
  }

  // Row (z, y), z and y from -1 to their sizes (z = 0 only in 2D),
  // indexable from -1 to nx.
  std::uint8_t* counts(int z, int y) { return counts_.data() + layout_.offset(z, y); }
  Real* values(int z, int y) { return values_.data() + layout_.offset(z, y); }
  std::uint8_t& count(int z, int y, int x) { return counts(z, y)[x]; }

  // Takes the sample from the driver and counts the neighbours.
  template <class Driver>
  void load(Driver& driver) {
    for (int z = 0; z < nz; ++z) {
      driver.beginReading(z);
      for (int y = 0; y < ny; ++y) {
        std::uint8_t* count = counts(z, y);
        Real* value = values(z, y);
        count[-1] = count[nx] = 2;
        value[nx] = 1;
        for (int x = 0; x < nx; ++x)
          if (driver.conducting(x, y)) {
            count[x] = 1;
            value[x] = static_cast<Real>(driver.value(x, y));
          }
      }
      driver.endReading(z);
    }
    // In place: a cell not yet counted holds 0 or 1, a counted one 0 or a
    // count of at least 1, so a nonzero count still means conducting.
    CountNeighbours(*this, [this](int z, int y, int x) { return count(z, y, x) != 0; }, 1);
  }

  // Hands every cell of the sample back to the driver, relaxed where the
  // count is above 1.
  template <class Driver>
  void store(Driver& driver) {
    for (int z = 0; z < nz; ++z) {
      driver.beginWriting(z);
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) driver.put(x, y, counts(z, y)[x] > 1, static_cast<double>(values(z, y)[x]));
      driver.endWriting(z);
    }
  }

 private:
  const HaloLayout<Dims> layout_;
  imgio::Buffer<std::uint8_t> counts_;
  imgio::Buffer<Real> values_;
};

}  // namespace vorn
