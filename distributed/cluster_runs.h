// The pieces of cluster sorting (multigrid's clusters.h) that a slab needs
// apart: runs of pore cells along x, joined into clusters by a union-find,
// with the electrode faces each cluster touches.
#pragma once

#include <cstdint>
#include <vector>

#include "clusters.h"
#include "volume.h"

namespace distributed {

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

// Joins every pair of overlapping runs from two lines that touch face to
// face: a[i] is run aFirst + i, b[j] run bFirst + j.
void JoinOverlaps(const Run* a, std::uint32_t aFirst, std::uint32_t aCount, const Run* b, std::uint32_t bFirst,
                  std::uint32_t bCount, RunForest& forest);

// Bits of the electrode faces a cluster touches.
constexpr std::uint8_t kFirstFace = 1, kLastFace = 2;

// The clusters of a volume as runs: runs[first[l]] .. runs[first[l + 1] - 1]
// lie on line l (y + ny z), and a cluster is a root of the forest.
struct ClusterRuns {
  explicit ClusterRuns(const multigrid::Volume& volume);

  std::vector<Run> runs;
  std::vector<std::uint32_t> first;
  RunForest forest;

  // The faces each cluster touches, at its root's index.
  std::vector<std::uint8_t> Faces(int nx);
  // Replaces every cell of `volume` by its role from the faces of its
  // cluster (faces[root]); returns the census.
  multigrid::ClusterCensus AssignRoles(multigrid::Volume& volume, const std::vector<std::uint8_t>& faces);
};

}  // namespace distributed
