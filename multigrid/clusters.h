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
  kIdle = 0,        // solid, or pore at potential 0 (joins only the first face, or neither)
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

class RunForest {
 public:
  std::uint32_t add() {
    parent_.push_back(static_cast<std::uint32_t>(parent_.size()));
    return parent_.back();
  }
  std::uint32_t root(std::uint32_t r) {
    while (parent_[r] != r) r = parent_[r] = parent_[parent_[r]];
    return r;
  }
  // The smaller root wins, so the forest does not depend on the order of joins.
  void join(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a < b) parent_[b] = a;
    else if (b < a) parent_[a] = b;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// The clusters of a volume as runs of pore cells along x, joined by a
// union-find: runs[first[l]] .. runs[first[l + 1] - 1] lie on line l
// (y + ny z), and a cluster is a root of the forest.  A sample split in
// slabs labels each slab so and merges the clusters across the faces.
struct ClusterRuns {
  explicit ClusterRuns(const Volume& volume);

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
ClusterCensus SortClusters(Volume& volume);

}  // namespace multigrid
