// quorl: labels the 4-connected clusters of chosen grey values in a 2D image,
// prints their sizes and bounding boxes, largest first, and can store a label
// image holding every pixel's row of that table.
//
// No label is stored per pixel.  The image buffer holds only the object mark,
// one row of labels is kept, and four raster scans (count the labels, join
// them with union-find, count the clusters, label) derive every pixel's label
// again from the order in which new labels start: a pixel starts one exactly
// when neither its upper nor its left neighbour is an object.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "error.h"
#include "rif.h"
#include "rl.h"
#include "sif.h"

namespace {

constexpr std::uint32_t kMaxLabels = 1073741823;  // provisional labels, the background's included
constexpr std::uint32_t kMaxRows = 357913941;     // table rows, the background's included
constexpr std::uint32_t kCountLimit = 4294967295;

// While roots are numbered, a numbered root is told from a label pointing
// at its root by this bit, which no label reaches.
constexpr std::uint32_t kNumbered = std::uint32_t{1} << 31;

constexpr std::uint16_t kObject = 0, kBackground = 1;

struct Cluster {
  std::uint32_t count;
  // Sorting needs two words per record and the output a box; the box is
  // set up only after the sorting is done with them.
  struct Ranking {
    std::uint32_t number;  // the record's table row before sorting
    std::uint32_t rank;    // indexed by row number: that row's rank
  };
  struct Box {
    std::uint32_t xmin, ymin, xmax, ymax;
  };
  union {
    Ranking ranking;
    Box box;
  };
};

// The root of `label`; every label on the way is pointed straight at it.  A
// loop, not recursion: a comb of many bars joined at its foot makes chains as
// long as the number of bars.
std::uint32_t Trace(std::uint32_t* link, std::uint32_t label) {
  std::uint32_t root = label;
  while (link[root] != 0) root = link[root];
  while (link[label] != 0) label = std::exchange(link[label], root);
  return root;
}

// One raster scan.  `last` holds one label per column after a leading 0 that
// stands left of column 0: left of the current column it holds this row's
// labels, from it on the row above's.  step(x, y, sample, above, left)
// returns the current pixel's label.
template <class Step>
void Scan(imgio::Image& image, imgio::Buffer<std::uint32_t>& last, Step step) {
  std::fill(last.begin(), last.end(), 0);
  for (int y = 0; y < image.height; ++y) {
    std::uint16_t* sample = image.row(y);
    for (int x = 0; x < image.width; ++x) last[x + 1] = step(x, y, sample[x], last[x + 1], last[x]);
  }
}

int Main(int argc, char** argv) {
  if (argc != 3 && argc != 4) imgio::Error("usage : quorl TIFF rangeList {TIFF}");
  imgio::Image image = imgio::ReadImage(argv[1]);
  std::vector<std::uint8_t> flags(65536);
  RangeList(argv[2], 65535, flags.data());
  auto last = imgio::Buffer<std::uint32_t>::Allocate(static_cast<std::size_t>(image.width) + 1);
  if (!last) imgio::Error("no allocatable memory for last.");

  // Scan 1: mark the objects and count the labels to come.
  std::uint32_t labels = 1;
  Scan(image, last, [&](int, int, std::uint16_t& sample, std::uint32_t above, std::uint32_t left) -> std::uint32_t {
    bool object = flags[sample];
    sample = object ? kObject : kBackground;
    if (!object) return 0;
    if (above == 0 && left == 0 && ++labels > kMaxLabels) imgio::Error("too many links.");
    return 1;
  });
  if (labels == 1) imgio::Error("no object area.");

  // Scan 2: provisional labels, joined by union-find.  link[l] is 0 for a
  // root, else the label l was merged into.
  auto link = imgio::Buffer<std::uint32_t>::Allocate(labels);
  if (!link) imgio::Error("no allocatable memory for link.");
  link[0] = 0;
  std::uint32_t next = 1;
  Scan(image, last, [&](int, int, std::uint16_t& sample, std::uint32_t above, std::uint32_t left) -> std::uint32_t {
    if (sample == kBackground) return 0;
    if (above == 0) {
      if (left != 0) return left;
      link[next] = 0;
      return next++;
    }
    std::uint32_t root = Trace(link.data(), above);
    // The left label is always a root: labels enter `last` as roots, and a
    // root stops being one only here, once it has been passed.
    if (left != 0 && left != root) link[left] = root;
    return root;
  });

  // Point every label straight at its root and count the clusters.
  std::uint32_t rows = 1;
  for (std::uint32_t k = 1; k < labels; ++k) {
    if (link[k] == 0) {
      if (++rows > kMaxRows) imgio::Error("too many clusters.");
    } else {
      link[k] = Trace(link.data(), link[k]);
    }
  }
  std::printf("%llu\n", static_cast<unsigned long long>(rows));

  auto cluster = imgio::Buffer<Cluster>::Allocate(rows);
  if (!cluster) imgio::Error("no allocatable memory for cluster.");
  // Number the roots, the background's label 0 first, in label order; then
  // map every label to its cluster's row.
  for (std::uint32_t c = 0, row = 0; c < labels; ++c)
    if (link[c] == 0) {
      cluster[row].count = 0;
      link[c] = row++ | kNumbered;
    }
  for (std::uint32_t l = 0; l < labels; ++l)
    link[l] = (link[l] & kNumbered ? link[l] : link[link[l]]) & ~kNumbered;

  // Scans 3 and 4 meet the label starts in scan 2's order, so the s-th
  // start is label s; any other object pixel is in its upper or left
  // neighbour's cluster.
  std::uint32_t start;
  auto same = [&](std::uint16_t sample, std::uint32_t above, std::uint32_t left) -> std::uint32_t {
    if (sample == kBackground) return 0;
    return above != 0 ? above : left != 0 ? left : link[start++];
  };

  // Scan 3: count the pixels of every cluster.
  start = 1;
  Scan(image, last, [&](int, int, std::uint16_t& sample, std::uint32_t above, std::uint32_t left) {
    std::uint32_t row = same(sample, above, left);
    if (cluster[row].count != kCountLimit) ++cluster[row].count;
    return row;
  });

  // Sort the clusters by decreasing size and map every label to its rank.
  for (std::uint32_t k = 1; k < rows; ++k) cluster[k].ranking.number = k;
  std::sort(cluster.begin() + 1, cluster.end(), [](const Cluster& a, const Cluster& b) { return a.count > b.count; });
  for (std::uint32_t p = 1; p < rows; ++p) cluster[cluster[p].ranking.number].ranking.rank = p;
  for (std::uint32_t l = 1; l < labels; ++l) link[l] = cluster[link[l]].ranking.rank;

  for (Cluster& c : cluster)
    c.box = {static_cast<std::uint32_t>(image.width - 1), static_cast<std::uint32_t>(image.height - 1), 0, 0};
  bool labelImage = argc == 4;
  image.bps = rows <= 2 ? 1 : rows <= 4 ? 2 : rows <= 16 ? 4 : rows <= 256 ? 8 : 16;

  // Scan 4: the final labels and the bounding boxes.
  start = 1;
  Scan(image, last, [&](int x, int y, std::uint16_t& sample, std::uint32_t above, std::uint32_t left) {
    std::uint32_t rank = same(sample, above, left);
    Cluster::Box& box = cluster[rank].box;
    box.xmin = std::min<std::uint32_t>(box.xmin, x);
    box.ymin = std::min<std::uint32_t>(box.ymin, y);
    box.xmax = std::max<std::uint32_t>(box.xmax, x);
    box.ymax = std::max<std::uint32_t>(box.ymax, y);
    if (labelImage) sample = static_cast<std::uint16_t>(std::min<std::uint32_t>(rank, 65535));
    return rank;
  });
  if (labelImage) imgio::StoreImageFile(argv[3], image);

  for (const Cluster& c : cluster)
    std::printf("%llu\t%d\t%d\t%d\t%d\n", static_cast<unsigned long long>(c.count), static_cast<int>(c.box.xmin),
                static_cast<int>(c.box.ymin), static_cast<int>(c.box.xmax), static_cast<int>(c.box.ymax));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
