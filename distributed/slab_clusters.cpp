#include "slab_clusters.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <memory>
#include <unordered_map>

#include "clusters.h"

namespace distributed {

using multigrid::ClusterRuns;

namespace {

// A run as it crosses to the neighbouring rank: where it lies and the global
// number of its cluster.
struct FaceRun {
  std::int32_t begin, end;
  std::int64_t cluster;
};

// Two clusters, by global number, found to be one.
struct Merge {
  std::int64_t a, b;
  auto operator<=>(const Merge&) const = default;
};

template <class T>
void Append(std::vector<char>& message, const T* values, std::size_t count) {
  const char* bytes = reinterpret_cast<const char*>(values);
  message.insert(message.end(), bytes, bytes + count * sizeof(T));
}

template <class T>
const char* Take(const char* at, T* values, std::size_t count) {
  if (count) std::memcpy(values, at, count * sizeof(T));  // an empty vector's data() may be null
  return at + count * sizeof(T);
}

// Rank 0's part: merges the clusters of every rank that reach a slab face.
// `gathered` holds, rank after rank, the cluster count, the pair count, each
// cluster's faces and the pairs; returns each rank's clusters' merged faces.
std::vector<std::vector<char>> MergeAtRoot(const std::vector<char>& gathered, int ranks) {
  std::vector<std::int64_t> counts;
  std::vector<std::uint8_t> faces;
  std::vector<Merge> pairs;
  for (const char* at = gathered.data(); at < gathered.data() + gathered.size();) {
    std::int64_t sizes[2];
    at = Take(at, sizes, 2);
    counts.push_back(sizes[0]);
    faces.resize(faces.size() + sizes[0]);
    at = Take(at, faces.data() + faces.size() - sizes[0], sizes[0]);
    pairs.resize(pairs.size() + sizes[1]);
    at = Take(at, pairs.data() + pairs.size() - sizes[1], sizes[1]);
  }
  multigrid::Forest<std::int64_t> forest(static_cast<std::int64_t>(faces.size()));
  for (auto [a, b] : pairs) forest.join(a, b);
  for (std::size_t c = 0; c < faces.size(); ++c) faces[forest.root(c)] |= faces[c];
  std::vector<std::vector<char>> parts(ranks);
  std::int64_t c = 0;
  for (int r = 0; r < ranks; ++r)
    for (std::int64_t k = 0; k < counts[r]; ++k, ++c) parts[r].push_back(static_cast<char>(faces[forest.root(c)]));
  return parts;
}

}  // namespace

multigrid::ClusterCensus SortSlabClusters(multigrid::Volume& slab, const Ranks& ranks, bool periodicSides) {
  const int ny = slab.ny, nz = slab.nz;
  std::vector<std::uint8_t> faces;
  // The clusters that reach a face of the slab, by root run: their numbers
  // in the order found.  A few per face line, where an array over every run
  // would take 8 bytes a run.
  std::unordered_map<std::uint32_t, std::int64_t> faceCluster;
  std::unique_ptr<ClusterRuns> clusters;
  ranks.Together([&] {
    // Across the periodic side z, the first slab's clusters meet the last's.
    clusters = std::make_unique<ClusterRuns>(slab, periodicSides, periodicSides && ranks.count() == 1);
    faces = clusters->Faces(slab.nx);
    for (std::int64_t l : {std::int64_t{0}, static_cast<std::int64_t>(nz - 1) * ny})
      for (std::int64_t line = l; line < l + ny; ++line)
        for (std::uint32_t r = clusters->first[line]; r < clusters->first[line + 1]; ++r)
          faceCluster.try_emplace(clusters->forest.root(r), static_cast<std::int64_t>(faceCluster.size()));
  });
  const std::int64_t faceClusters = static_cast<std::int64_t>(faceCluster.size());

  if (ranks.count() > 1) {
    // Global numbers: the face clusters of the ranks before come first.
    std::vector<std::int64_t> counts(ranks.count(), 0);
    counts[ranks.rank()] = faceClusters;
    ranks.Sum(counts.data(), ranks.count());
    const std::int64_t offset = std::accumulate(counts.begin(), counts.begin() + ranks.rank(), std::int64_t{0});
    auto number = [&](std::uint32_t run) { return offset + faceCluster.at(clusters->forest.root(run)); };

    // The first plane's runs, line by line, for the rank below.
    std::vector<char> down, fromAbove, unused;
    for (int y = 0; y < ny; ++y) {
      std::int32_t count = static_cast<std::int32_t>(clusters->first[y + 1] - clusters->first[y]);
      Append(down, &count, 1);
      for (std::uint32_t r = clusters->first[y]; r < clusters->first[y + 1]; ++r) {
        FaceRun run{clusters->runs[r].begin, clusters->runs[r].end, number(r)};
        Append(down, &run, 1);
      }
    }
    ranks.ExchangeFaces(down, {}, unused, fromAbove, periodicSides);

    // Where they overlap runs of the last plane, two clusters are one.
    std::vector<Merge> pairs;
    const char* at = fromAbove.data();
    for (int y = 0; y < ny && !fromAbove.empty(); ++y) {
      std::int32_t count;
      at = Take(at, &count, 1);
      std::vector<FaceRun> above(count);
      at = Take(at, above.data(), count);
      const std::int64_t line = static_cast<std::int64_t>(nz - 1) * ny + y;
      const std::uint32_t first = clusters->first[line];
      multigrid::ForOverlaps(clusters->runs.data() + first, clusters->first[line + 1] - first, above.data(),
                             above.size(), [&](std::size_t i, std::size_t k) {
                               pairs.push_back({number(static_cast<std::uint32_t>(first + i)), above[k].cluster});
                             });
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::vector<char> report;
    std::int64_t sizes[2] = {faceClusters, static_cast<std::int64_t>(pairs.size())};
    Append(report, sizes, 2);
    std::vector<std::uint8_t> mine(faceClusters);
    for (auto [root, k] : faceCluster) mine[k] = faces[root];
    Append(report, mine.data(), mine.size());
    Append(report, pairs.data(), pairs.size());
    std::vector<char> gathered = ranks.Gather(report);
    std::vector<char> merged = ranks.Scatter(ranks.root() ? MergeAtRoot(gathered, ranks.count())
                                                          : std::vector<std::vector<char>>{});
    for (auto [root, k] : faceCluster) faces[root] = static_cast<std::uint8_t>(merged[k]);
  }

  multigrid::ClusterCensus census = clusters->AssignRoles(slab, faces);
  clusters.reset();
  faces = {};
  // The labelling's arrays, some bytes a run, are free now.  glibc keeps
  // freed heap for later allocations, but the solver's arrays come straight
  // from the kernel (multigrid/pages.h) and would never reuse it: handed
  // back, it stays out of the solve's peak (15 MB a rank on a 256^2 x 128
  // slab of 70 % pores).
  malloc_trim(0);
  std::int64_t totals[2] = {census.pore, census.conducting};
  ranks.Sum(totals, 2);
  return {totals[0], totals[1]};
}

}  // namespace distributed
