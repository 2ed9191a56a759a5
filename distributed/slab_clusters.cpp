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

// Two clusters, by global number, found to be one: b lies `period`
// periods further along x than a (0 but in a periodic cell).
struct Merge {
  std::int64_t a, b, period;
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

constexpr std::uint8_t kBothFaces = multigrid::kFirstFace | multigrid::kLastFace;

// Rank 0's part: merges the clusters of every rank that reach a slab face.
// `gathered` holds, rank after rank, the cluster count, the pair count, each
// cluster's faces and the pairs; returns each rank's clusters' merged faces
// (a set that crosses a periodic cell joins both).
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
  multigrid::PeriodForest<std::int64_t> forest(static_cast<std::int64_t>(faces.size()));
  for (auto [a, b, period] : pairs) forest.join(a, b, period);
  std::vector<std::uint8_t> merged(faces.size(), 0);
  std::int64_t period;
  for (std::size_t c = 0; c < faces.size(); ++c) merged[forest.root(c, period)] |= faces[c];
  std::vector<std::vector<char>> parts(ranks);
  std::int64_t c = 0;
  for (int r = 0; r < ranks; ++r)
    for (std::int64_t k = 0; k < counts[r]; ++k, ++c)
      parts[r].push_back(static_cast<char>(merged[forest.root(c, period)] | (forest.crosses(c) ? kBothFaces : 0)));
  return parts;
}

// A slab's clusters, labelled on each rank, and those that reach a face of
// the slab (by root run), which alone can continue on another rank: their
// numbers in the order found, a few per face line, where an array over
// every run would take 8 bytes a run.
class SlabClusters {
 public:
  // With `wrapY`, clusters continue across the sides y; with `ring`, the
  // first slab's first plane and the last slab's last are neighbours.
  // `threads` label the slab.
  SlabClusters(const multigrid::Volume& slab, const Ranks& ranks, bool wrapY, bool ring, int threads)
      : ranks_(ranks), ring_(ring) {
    const int ny = slab.ny, nz = slab.nz;
    ranks.Together([&] {
      runs_ = std::make_unique<ClusterRuns>(slab, wrapY, ring && ranks.count() == 1, threads);
      for (std::int64_t l : {std::int64_t{0}, static_cast<std::int64_t>(nz - 1) * ny})
        for (std::int64_t line = l; line < l + ny; ++line)
          for (std::uint32_t r = runs_->first[line]; r < runs_->first[line + 1]; ++r)
            faceCluster_.try_emplace(runs_->forest.root(r), static_cast<std::int64_t>(faceCluster_.size()));
    });
    // Global numbers: the face clusters of the ranks before come first.
    std::vector<std::int64_t> counts(ranks.count(), 0);
    counts[ranks.rank()] = static_cast<std::int64_t>(faceCluster_.size());
    ranks.Sum(counts.data(), ranks.count());
    offset_ = std::accumulate(counts.begin(), counts.begin() + ranks.rank(), std::int64_t{0});
  }

  ClusterRuns& runs() { return *runs_; }
  // root run -> its number on this rank
  const std::unordered_map<std::uint32_t, std::int64_t>& faceClusters() const { return faceCluster_; }
  // The global number of the face cluster whose root run is `root`.
  std::int64_t number(std::uint32_t root) const { return offset_ + faceCluster_.at(root); }

  // Merges the face clusters of every rank, those of this one touching
  // `faces` (by root run) and joined by `pairs` (by global number) besides
  // their overlaps across the slab faces: each one's merged faces, by its
  // number on this rank.
  std::vector<std::uint8_t> merge(const std::vector<std::uint8_t>& faces, std::vector<Merge> pairs,
                                  const multigrid::Volume& slab) {
    std::vector<std::uint8_t> mine(faceCluster_.size());
    for (auto [root, k] : faceCluster_) mine[k] = faces[root];
    if (ranks_.count() == 1) return mine;
    const int ny = slab.ny, nz = slab.nz;
    // The first plane's runs, line by line, for the rank below.
    std::vector<char> down, fromAbove, unused;
    for (int y = 0; y < ny; ++y) {
      std::int32_t count = static_cast<std::int32_t>(runs_->first[y + 1] - runs_->first[y]);
      Append(down, &count, 1);
      for (std::uint32_t r = runs_->first[y]; r < runs_->first[y + 1]; ++r) {
        FaceRun run{runs_->runs[r].begin, runs_->runs[r].end, number(runs_->forest.root(r))};
        Append(down, &run, 1);
      }
    }
    ranks_.ExchangeFaces(down, {}, unused, fromAbove, ring_);

    // Where they overlap runs of the last plane, two clusters are one.
    const char* at = fromAbove.data();
    for (int y = 0; y < ny && !fromAbove.empty(); ++y) {
      std::int32_t count;
      at = Take(at, &count, 1);
      std::vector<FaceRun> above(count);
      at = Take(at, above.data(), count);
      const std::int64_t line = static_cast<std::int64_t>(nz - 1) * ny + y;
      const std::uint32_t first = runs_->first[line];
      multigrid::ForOverlaps(runs_->runs.data() + first, runs_->first[line + 1] - first, above.data(), above.size(),
                             [&](std::size_t i, std::size_t k) {
                               pairs.push_back({number(runs_->forest.root(first + i)), above[k].cluster, 0});
                             });
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::vector<char> report;
    std::int64_t sizes[2] = {static_cast<std::int64_t>(mine.size()), static_cast<std::int64_t>(pairs.size())};
    Append(report, sizes, 2);
    Append(report, mine.data(), mine.size());
    Append(report, pairs.data(), pairs.size());
    std::vector<char> gathered = ranks_.Gather(report);
    std::vector<char> merged =
        ranks_.Scatter(ranks_.root() ? MergeAtRoot(gathered, ranks_.count()) : std::vector<std::vector<char>>{});
    return {merged.begin(), merged.end()};
  }

  // Replaces every cell of the slab by its role from the faces of its
  // cluster (by root run); the census of the whole sample, on every rank.
  multigrid::ClusterCensus assignRoles(multigrid::Volume& slab, const std::vector<std::uint8_t>& faces) {
    multigrid::ClusterCensus census = runs_->AssignRoles(slab, faces);
    runs_.reset();
    faceCluster_ = {};
    // The labelling's arrays, some bytes a run, are free now.  glibc keeps
    // freed heap for later allocations, but the solver's arrays come
    // straight from the kernel (multigrid/pages.h) and would never reuse
    // it: handed back, it stays out of the solve's peak (15 MB a rank on a
    // 256^2 x 128 slab of 70 % pores).
    malloc_trim(0);
    std::int64_t totals[2] = {census.pore, census.conducting};
    ranks_.Sum(totals, 2);
    return {totals[0], totals[1]};
  }

 private:
  const Ranks& ranks_;
  bool ring_;
  std::unique_ptr<ClusterRuns> runs_;
  std::unordered_map<std::uint32_t, std::int64_t> faceCluster_;
  std::int64_t offset_ = 0;
};

}  // namespace

multigrid::ClusterCensus SortSlabClusters(multigrid::Volume& slab, const Ranks& ranks, bool periodicSides,
                                          int threads) {
  SlabClusters clusters(slab, ranks, periodicSides, periodicSides, threads);
  std::vector<std::uint8_t> faces;
  ranks.Together([&] { faces = clusters.runs().Faces(slab.nx); });
  const std::vector<std::uint8_t> merged = clusters.merge(faces, {}, slab);
  for (auto [root, k] : clusters.faceClusters()) faces[root] = merged[k];
  return clusters.assignRoles(slab, faces);
}

multigrid::ClusterCensus SortSlabCellClusters(multigrid::Volume& slab, const Ranks& ranks, int threads) {
  SlabClusters clusters(slab, ranks, true, true, threads);
  ClusterRuns& runs = clusters.runs();
  const std::uint32_t count = static_cast<std::uint32_t>(runs.runs.size());
  std::unique_ptr<multigrid::PeriodForest<std::uint32_t>> periods;
  std::vector<std::uint8_t> faces;
  std::vector<Merge> pairs;
  ranks.Together([&] {
    periods = std::make_unique<multigrid::PeriodForest<std::uint32_t>>(count);
    multigrid::JoinAcrossSideX(runs, slab.nx, *periods);
    faces.assign(count, 0);
    // A face cluster that crosses the cell on this slab alone joins both
    // faces; those of one set on this slab are one at their periods apart.
    std::unordered_map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> anchors;  // set root -> a member, its period
    for (auto [root, k] : clusters.faceClusters()) {
      std::int64_t period;
      const std::uint32_t set = periods->root(root, period);
      faces[root] = periods->crosses(root) ? kBothFaces : 0;
      const auto [anchor, added] = anchors.try_emplace(set, clusters.number(root), period);
      if (!added) pairs.push_back({anchor->second.first, clusters.number(root), period - anchor->second.second});
    }
  });
  const std::vector<std::uint8_t> merged = clusters.merge(faces, std::move(pairs), slab);
  for (auto [root, k] : clusters.faceClusters())
    if (merged[k] == kBothFaces) periods->setCrossing(root);
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::uint32_t root = runs.forest.root(r);
    faces[root] = periods->crosses(root) ? kBothFaces : 0;
  }
  periods.reset();
  return clusters.assignRoles(slab, faces);
}

}  // namespace distributed
