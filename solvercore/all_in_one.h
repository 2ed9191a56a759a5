// What the 2D and 3D all-in-one solvers share: their neighbour counts, the
// removal and restoring of dead ends, and the write-back of a row.
//
// A pore cell with a single conducting neighbour carries no current: at
// convergence it sits at the potential of the cell it hangs from.  The
// all-in-one solvers remove such cells before relaxing (so the sweeps skip
// whole dead branches) and give them that potential back afterwards.
//
// Their grid, PrunedGrid, holds a signed count per cell of the sample and a
// potential per cell of the sample and its halo (x = -1 and x = nx are the
// electrodes, at potentials 0 and 1).  A 2D image is a grid with nz = 1.
// Counts (set by CountNeighbours with self 0): -1 removed; 0 solid, or pore
// without a conducting neighbour; otherwise the number of conducting,
// unremoved face neighbours, where the electrodes count for the first and
// last columns and nothing counts beyond the other faces.  Neighbours are
// always taken in the order z - 1, y - 1, x - 1, x + 1, y + 1, z + 1.
#pragma once

#include <cstdint>

#include "buffer.h"
#include "error.h"
#include "field_tally.h"
#include "grid.h"

namespace vorn {

template <int Dims>
class PrunedGrid {
 public:
  using Value = double;
  static constexpr int dims = Dims;
  const int nx, ny, nz;

  // Allocates the grid with every count and potential 0; nz is 1 in 2D.
  PrunedGrid(int nx, int ny, int nz) : nx(nx), ny(ny), nz(nz), layout_(nx, ny, nz) {
    AllocateGrid(counts_, static_cast<std::uint64_t>(nx) * ny * nz, values_, layout_.cells);
  }

  // Row (z, y): counts from x = 0 to nx - 1, potentials from -1 to nx.
  std::int8_t* counts(int z, int y) { return counts_.data() + (static_cast<std::size_t>(z) * ny + y) * nx; }
  double* values(int z, int y) { return values_.data() + layout_.offset(z, y); }
  std::int8_t& count(int z, int y, int x) { return counts(z, y)[x]; }
  double& value(int z, int y, int x) { return values(z, y)[x]; }

  // Sets row (z, y) from the old field: the electrode at 1, and the pore
  // cells with a neighbour from their samples (the others stay 0).
  void setRow(int z, int y, const std::uint16_t* samples, unsigned C) {
    double* v = values(z, y);
    v[nx] = 1.0;
    for (int x = 0; x < nx; ++x)
      if (count(z, y, x) > 0) v[x] = FieldValue(samples[x], C);
  }

 private:
  const HaloLayout<Dims> layout_;
  imgio::Buffer<std::int8_t> counts_;
  imgio::Buffer<double> values_;
};

// Removes dead ends in passes until a pass removes nothing; a cell left with
// one neighbour ahead of the scan goes in the same pass, one behind it in the
// next.  Removed cells get potential 0.  Returns how many were removed.
template <class Grid>
std::uint64_t PruneDeadEnds(Grid& g) {
  std::uint64_t removed = 0;
  for (bool again = true; again;) {
    again = false;
    for (int z = 0; z < g.nz; ++z)
      for (int y = 0; y < g.ny; ++y)
        for (int x = 0; x < g.nx; ++x) {
          if (g.count(z, y, x) != 1) continue;
          again = true;
          ++removed;
          g.count(z, y, x) = -1;
          g.value(z, y, x) = 0.0;
          if (x == 0 || x == g.nx - 1) continue;  // its one neighbour is the electrode
          // Exactly one neighbour is live; it loses this cell.
          if (z > 0 && g.count(z - 1, y, x) > 0) --g.count(z - 1, y, x);
          else if (y > 0 && g.count(z, y - 1, x) > 0) --g.count(z, y - 1, x);
          else if (g.count(z, y, x - 1) > 0) --g.count(z, y, x - 1);
          else if (g.count(z, y, x + 1) > 0) --g.count(z, y, x + 1);
          else if (y < g.ny - 1 && g.count(z, y + 1, x) > 0) --g.count(z, y + 1, x);
          else if (z < g.nz - 1 && g.count(z + 1, y, x) > 0) --g.count(z + 1, y, x);
        }
  }
  return removed;
}

// Gives each removed cell the potential of its first live neighbour (an
// electrode for the first and last columns), in passes, so that a restored
// cell serves the ones after it.  Cells that no pass can reach (a pair of
// pore cells touching nothing else) stay at 0 with the warning "isolated
// pixel exists (warning).".
template <class Grid>
void RestoreDeadEnds(Grid& g, std::uint64_t removed) {
  while (removed > 0) {
    std::uint64_t before = removed;
    for (int z = 0; z < g.nz; ++z)
      for (int y = 0; y < g.ny; ++y)
        for (int x = 0; x < g.nx; ++x) {
          if (g.count(z, y, x) != -1) continue;
          double v;
          if (z > 0 && g.count(z - 1, y, x) > 0) v = g.value(z - 1, y, x);
          else if (y > 0 && g.count(z, y - 1, x) > 0) v = g.value(z, y - 1, x);
          else if (x == 0 || g.count(z, y, x - 1) > 0) v = g.value(z, y, x - 1);
          else if (x == g.nx - 1 || g.count(z, y, x + 1) > 0) v = g.value(z, y, x + 1);
          else if (y < g.ny - 1 && g.count(z, y + 1, x) > 0) v = g.value(z, y + 1, x);
          else if (z < g.nz - 1 && g.count(z + 1, y, x) > 0) v = g.value(z + 1, y, x);
          else continue;
          g.value(z, y, x) = v;
          g.count(z, y, x) = 1;
          --removed;
        }
    if (removed == before) {
      imgio::Warn("isolated pixel exists");
      return;
    }
  }
}

// Quantises row (z, y) into `samples` (0 where the count is not positive)
// and adds the row's electrode currents.
template <class Grid>
void CollectRow(Grid& g, int z, int y, std::uint16_t* samples, unsigned C, FieldTally& tally) {
  if (g.count(z, y, 0) > 0)
    FieldTally::add(tally.current0, g.value(z, y, 0) - static_cast<long double>(g.value(z, y, -1)));
  if (g.count(z, y, g.nx - 1) > 0)
    FieldTally::add(tally.current1, g.value(z, y, g.nx) - static_cast<long double>(g.value(z, y, g.nx - 1)));
  for (int x = 0; x < g.nx; ++x) {
    if (g.count(z, y, x) > 0)
      tally.store(samples[x], FieldSample(g.value(z, y, x), C));
    else
      samples[x] = 0;
  }
}

}  // namespace vorn
