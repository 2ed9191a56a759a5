// Which pore cells carry current.
//
// A pore cluster (face-connected: 6 neighbours in 3D, 4 in 2D) that does not
// join both electrode faces carries no current: at equilibrium it sits at
// the potential of the one electrode it touches, or at no defined potential
// when it touches none.  Only the clusters that join both faces enter the
// solve; leaving the others out keeps every coarse operator nonsingular.
#pragma once

#include <cstdint>
#include <vector>

#include "volume.h"

namespace multigrid {

// The role of a cell once the clusters are sorted out.
enum Role : std::uint8_t {
  kAtZero = 0,      // outside the solve, written as potential 0: solid, or pore of a cluster
                    // that joins only the first face, or neither (undetermined)
  kConducting = 1,  // pore of a cluster that joins both faces: solved for
  kAtOne = 2,       // pore of a cluster that joins only the last face: potential 1
};

struct ClusterCensus {
  std::int64_t pore = 0;        // nonzero cells of the mask
  std::int64_t conducting = 0;  // of which in clusters joining both faces
};

// Bits of the electrode faces a cluster touches.
constexpr std::uint8_t kFirstFace = 1, kLastFace = 2;

struct Run {
  int begin, end;  // pore cells [begin, end) of one line
};

// A union-find over the numbers 0 ... size - 1, each its own set at first;
// the path halves as it is walked.
template <class Index>
class Forest {
 public:
  explicit Forest(Index size = 0) : parent_(size) {
    for (Index i = 0; i < size; ++i) parent_[i] = i;
  }
  Index add() {
    parent_.push_back(static_cast<Index>(parent_.size()));
    return parent_.back();
  }
  Index root(Index r) {
    while (parent_[r] != r) r = parent_[r] = parent_[parent_[r]];
    return r;
  }
  // The smaller root wins, so the forest does not depend on the order of joins.
  void join(Index a, Index b) {
    a = root(a);
    b = root(b);
    if (a < b) parent_[b] = a;
    else if (b < a) parent_[a] = b;
  }

 private:
  std::vector<Index> parent_;
};
using RunForest = Forest<std::uint32_t>;

// Calls overlap(i, j) for every run a[i] of one line and b[j] of a line
// beside it (each line's runs in order along x) that share a span of x:
// their cells touch face to face.
template <class A, class B, class Overlap>
void ForOverlaps(const A* a, std::size_t aCount, const B* b, std::size_t bCount, Overlap&& overlap) {
  std::size_t i = 0, j = 0;
  while (i < aCount && j < bCount) {
    if (a[i].end <= b[j].begin) {
      ++i;
    } else if (b[j].end <= a[i].begin) {
      ++j;
    } else {
      overlap(i, j);
      if (a[i].end < b[j].end) ++i;
      else ++j;
    }
  }
}

// The clusters of a volume as runs of pore cells along x, joined by a
// union-find: runs[first[l]] .. runs[first[l + 1] - 1] lie on line l
// (y + ny z), and a cluster is a root of the forest.  A sample split in
// slabs labels each slab so and merges the clusters across the faces.
struct ClusterRuns {
  // With `wrapY` (`wrapZ`), a cluster continues across the sides y (z) to
  // the opposite ones.
  explicit ClusterRuns(const Volume& volume, bool wrapY = false, bool wrapZ = false);

  std::vector<Run> runs;
  std::vector<std::uint32_t> first;
  RunForest forest;

  // The faces each cluster touches, at its root's index.
  std::vector<std::uint8_t> Faces(int nx);
  // Replaces every cell of `volume` by its role from the faces of its
  // cluster (faces[root]); returns the census.
  ClusterCensus AssignRoles(Volume& volume, const std::vector<std::uint8_t>& faces);
};

// Replaces every cell of `volume` (nonzero = pore) by its Role.  The faces
// are the first and the last column (x = 0 and x = nx - 1).  Labels runs of
// pore cells along x and joins overlapping runs of neighbouring lines with a
// union-find; the run tables (about 12 bytes per run) are freed on return.
// With `periodicSides`, the sides y and z join the opposite ones.
ClusterCensus SortClusters(Volume& volume, bool periodicSides = false);

// The same for a periodic cell (see Network::periodicCell), every side
// joined to the opposite one, x too.  A cluster carries a mean current along
// x only if it continues across the side x, so it touches the first column:
// those clusters conduct; the others are kAtZero.
ClusterCensus SortCellClusters(Volume& volume);

}  // namespace multigrid
