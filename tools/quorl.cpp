// quorl: labels the 4-connected clusters of chosen grey values in a 2D image,
// prints their sizes and bounding boxes, largest first, and can store a label
// image holding every pixel's row of that table.
//
// The labelling works on row runs, the maximal stretches of object pixels in
// a row, and no label is stored per pixel.  Scan 1 turns every row into mark
// bits, kept at the front of the row's own samples, and counts the labels to
// come: a label starts at every run whose first pixel has no object above it.
// Scan 2 walks each row's runs against the runs of the row above, joins their
// labels by union-find and gathers each set's pixel count and bounding box on
// the way, so the table needs no further scan.  Only a label image needs scan
// 3, which derives every run's label again from the order in which labels
// start.
//
// Memory beyond the image: a few rows of bits and runs, and for every label
// a link and a tally (16 bytes, 24 for images beyond 65536 pixels a side).
//
// The order among clusters of equal size is a fixed function of the sort's
// input, and that input is kept as it has always been, so that tables stay
// identical between versions: the clusters enter std::sort by increasing root
// label, and the label that becomes a set's root is decided by the one union
// rule (a run's set always joins the set of the run above it).
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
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

// While ranks are handed out, a root's rank is told from a label pointing at
// its root by this bit, which no label reaches.
constexpr std::uint32_t kRanked = std::uint32_t{1} << 31;

using Word = std::uint64_t;
constexpr int kWordBits = 64;

int WordsFor(int width) { return static_cast<int>((std::int64_t{width} + kWordBits - 1) / kWordBits); }

// The mark bits of a row: bit x % 64 of word x / 64 is set when pixel x is an
// object; the bits past the row's end are 0.
void MarkRow(const std::uint16_t* sample, int width, const std::uint8_t* flags, Word* bits) {
  for (int w = 0, x = 0; w < WordsFor(width); ++w) {
    Word word = 0;
    for (int bit = 0; bit < kWordBits && x < width; ++bit, ++x) word |= Word{flags[sample[x]]} << bit;
    bits[w] = word;
  }
}

// A row's mark bits need width / 8 bytes and its samples hold 2 width, so
// the bits can wait in the row's own storage between scans.
void StoreBits(const Word* bits, int width, std::uint16_t* row) { std::memcpy(row, bits, (width + 7) / 8); }

void LoadBits(const std::uint16_t* row, int width, Word* bits) {
  bits[WordsFor(width) - 1] = 0;
  std::memcpy(bits, row, (width + 7) / 8);
}

// The number of runs whose first pixel has no object above: the labels that
// start in this row.
std::uint64_t CountLabelStarts(const Word* bits, const Word* above, int width) {
  std::uint64_t starts = 0;
  Word carry = 0;  // the last bit of the word before
  for (int w = 0; w < WordsFor(width); ++w) {
    Word runStarts = bits[w] & ~(bits[w] << 1 | carry);
    carry = bits[w] >> (kWordBits - 1);
    starts += std::popcount(runStarts & ~above[w]);
  }
  return starts;
}

// The runs of one row: run i covers the columns edge[2i] ... edge[2i + 1] - 1
// and carries a number of its own, its label in scan 2 and its rank in scan 3.
struct RowRuns {
  imgio::Buffer<std::uint32_t> edge;
  imgio::Buffer<std::uint32_t> number;
  std::uint32_t count = 0;

  static RowRuns Allocate(int width) {
    return {imgio::Buffer<std::uint32_t>::Allocate(std::uint64_t(width) + 1),
            imgio::Buffer<std::uint32_t>::Allocate((std::uint64_t(width) + 1) / 2)};
  }
  explicit operator bool() const { return edge && number; }

  std::uint32_t start(std::uint32_t i) const { return edge[2 * i]; }
  std::uint32_t end(std::uint32_t i) const { return edge[2 * i + 1]; }

  // Every change between object and background is an edge; the bits are
  // walked one set bit of their changes at a time, not pixel by pixel.
  void extract(const Word* bits, int width) {
    std::uint32_t edges = 0;
    Word carry = 0;
    for (int w = 0; w < WordsFor(width); ++w) {
      Word changes = bits[w] ^ (bits[w] << 1 | carry);
      carry = bits[w] >> (kWordBits - 1);
      for (; changes != 0; changes &= changes - 1)
        edge[edges++] = std::uint32_t(w) * kWordBits + std::countr_zero(changes);
    }
    if (carry) edge[edges++] = width;  // a run to the row's end, which ends a word
    count = edges / 2;
  }

  // The first run from i on that ends right of column x; it holds x when it
  // starts at x or before.
  std::uint32_t firstEndingAfter(std::uint32_t i, std::uint32_t x) const {
    while (i < count && end(i) <= x) ++i;
    return i;
  }
  bool holds(std::uint32_t i, std::uint32_t x) const { return i < count && start(i) <= x; }
};

// The pixel count and bounding box of a set of pixels.  Counts stop at
// kCountLimit instead of wrapping.  Coordinates take 16 bits whenever the
// image allows: the first touch of the tallies' memory costs more than all
// the work done on them, so they are kept small.
template <class Coordinate>
struct Tally {
  std::uint32_t count;
  Coordinate xmin, ymin, xmax, ymax;

  static constexpr Tally Empty() {
    constexpr Coordinate kFar = std::numeric_limits<Coordinate>::max();
    return {0, kFar, kFar, 0, 0};
  }

  void add(const Tally& other) {
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{count} + other.count, kCountLimit));
    xmin = std::min(xmin, other.xmin);
    ymin = std::min(ymin, other.ymin);
    xmax = std::max(xmax, other.xmax);
    ymax = std::max(ymax, other.ymax);
  }
};

// `count` pixels of row y that lie between columns xmin and xmax.
template <class Coordinate>
Tally<Coordinate> RowTally(std::uint32_t count, std::uint32_t xmin, std::uint32_t xmax, std::uint32_t y) {
  auto c = [](std::uint32_t value) { return static_cast<Coordinate>(value); };
  return {count, c(xmin), c(y), c(xmax), c(y)};
}

// The background's share of row y.
template <class Coordinate>
Tally<Coordinate> BackgroundOfRow(const RowRuns& runs, std::uint32_t width, std::uint32_t y) {
  std::uint32_t objects = 0;
  for (std::uint32_t i = 0; i < runs.count; ++i) objects += runs.end(i) - runs.start(i);
  if (objects == width) return Tally<Coordinate>::Empty();
  std::uint32_t first = runs.count == 0 || runs.start(0) > 0 ? 0 : runs.end(0);
  std::uint32_t last = runs.count == 0 || runs.end(runs.count - 1) < width ? width - 1 : runs.start(runs.count - 1) - 1;
  return RowTally<Coordinate>(width - objects, first, last, y);
}

// The root of `label`; every label on the way is pointed straight at it.  A
// loop, not recursion: a comb of many bars joined at its foot makes chains as
// long as the number of bars.
std::uint32_t Trace(std::uint32_t* link, std::uint32_t label) {
  std::uint32_t root = label;
  while (link[root] != 0) root = link[root];
  while (link[label] != 0) label = std::exchange(link[label], root);
  return root;
}

// A table row while the clusters are sorted: its count and the root label
// whose tally describes it.
struct Cluster {
  std::uint32_t count;
  std::uint32_t root;
};

// The table lines, as printf's "%llu\t%d\t%d\t%d\t%d\n" would write them, in
// large blocks: printf's own work would take longer than the labelling.
class TablePrinter {
 public:
  ~TablePrinter() { flush(); }

  template <class Coordinate>
  void line(const Tally<Coordinate>& t) {
    if (used_ > sizeof block_ - kLongestLine) flush();
    char* p = block_ + used_;
    for (std::uint32_t value : {std::uint32_t{t.count}, std::uint32_t{t.xmin}, std::uint32_t{t.ymin},
                                std::uint32_t{t.xmax}, std::uint32_t{t.ymax}}) {
      p = std::to_chars(p, block_ + sizeof block_, value).ptr;
      *p++ = '\t';
    }
    p[-1] = '\n';
    used_ = p - block_;
  }

 private:
  static constexpr std::size_t kLongestLine = 5 * 11;

  void flush() {
    std::fwrite(block_, 1, used_, stdout);
    used_ = 0;
  }

  char block_[1 << 16];
  std::size_t used_ = 0;
};

// The row buffers of the scans: the mark bits of a row and of the row
// above, and the runs of both.
struct Rows {
  imgio::Buffer<Word> bits, bitsAbove;
  RowRuns runs, runsAbove;

  static Rows Allocate(int width) {
    return {imgio::Buffer<Word>::Allocate(WordsFor(width)), imgio::Buffer<Word>::Allocate(WordsFor(width)),
            RowRuns::Allocate(width), RowRuns::Allocate(width)};
  }
  explicit operator bool() const { return bits && bitsAbove && runs && runsAbove; }
};

// Scans 2 and 3, the sort and the output, once scan 1 has left the mark bits
// in `image` and counted the labels.
template <class Coordinate>
void LabelClusters(imgio::Image& image, std::uint32_t labels, Rows& rows, const char* labelPath) {
  const int width = image.width;
  const std::uint32_t columns = width;
  RowRuns &runs = rows.runs, &runsAbove = rows.runsAbove;

  // Scan 2: provisional labels, joined by union-find, and the tallies.
  // link[l] is 0 for a root, else the label l was joined to; tally[l] is
  // the whole set's while l is a root.
  auto link = imgio::Buffer<std::uint32_t>::Allocate(labels);
  auto tally = imgio::Buffer<Tally<Coordinate>>::Allocate(labels);
  if (!link || !tally) imgio::Error("no allocatable memory for link.");
  // Without a pixel, the background's box reads W-1 H-1 0 0.
  Tally<Coordinate> background = {0, static_cast<Coordinate>(width - 1), static_cast<Coordinate>(image.height - 1),
                                   0, 0};
  std::uint32_t next = 1;
  std::uint32_t clusters = 0;
  runsAbove.count = 0;
  for (int y = 0; y < image.height; ++y) {
    LoadBits(image.row(y), width, rows.bits.data());
    runs.extract(rows.bits.data(), width);
    background.add(BackgroundOfRow<Coordinate>(runs, columns, y));
    for (std::uint32_t i = 0, j = 0; i < runs.count; ++i) {
      const std::uint32_t start = runs.start(i), end = runs.end(i);
      j = runsAbove.firstEndingAfter(j, start);
      // A run whose first pixel has no object above starts a label.  The
      // run joins the sets of the runs above it one after the other, each
      // set into the next, as the pixels meet them from left to right.
      const bool starts = !runsAbove.holds(j, start);
      std::uint32_t label = 0;
      for (; j < runsAbove.count && runsAbove.start(j) < end; ++j) {
        std::uint32_t root = Trace(link.data(), runsAbove.number[j]);
        if (label == 0) {
          label = root;
        } else if (root != label) {
          link[label] = root;
          tally[root].add(tally[label]);
          label = root;
          --clusters;
        }
        if (runsAbove.end(j) > end) break;  // it reaches the next run too
      }
      const Tally<Coordinate> run = RowTally<Coordinate>(end - start, start, end - 1, y);
      if (label == 0) {  // nothing above: a cluster of its own so far
        link[next] = 0;
        tally[next] = run;
        label = next++;
        ++clusters;
      } else {
        if (starts) link[next++] = label;  // a label joined at once
        tally[label].add(run);
      }
      runs.number[i] = label;
    }
    std::swap(runs, runsAbove);
  }
  const std::uint32_t tableRows = clusters + 1;
  if (tableRows > kMaxRows) imgio::Error("too many clusters.");
  std::printf("%llu\n", static_cast<unsigned long long>(tableRows));

  auto cluster = imgio::Buffer<Cluster>::Allocate(tableRows);
  if (!cluster) imgio::Error("no allocatable memory for cluster.");
  cluster[0] = {background.count, 0};
  for (std::uint32_t l = 1, row = 1; l < labels; ++l)
    if (link[l] == 0) cluster[row++] = {tally[l].count, l};
  // Equal counts end wherever this sort leaves them for this input, which is
  // why both the sort and the root order above stay as they are.
  std::sort(cluster.begin() + 1, cluster.end(), [](const Cluster& a, const Cluster& b) { return a.count > b.count; });

  if (labelPath) {
    // Map every label to its cluster's rank: roots first, marked as ranked,
    // then every other label through its root.
    for (std::uint32_t l = 1; l < labels; ++l)
      if (link[l] != 0) link[l] = Trace(link.data(), link[l]);
    for (std::uint32_t p = 1; p < tableRows; ++p) link[cluster[p].root] = p | kRanked;
    for (std::uint32_t l = 1; l < labels; ++l) link[l] = (link[l] & kRanked ? link[l] : link[link[l]]) & ~kRanked;

    // Scan 3: the s-th label start is label s; any other run is in the
    // cluster of the run above its first pixel.
    next = 1;
    runsAbove.count = 0;
    for (int y = 0; y < image.height; ++y) {
      std::uint16_t* row = image.row(y);
      LoadBits(row, width, rows.bits.data());
      runs.extract(rows.bits.data(), width);
      std::fill(row, row + width, 0);
      for (std::uint32_t i = 0, j = 0; i < runs.count; ++i) {
        j = runsAbove.firstEndingAfter(j, runs.start(i));
        std::uint32_t rank = runsAbove.holds(j, runs.start(i)) ? runsAbove.number[j] : link[next++];
        runs.number[i] = rank;
        const auto sample = static_cast<std::uint16_t>(std::min<std::uint32_t>(rank, 65535));
        std::fill(row + runs.start(i), row + runs.end(i), sample);
      }
      std::swap(runs, runsAbove);
    }
    image.bps = tableRows <= 2 ? 1 : tableRows <= 4 ? 2 : tableRows <= 16 ? 4 : tableRows <= 256 ? 8 : 16;
    imgio::StoreImageFile(labelPath, image);
  }

  TablePrinter table;
  table.line(background);
  // The roots lie scattered over the tallies in size order: fetch ahead.
  constexpr std::uint32_t kAhead = 16;
  for (std::uint32_t p = 1; p < tableRows; ++p) {
    if (p + kAhead < tableRows) __builtin_prefetch(&tally[cluster[p + kAhead].root]);
    table.line(tally[cluster[p].root]);
  }
}

int Main(int argc, char** argv) {
  if (argc != 3 && argc != 4) imgio::Error("usage : quorl TIFF rangeList {TIFF}");
  imgio::Image image = imgio::ReadImage(argv[1]);
  std::vector<std::uint8_t> flags(65536);
  RangeList(argv[2], 65535, flags.data());
  const int width = image.width;
  Rows rows = Rows::Allocate(width);
  if (!rows) imgio::Error("no allocatable memory for last.");

  // Scan 1: mark the objects and count the labels to come.
  std::uint64_t labels = 1;
  std::fill(rows.bitsAbove.begin(), rows.bitsAbove.end(), 0);
  for (int y = 0; y < image.height; ++y) {
    MarkRow(image.row(y), width, flags.data(), rows.bits.data());
    labels += CountLabelStarts(rows.bits.data(), rows.bitsAbove.data(), width);
    if (labels > kMaxLabels) imgio::Error("too many links.");
    StoreBits(rows.bits.data(), width, image.row(y));
    std::swap(rows.bits, rows.bitsAbove);
  }
  if (labels == 1) imgio::Error("no object area.");

  const char* labelPath = argc == 4 ? argv[3] : nullptr;
  if (image.width <= 65536 && image.height <= 65536)
    LabelClusters<std::uint16_t>(image, labels, rows, labelPath);
  else
    LabelClusters<std::uint32_t>(image, labels, rows, labelPath);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
