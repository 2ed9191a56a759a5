#include "clusters.h"

#include <algorithm>
#include <vector>

namespace multigrid {
namespace {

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

// Joins every pair of overlapping runs from two lines that touch face to face.
void JoinOverlaps(const Run* a, std::uint32_t aFirst, std::uint32_t aCount, const Run* b, std::uint32_t bFirst,
                  std::uint32_t bCount, RunForest& forest) {
  std::uint32_t i = 0, j = 0;
  while (i < aCount && j < bCount) {
    if (a[i].end <= b[j].begin) {
      ++i;
    } else if (b[j].end <= a[i].begin) {
      ++j;
    } else {
      forest.join(aFirst + i, bFirst + j);
      if (a[i].end < b[j].end) ++i;
      else ++j;
    }
  }
}

}  // namespace

ClusterCensus SortClusters(Volume& volume) {
  const int nx = volume.nx;
  const std::int64_t lines = static_cast<std::int64_t>(volume.ny) * volume.nz;
  std::vector<Run> runs;
  std::vector<std::uint32_t> first(lines + 1);  // first run of each line
  RunForest forest;
  for (std::int64_t l = 0; l < lines; ++l) {
    first[l] = static_cast<std::uint32_t>(runs.size());
    const std::uint8_t* cell = volume.cells.data() + l * nx;
    for (int x = 0; x < nx;) {
      if (!cell[x]) {
        ++x;
        continue;
      }
      int begin = x;
      while (x < nx && cell[x]) ++x;
      runs.push_back({begin, x});
      forest.add();
    }
    std::uint32_t count = static_cast<std::uint32_t>(runs.size()) - first[l];
    auto joinLine = [&](std::int64_t m) {
      JoinOverlaps(runs.data() + first[m], first[m], first[m + 1] - first[m], runs.data() + first[l], first[l], count,
                   forest);
    };
    first[l + 1] = static_cast<std::uint32_t>(runs.size());
    if (l % volume.ny > 0) joinLine(l - 1);  // the line before in the same plane
    if (l >= volume.ny) joinLine(l - volume.ny);  // the same line in the plane before
  }

  constexpr std::uint8_t kFirstFace = 1, kLastFace = 2;
  std::vector<std::uint8_t> faces(runs.size(), 0);
  for (std::uint32_t r = 0; r < runs.size(); ++r) {
    std::uint8_t touched = (runs[r].begin == 0 ? kFirstFace : 0) | (runs[r].end == nx ? kLastFace : 0);
    faces[forest.root(r)] |= touched;
  }

  ClusterCensus census;
  std::fill(volume.cells.begin(), volume.cells.end(), kIdle);
  for (std::int64_t l = 0; l < lines; ++l) {
    std::uint8_t* cell = volume.cells.data() + l * nx;
    for (std::uint32_t r = first[l]; r < first[l + 1]; ++r) {
      std::uint8_t touched = faces[forest.root(r)];
      Role role = touched == (kFirstFace | kLastFace) ? kConducting : touched == kLastFace ? kAtOne : kIdle;
      std::fill(cell + runs[r].begin, cell + runs[r].end, role);
      census.pore += runs[r].end - runs[r].begin;
      if (role == kConducting) census.conducting += runs[r].end - runs[r].begin;
    }
  }
  return census;
}

}  // namespace multigrid
