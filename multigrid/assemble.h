// What Inspect hands the tests: a level assembled from what it stores, the
// map of its aggregates, and its matrix-free operator applied to the probe
// vector (see multigrid::AssembledLevel).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "levels.h"
#include "operators.h"
#include "pieces.h"
#include "solver.h"
#include "team.h"

namespace multigrid::MULTIGRID_ISA {

// A grid level assembled (see AssembledLevel), and the number of each of
// its cells among its unknowns (-1 outside the solve) for the maps.
template <class Op, class T>
AssembledLevel AssembleGrid(const LevelReport& report, const Op& op, std::vector<std::int64_t>& number) {
  const Layout& L = op.layout;
  AssembledLevel level{report, L.nx, L.ny, L.nz, {}, {}, {0}, {}, {}, {}};
  auto index = [&](int x, int y, int z) { return x + L.nx * (y + static_cast<std::int64_t>(L.ny) * z); };
  number.assign(L.cells(), -1);
  for (int z = 0; z < L.nz; ++z)
    for (int y = 0; y < L.ny; ++y)
      for (int x = 0; x < L.nx; ++x)
        if (op.diagonalAt(z, y, x) != 0) {
          number[index(x, y, z)] = static_cast<std::int64_t>(level.cell.size());
          level.cell.push_back(index(x, y, z));
        }
  Field<T> probe(L);
  for (std::int64_t u = 0; u < static_cast<std::int64_t>(level.cell.size()); ++u) {
    const std::int64_t c = level.cell[u];
    const int x = static_cast<int>(c % L.nx), y = static_cast<int>(c / L.nx % L.ny), z = static_cast<int>(c / L.nx / L.ny);
    auto entry = [&](std::int64_t column, double value) {
      level.column.push_back(column);
      level.value.push_back(value);
    };
    entry(u, op.diagonalAt(z, y, x));
    const int at[3] = {x, y, z}, size[3] = {L.nx, L.ny, L.nz};
    const bool wraps[3] = {L.wrapsX(), L.wrapsY(), L.wrapsZ()};
    for (int axis = 0; axis < 3; ++axis) {
      int next[3] = {x, y, z}, before[3] = {x, y, z};
      next[axis] = Layout::After(at[axis], size[axis], wraps[axis]);
      before[axis] = Layout::Before(at[axis], size[axis], wraps[axis]);
      // a link is stored with the cell it leaves along the axis
      if (next[axis] < size[axis] && op.link(axis, z, y, x) != 0)
        entry(number[index(next[0], next[1], next[2])], -op.link(axis, z, y, x));
      if (before[axis] >= 0 && op.link(axis, before[2], before[1], before[0]) != 0)
        entry(number[index(before[0], before[1], before[2])], -op.link(axis, before[2], before[1], before[0]));
    }
    level.rowStart.push_back(static_cast<std::int64_t>(level.column.size()));
    probe.line(z, y)[x] = static_cast<T>(ProbeValue(u));
  }
  level.applied.resize(level.cell.size());
  std::vector<T> row(L.nx + 2);
  Team alone;
  Apply<1>(alone, op, probe, row.data(), [&](int z, int y, const T* ax, int nx) {
    for (int x = 0; x < nx; ++x)
      if (number[index(x, y, z)] >= 0) level.applied[number[index(x, y, z)]] = ax[x];
    return std::array<double, 1>{};
  });
  return level;
}

template <class T>
AssembledLevel AssemblePieces(const LevelReport& report, const PieceOperator<T>& op) {
  const Layout& B = op.layout.blocks;
  AssembledLevel level{report, B.nx, B.ny, B.nz, {}, {}, {0}, {}, {}, {}};
  PieceField<T> probe(op.layout);
  for (std::int64_t b = 0; b < B.cells(); ++b)
    for (std::int64_t p = op.layout.blockStart[b]; p < op.layout.blockStart[b + 1]; ++p) {
      level.cell.push_back(b);
      level.column.push_back(p);
      level.value.push_back(op.diag[p]);
      for (std::int64_t k = op.rowStart[p]; k < op.rowStart[p + 1]; ++k) {
        level.column.push_back(op.column[k]);
        level.value.push_back(-double(op.weight[k]));
      }
      level.rowStart.push_back(static_cast<std::int64_t>(level.column.size()));
      probe.data()[p] = static_cast<T>(ProbeValue(p));
    }
  level.applied.resize(op.pieces());
  std::vector<T> row(op.layout.widest() + 1);
  Team alone;
  Apply<1>(alone, op, probe, row.data(), [&](int z, int y, const T* ax, int nx) {
    std::copy(ax, ax + nx, level.applied.begin() + op.layout.start(z, y));
    return std::array<double, 1>{};
  });
  return level;
}

// Each unknown of a grid level `fine` to the unknown of its 2 x 2 x 2 block
// on the next, `coarse`, whose cells are numbered `coarser`.
std::vector<std::int64_t> BlockMap(const AssembledLevel& fine, const std::vector<std::int64_t>& coarser,
                                   const AssembledLevel& coarse) {
  const int f[3] = {fine.nx > 1 ? 2 : 1, fine.ny > 1 ? 2 : 1, fine.nz > 1 ? 2 : 1};
  std::vector<std::int64_t> map;
  for (std::int64_t c : fine.cell) {
    const std::int64_t x = c % fine.nx, y = c / fine.nx % fine.ny, z = c / fine.nx / fine.ny;
    map.push_back(coarser[x / f[0] + coarse.nx * (y / f[1] + static_cast<std::int64_t>(coarse.ny) * (z / f[2]))]);
  }
  return map;
}

// Each fine cell of `fine` to its piece on the first piece level.
template <class T>
std::vector<std::int64_t> PieceMap(const AssembledLevel& fine, const PieceOperator<T>& op) {
  const int f[3] = {fine.nx > 1 ? 2 : 1, fine.ny > 1 ? 2 : 1, fine.nz > 1 ? 2 : 1};
  std::vector<std::int64_t> map;
  for (std::int64_t c : fine.cell) {
    const int x = static_cast<int>(c % fine.nx), y = static_cast<int>(c / fine.nx % fine.ny),
              z = static_cast<int>(c / fine.nx / fine.ny);
    const std::int64_t b = op.layout.block(x / f[0], y / f[1], z / f[2]);
    const int k = x % f[0] + 2 * (y % f[1]) + 4 * (z % f[2]);  // the cell's place in its block
    map.push_back(op.layout.blockStart[b] + kBlockPieces.of[op.cellSets[b]][k]);
  }
  return map;
}

}  // namespace multigrid::MULTIGRID_ISA
