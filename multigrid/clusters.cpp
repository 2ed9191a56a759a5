#include "clusters.h"

#include <algorithm>

namespace multigrid {

ClusterRuns::ClusterRuns(const Volume& volume, bool wrapY, bool wrapZ) {
  const int nx = volume.nx;
  const std::int64_t lines = static_cast<std::int64_t>(volume.ny) * volume.nz;
  first.resize(lines + 1);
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
      ForOverlaps(runs.data() + first[m], first[m + 1] - first[m], runs.data() + first[l], count,
                  [&](std::size_t i, std::size_t j) { forest.join(first[m] + i, first[l] + j); });
    };
    first[l + 1] = static_cast<std::uint32_t>(runs.size());
    if (l % volume.ny > 0) joinLine(l - 1);       // the line before in the same plane
    if (l >= volume.ny) joinLine(l - volume.ny);  // the same line in the plane before
    if (wrapY && volume.ny > 1 && l % volume.ny == volume.ny - 1) joinLine(l - (volume.ny - 1));  // the plane's first line
    if (wrapZ && volume.nz > 1 && l >= lines - volume.ny) joinLine(l - (lines - volume.ny));     // the first plane's line
  }
}

std::vector<std::uint8_t> ClusterRuns::Faces(int nx) {
  std::vector<std::uint8_t> faces(runs.size(), 0);
  for (std::uint32_t r = 0; r < runs.size(); ++r)
    faces[forest.root(r)] |= (runs[r].begin == 0 ? kFirstFace : 0) | (runs[r].end == nx ? kLastFace : 0);
  return faces;
}

ClusterCensus ClusterRuns::AssignRoles(Volume& volume, const std::vector<std::uint8_t>& faces) {
  ClusterCensus census;
  std::fill(volume.cells.begin(), volume.cells.end(), kAtZero);
  const std::int64_t lines = static_cast<std::int64_t>(volume.ny) * volume.nz;
  for (std::int64_t l = 0; l < lines; ++l) {
    std::uint8_t* cell = volume.cells.data() + l * volume.nx;
    for (std::uint32_t r = first[l]; r < first[l + 1]; ++r) {
      std::uint8_t touched = faces[forest.root(r)];
      Role role = touched == (kFirstFace | kLastFace) ? kConducting : touched == kLastFace ? kAtOne : kAtZero;
      std::fill(cell + runs[r].begin, cell + runs[r].end, role);
      census.pore += runs[r].end - runs[r].begin;
      if (role == kConducting) census.conducting += runs[r].end - runs[r].begin;
    }
  }
  return census;
}

ClusterCensus SortClusters(Volume& volume, bool periodicSides) {
  ClusterRuns clusters(volume, periodicSides, periodicSides);
  return clusters.AssignRoles(volume, clusters.Faces(volume.nx));
}

void JoinAcrossSideX(ClusterRuns& clusters, int nx, PeriodForest<std::uint32_t>& periods) {
  const std::int64_t lines = static_cast<std::int64_t>(clusters.first.size()) - 1;
  for (std::int64_t l = 0; l < lines; ++l) {
    if (clusters.first[l] == clusters.first[l + 1]) continue;
    const std::uint32_t first = clusters.first[l], last = clusters.first[l + 1] - 1;
    if (clusters.runs[first].begin == 0 && clusters.runs[last].end == nx)
      periods.join(clusters.forest.root(last), clusters.forest.root(first), 1);
  }
}

ClusterCensus SortCellClusters(Volume& volume) {
  // The clusters with x open, then joined across the side x: those that
  // meet themselves a period away cross the cell.
  ClusterRuns clusters(volume, true, true);
  PeriodForest<std::uint32_t> periods(static_cast<std::uint32_t>(clusters.runs.size()));
  JoinAcrossSideX(clusters, volume.nx, periods);
  std::vector<std::uint8_t> faces(clusters.runs.size(), 0);
  for (std::uint32_t r = 0; r < clusters.runs.size(); ++r) {
    const std::uint32_t root = clusters.forest.root(r);
    if (periods.crosses(root)) faces[root] = kFirstFace | kLastFace;
  }
  return clusters.AssignRoles(volume, faces);
}

}  // namespace multigrid
