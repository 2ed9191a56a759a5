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

#include "pages.h"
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

// A union-find that also keeps where each member lies along x, in periods
// of a periodic cell, relative to its root: a set that meets itself a
// period away continues across the cell (it crosses).  The path is
// compressed as it is walked.
template <class Index>
class PeriodForest {
 public:
  explicit PeriodForest(Index size = 0) : parent_(size), period_(size, 0), crosses_(size, 0) {
    for (Index i = 0; i < size; ++i) parent_[i] = i;
  }
  // The root of r, and r's period relative to it.
  Index root(Index r, std::int64_t& period) {
    Index root = r;
    period = 0;
    while (parent_[root] != root) period += period_[root], root = parent_[root];
    for (std::int64_t rest = period; parent_[r] != r;) {
      const Index next = parent_[r];
      const std::int64_t step = period_[r];
      parent_[r] = root;
      period_[r] = rest;
      rest -= step;
      r = next;
    }
    return root;
  }
  // b lies `period` periods further along x than a.
  void join(Index a, Index b, std::int64_t period) {
    std::int64_t pa, pb;
    a = root(a, pa);
    b = root(b, pb);
    if (a == b) {
      crosses_[a] |= pb != pa + period;
    } else {
      parent_[b] = a;
      period_[b] = pa + period - pb;
      crosses_[a] |= crosses_[b];
    }
  }
  void setCrossing(Index r) {
    std::int64_t period;
    crosses_[root(r, period)] = 1;
  }
  bool crosses(Index r) {
    std::int64_t period;
    return crosses_[root(r, period)];
  }

 private:
  std::vector<Index> parent_;
  std::vector<std::int64_t> period_;  // relative to the parent
  std::vector<std::uint8_t> crosses_;  // at a root
};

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
  // the opposite ones; `threads` share the work by planes.  The forest's
  // root of a cluster is its first run, whatever the threads.
  explicit ClusterRuns(const Volume& volume, bool wrapY = false, bool wrapZ = false, int threads = 1);

  Pages<Run> runs;  // its pages first touched by the threads that fill them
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
ClusterCensus SortClusters(Volume& volume, bool periodicSides = false, int threads = 1);

// The same for a periodic cell (see Network::periodicCell), every side
// joined to the opposite one, x too.  A cluster carries a mean current along
// x only if it continues across the side x, so it touches the first column:
// those clusters conduct; the others are kAtZero.
ClusterCensus SortCellClusters(Volume& volume, int threads = 1);

// The clusters of a periodic cell's runs (`clusters`, labelled with y and z
// open) joined across the side x in `periods`, one member per run: a run
// reaching x = nx - 1 continues into the run from x = 0 of its line, one
// period further along x.  Each cluster's set is that of its root run.
void JoinAcrossSideX(ClusterRuns& clusters, int nx, PeriodForest<std::uint32_t>& periods);

}  // namespace multigrid
