// The storage every level of the solver shares: a grid of Nx x Ny x Nz cells
// kept plane by plane, each plane with a ring of ghost cells (one column on
// either side of a row, one row before and after the plane) that stay zero.
//
// The ghost ring lets the stencil loops read the four in-plane neighbours of
// every cell without a test.  Two more planes, plane(-1) before the first and
// plane(nz) after the last, are the halo: zeros on one machine, and the
// neighbouring slabs' faces as last received when the sample is split among
// processes.  All nz + 2 planes are contiguous, plane(-1) first.  A layout
// whose sides across x are periodic joins each side to the opposite one:
// there the ghost rows and the halo hold copies of the opposite side's
// cells (WrapSides), brought up to date where the halo is (Team::exchange).
// A slab of a split sample wraps y alone: its halo planes come from the
// neighbouring slabs, the first slab's and the last's from each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pages.h"

namespace multigrid {

struct Layout {
  int nx = 0, ny = 0, nz = 0;
  std::int64_t row = 0;    // storage stride from one row to the next: nx + 2
  std::int64_t plane = 0;  // storage of one plane with its ghost ring
  bool wrapY = false;      // the sides y = ny - 1 and y = 0 joined
  bool wrapZ = false;      // likewise z = nz - 1 and z = 0, within this layout
  bool wrapX = false;      // likewise x = nx - 1 and x = 0 (a periodic cell)

  Layout() = default;
  Layout(int nx_, int ny_, int nz_, bool wrapY_ = false, bool wrapZ_ = false, bool wrapX_ = false)
      : nx(nx_), ny(ny_), nz(nz_), row(nx_ + 2), plane(row * (ny_ + 2)), wrapY(wrapY_), wrapZ(wrapZ_), wrapX(wrapX_) {}

  // Whether x (y, z) wraps: a single column (row, plane) has no other side
  // to join.
  bool wrapsX() const { return wrapX && nx > 1; }
  bool wrapsY() const { return wrapY && ny > 1; }
  bool wrapsZ() const { return wrapZ && nz > 1; }
  bool wraps() const { return wrapsX() || wrapsY() || wrapsZ(); }
  // The coordinate after (before) c along an axis of n cells: wrapped when
  // the axis wraps, else n (-1), past the grid.
  static int After(int c, int n, bool wraps) { return c + 1 < n ? c + 1 : wraps ? 0 : n; }
  static int Before(int c, int n, bool wraps) { return c > 0 ? c - 1 : wraps ? n - 1 : -1; }

  std::int64_t cells() const { return static_cast<std::int64_t>(nx) * ny * nz; }
  // A line is one row of one plane; work is shared among threads by lines.
  std::int64_t lines() const { return static_cast<std::int64_t>(ny) * nz; }
  // Offset of cell (x, y) within its plane's storage.
  std::int64_t at(int x, int y) const { return (y + 1) * row + x + 1; }
  // The grid one level coarser: 2 x 2 x 2 blocks, a dimension of 1 staying 1.
  Layout coarser() const { return {Half(nx), Half(ny), Half(nz), wrapY, wrapZ, wrapX}; }

  static int Half(int n) { return n > 1 ? (n + 1) / 2 : 1; }
};

// One value per cell of a layout, zero-initialised, ghosts and halo included.
template <class T>
class Field {
 public:
  Field() = default;
  explicit Field(const Layout& layout)
      : layout_(layout), data_(static_cast<std::uint64_t>(layout.plane) * (layout.nz + 2)) {}

  const Layout& layout() const { return layout_; }
  // Plane z's storage, -1 <= z <= nz.
  T* plane(int z) { return data_.data() + (z + 1) * layout_.plane; }
  const T* plane(int z) const { return const_cast<Field*>(this)->plane(z); }
  // Cell (0, y) of plane z: the start of a line.
  T* line(int z, int y) { return plane(z) + layout_.at(0, y); }
  const T* line(int z, int y) const { return plane(z) + layout_.at(0, y); }
  std::uint64_t bytes() const { return data_.size() * sizeof(T); }

 private:
  Layout layout_;
  Pages<T> data_;
};

// The cells a stencil reads around line (z, y) of a field: the line (its
// neighbours along x, and a row away along y) and those of the planes
// below and above.
template <class X>
struct Around {
  Around(const Field<X>& x, int z, int y)
      : here(x.line(z, y)), below(x.line(z - 1, y)), above(x.line(z + 1, y)), row(x.layout().row) {}
  const X* here;
  const X* below;
  const X* above;
  std::int64_t row;
};

// Cell (x, y, z)'s value and its neighbour's further along `axis` (ghosts
// and halo included).
template <class T>
std::pair<T, T> AndNext(const Field<T>& field, int axis, int z, int y, int x) {
  const T* cell = field.line(z, y) + x;
  return {*cell, axis == 0 ? cell[1] : axis == 1 ? cell[field.layout().row] : field.line(z + 1, y)[x]};
}

// Copies line (z, y)'s cells at a periodic side x into its ghost cells
// beyond the opposite side.  The passes over a vector do so line by line,
// as they read it: the line's own neighbours along x are all that read
// those ghosts.  (Nothing for the vectors of piece levels.)
template <class T>
void WrapColumns(Field<T>& field, int z, int y) {
  if (!field.layout().wrapsX()) return;
  T* line = field.line(z, y);
  line[-1] = line[field.layout().nx - 1];
  line[field.layout().nx] = line[0];
}
template <class Vector>
void WrapColumns(Vector&, int, int) {}

// Copies each periodic side's cells into the ghost rows and halo planes
// beyond the opposite side, and with `columns` the ghost cells of every
// line (see WrapColumns).
template <class T>
void WrapSides(Field<T>& field, bool columns = true) {
  const Layout& L = field.layout();
  if (columns)
    for (int z = 0; z < L.nz; ++z)
      for (int y = 0; y < L.ny; ++y) WrapColumns(field, z, y);
  if (L.wrapsY())
    for (int z = 0; z < L.nz; ++z) {
      T* plane = field.plane(z);
      std::copy_n(plane + L.at(-1, L.ny - 1), L.row, plane + L.at(-1, -1));
      std::copy_n(plane + L.at(-1, 0), L.row, plane + L.at(-1, L.ny));
    }
  if (L.wrapsZ()) {
    std::copy_n(field.plane(L.nz - 1), L.plane, field.plane(-1));
    std::copy_n(field.plane(0), L.plane, field.plane(L.nz));
  }
}

}  // namespace multigrid
