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

ClusterCensus SortCellClusters(Volume& volume) {
  // The clusters with x open, and how they join across the side x: a run
  // reaching x = nx - 1 continues into the run from x = 0 of its line, one
  // period further along x.  A union-find of those clusters that keeps each
  // one's period relative to its root finds the periodic clusters that
  // meet themselves a period away: those that continue across the cell.
  ClusterRuns clusters(volume, true, true);
  const std::int64_t lines = static_cast<std::int64_t>(volume.ny) * volume.nz;
  std::vector<std::uint32_t> parent(clusters.runs.size());
  std::vector<std::int64_t> period(clusters.runs.size(), 0);  // relative to the parent
  std::vector<std::uint8_t> wraps(clusters.runs.size(), 0);
  for (std::uint32_t r = 0; r < parent.size(); ++r) parent[r] = r;
  // The root of r and r's period relative to it; the path is compressed.
  auto find = [&](std::uint32_t r, std::int64_t& offset) {
    std::uint32_t root = r;
    offset = 0;
    while (parent[root] != root) offset += period[root], root = parent[root];
    for (std::int64_t rest = offset; parent[r] != r;) {
      const std::uint32_t next = parent[r];
      const std::int64_t step = period[r];
      parent[r] = root;
      period[r] = rest;
      rest -= step;
      r = next;
    }
    return root;
  };
  for (std::int64_t l = 0; l < lines; ++l) {
    if (clusters.first[l] == clusters.first[l + 1]) continue;
    const std::uint32_t first = clusters.first[l], last = clusters.first[l + 1] - 1;
    if (clusters.runs[first].begin != 0 || clusters.runs[last].end != volume.nx) continue;
    std::int64_t before, after;
    const std::uint32_t a = find(clusters.forest.root(last), before), b = find(clusters.forest.root(first), after);
    if (a == b) {
      wraps[a] |= after != before + 1;
    } else {
      parent[b] = a;
      period[b] = before + 1 - after;
      wraps[a] |= wraps[b];
    }
  }
  std::vector<std::uint8_t> faces(clusters.runs.size(), 0);
  for (std::uint32_t r = 0; r < clusters.runs.size(); ++r) {
    std::int64_t offset;
    const std::uint32_t root = clusters.forest.root(r);
    if (wraps[find(root, offset)]) faces[root] = kFirstFace | kLastFace;
  }
  return clusters.AssignRoles(volume, faces);
}

}  // namespace multigrid
