#include "clusters.h"

#include <algorithm>
#include <new>

#include "workers.h"

namespace multigrid {

ClusterRuns::ClusterRuns(const Volume& volume, bool wrapY, bool wrapZ, int threads) {
  const int nx = volume.nx, ny = volume.ny, nz = volume.nz;
  const std::int64_t lines = static_cast<std::int64_t>(ny) * nz;
  auto line = [&](std::int64_t l) { return volume.cells.data() + l * nx; };
  // Each worker takes whole planes: it counts the runs of its lines, then
  // lays them out where the counts put them and joins those of its planes,
  // touching only its own part of the forest.  The planes where two
  // workers' parts meet, and the periodic side z, are joined after.
  const int workers = std::max(1, std::min(threads, nz));
  auto planes = [&](int worker) { return static_cast<int>(vorn::ShareStart(nz, worker, workers)); };
  first.assign(lines + 1, 0);
  vorn::RunWorkers(workers, [&](int worker, vorn::Barrier&) {
    for (std::int64_t l = std::int64_t{planes(worker)} * ny; l < std::int64_t{planes(worker + 1)} * ny; ++l) {
      const std::uint8_t* cell = line(l);
      std::uint32_t count = cell[0] != 0;
      for (int x = 1; x < nx; ++x) count += (cell[x] != 0) > (cell[x - 1] != 0);  // (vectorised: no branch)
      first[l + 1] = count;
    }
  });
  for (std::int64_t l = 0; l < lines; ++l) {
    if (first[l + 1] > UINT32_MAX - first[l]) throw std::bad_alloc();  // beyond 32-bit run numbers
    first[l + 1] += first[l];
  }
  runs = Pages<Run>(first[lines]);
  forest = RunForest(first[lines]);
  // Joins the runs of line l with those of line m beside it that share a
  // span of x.
  auto joinLines = [&](std::int64_t l, std::int64_t m) {
    ForOverlaps(runs.data() + first[m], first[m + 1] - first[m], runs.data() + first[l], first[l + 1] - first[l],
                [&](std::size_t i, std::size_t j) { forest.join(first[m] + i, first[l] + j); });
  };
  std::vector<std::vector<int>> begins(workers, std::vector<int>(nx + 1)), ends = begins;
  vorn::RunWorkers(workers, [&](int worker, vorn::Barrier&) {
    const std::int64_t begin = std::int64_t{planes(worker)} * ny, end = std::int64_t{planes(worker + 1)} * ny;
    // Where runs begin and end along the line, found without a branch
    // (on a random mask a branch per cell is a coin toss): every cell
    // writes its x as the next begin and the next end, and a cell where a
    // run begins (ends) moves that one on.
    int* starts = begins[worker].data();
    int* stops = ends[worker].data();
    for (std::int64_t l = begin; l < end; ++l) {
      const std::uint8_t* cell = line(l);
      int started = 0, ended = 0;
      bool before = false;
      for (int x = 0; x <= nx; ++x) {
        const bool here = x < nx && cell[x];
        starts[started] = x;
        stops[ended] = x;
        started += here > before;
        ended += before > here;
        before = here;
      }
      Run* run = runs.data() + first[l];
      for (int k = 0; k < started; ++k) run[k] = {starts[k], stops[k]};
      if (l % ny > 0) joinLines(l, l - 1);                              // the line before in the same plane
      if (l - ny >= begin) joinLines(l, l - ny);                        // the same line in the plane before
      if (wrapY && ny > 1 && l % ny == ny - 1) joinLines(l, l - (ny - 1));  // the plane's first line
    }
  });
  for (int worker = 1; worker < workers; ++worker)
    for (std::int64_t l = std::int64_t{planes(worker)} * ny; l < std::int64_t{planes(worker) + 1} * ny; ++l)
      joinLines(l, l - ny);
  if (wrapZ && nz > 1)
    for (std::int64_t l = lines - ny; l < lines; ++l) joinLines(l, l - (lines - ny));  // the first plane's line
}

std::vector<std::uint8_t> ClusterRuns::Faces(int nx) {
  std::vector<std::uint8_t> faces(runs.size(), 0);
  // Entries of runs that are not roots stay 0, so readers must go through root().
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

ClusterCensus SortClusters(Volume& volume, bool periodicSides, int threads) {
  ClusterRuns clusters(volume, periodicSides, periodicSides, threads);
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

ClusterCensus SortCellClusters(Volume& volume, int threads) {
  // The clusters with x open, then joined across the side x: those that
  // meet themselves a period away cross the cell.
  ClusterRuns clusters(volume, true, true, threads);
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
