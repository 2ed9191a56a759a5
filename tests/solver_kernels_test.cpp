// Every fast sweep against its reference twin, in process, bit for bit: on
// random grids of both precisions and both dimensions, one-cell-thick ones
// included, from random starting fields (overshooting potentials and all),
// some spread over many binades, and on grids whose updates land on or next
// to a midpoint between floats or between doubles, or that the twin's own
// roundings carry across one, where any evaluation of the update other than
// the twin's would store a different value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "all_in_one.h"
#include "grid.h"
#include "sweeps.h"

namespace {

struct Shape {
  int nx, ny, nz;
};

// Starting potentials: uniform in [0, 1), or spread over binades from 2^-100
// to 1 with either sign, subnormal floats, powers of two and zeros among
// them, so that sums lose bits and a changed rounding shows.
// Never -0, which no driver hands over (the fast sweeps' identity update of
// the cells not relaxed would turn it into +0).
enum class StartingField { kUniform, kSpread };

double RandomValue(StartingField kind, std::mt19937& random) {
  std::uniform_real_distribution<double> uniform(0, 1);
  if (kind == StartingField::kUniform) return uniform(random);
  const double sign = uniform(random) < 0.3 ? -1 : 1;
  const int binade = static_cast<int>(random() % 100);
  switch (random() % 8) {
    case 0: return 0;
    case 1: return sign * std::ldexp(1.0, -binade);
    case 2: return sign * std::ldexp(1 + std::floor(uniform(random) * 0x1p22), -149);  // a subnormal float
    case 3: return sign * std::ldexp(1 + std::floor(uniform(random) * 64), -binade % 10);
    default: return sign * std::ldexp(0.5 + uniform(random) / 2, -binade);
  }
}

// A sample held in memory, served to a grid as the solvers' drivers serve
// theirs; it checks that the grid keeps the driver's contract.
class RandomSample {
 public:
  RandomSample(Shape shape, double porosity, unsigned seed, StartingField kind = StartingField::kUniform)
      : shape_(shape), conducting_(cells()), value_(cells()), put_(cells(), -1.0) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    for (std::size_t i = 0; i < cells(); ++i) {
      conducting_[i] = uniform(random) < porosity;
      value_[i] = RandomValue(kind, random);
    }
  }

  // Pairs of pore cells one above the other, nothing else conducting, and
  // no pair touching the electrodes.  The lower cell of each pair holds a
  // float n = 2 q 2^-24 (q odd), so that 1.25 n, the upper cell's update
  // without its old value, is a midpoint m between floats; the upper cell
  // holds 0 (the update is m exactly, a tie), or a power of two small enough
  // that m - old / 4 lies within 2^-50 of m yet needs more bits than the x87
  // unit has: an evaluation in double, or with a different rounding, stores
  // the other float next to m for about half of them.
  static RandomSample Midpoints(Shape shape, unsigned seed) {
    RandomSample sample(shape, 0, seed);
    std::mt19937 random(seed);
    for (int z = 0; z < shape.nz; ++z)
      for (int y = 0; y + 1 < shape.ny; y += 3)
        for (int x = 1 + (y / 3 + z) % 2; x + 1 < shape.nx; x += 2) {
          const double olds[] = {0, 0x1p-52, 0x1p-60, 0x1p-56};
          const double q = 2 * static_cast<double>(random() % (1 << 21)) + (1 << 22) + 1;
          sample.set(z, y, x, olds[random() % 4]);
          sample.set(z, y + 1, x, 2 * q * 0x1p-24);
        }
    return sample;
  }

  // Cells with two pore arms, right and south, nothing else conducting and
  // no arm touching an electrode: the right holds 1, the south b = 2^-35 (1
  // + 2^-23), 35 binades below, and the centre an old value that puts its
  // update V 5 2^-61 above a midpoint m between floats whose lower float is
  // even.  The x87 unit keeps every bit of V and rounds up; the sum in
  // double drops b's last bit, lands on m and rounds down: only an
  // exactness window narrower than the values' span leaves these cells to
  // the x87 unit.  Both sweeps read the arms unchanged: the lexicographic
  // one updates them after the centre, and in red-black the centres are of
  // the first colour.
  static RandomSample WideMidpoints(Shape shape) {
    RandomSample sample(shape, 0, 0);
    const double quarterOld = 0x1p-20 - 0x1p-25 + 5 * 0x1p-38;  // m = 0.625 - 2^-20 + 2^-25
    for (int z = 0; z < shape.nz; z += 2)
      for (int y = 0; y + 1 < shape.ny; y += 3)
        for (int x = 2 + (y + z) % 2; x + 3 <= shape.nx; x += 4) {
          sample.set(z, y, x, 4 * quarterOld);
          sample.set(z, y, x + 1, 1);
          sample.set(z, y + 1, x, 0x1p-35 + 0x1p-58);
        }
    return sample;
  }

  // Their counterpart for double grids, in rows long enough for the vector
  // unit: centre cells with one, two or four pore arms and nothing else
  // conducting, no arm touching an electrode.  The arms hold a = r 2^-52
  // (r odd, a in [0.5, 0.75)), so that 5 a / 4, the centre's update without
  // its old value whatever the reciprocal (1, 1/2 or 1/4), is a midpoint m
  // between doubles.  The centre holds 0 (a tie), a small power of two (the
  // update lies within 2^-58 of m), or K 2^-51 + 2^-70, whose update lies
  // 2^-72 below another midpoint: the x87 unit rounds it up to the midpoint
  // and then to even, where the update rounded once goes down.  Centres are
  // of the first colour, so they see the arms unchanged.
  static RandomSample DoubleMidpoints(Shape shape, unsigned seed) {
    RandomSample sample(shape, 0, seed);
    std::mt19937_64 random(seed);
    const bool tall = shape.ny >= 3;
    for (int z = 0; z < shape.nz; z += 2)
      for (int y = tall; y < shape.ny - tall; y += 4)
        for (int x = 2 + (y + z) % 2; x + 3 <= shape.nx; x += 4) {
          const auto odd = (random() % (1ull << 49)) * 2 + (1ull << 51) + 1;
          const double arm = std::ldexp(static_cast<double>(odd), -52);
          const int arms = tall ? 1 << random() % 3 : 1 + random() % 2;
          const std::pair<int, int> places[] = {{0, 1}, {0, -1}, {-1, 0}, {1, 0}};
          for (int k = 0; k < arms; ++k) sample.set(z, y + places[k].first, x + places[k].second, arm);
          const double olds[] = {0, 0x1p-56, 0x1p-62, 0x1p-70,
                                 std::ldexp(static_cast<double>(random() % (1ull << 30) + (1ull << 30)), -51) + 0x1p-70};
          sample.set(z, y, x, olds[random() % 5]);
        }
    return sample;
  }

  // Cells outside the exactness window whose x87 update X is carried across
  // a midpoint m between doubles by its own roundings, all upwards, while
  // the exact update V stays 5.8 to 7 2^-64 M below m in 3D (2D: 4.6): only
  // a bound that takes in every rounding of X leaves them to the x87 unit.
  // Centres of the first colour (so that they see their arms unchanged)
  // with all 2 Dims arms pore, each arm touching nothing else.  The arm the
  // sum adds first (3D north, 2D left) holds n in [1, 1 + 2^-12), the
  // others t = 11 2^-64 + 2^-100 (2D: 3 2^-64 + 2^-100).  Every partial sum
  // lies in [1, 2), where the x87 unit keeps multiples of 2^-63: each
  // addition of a t rounds up by 2^-64 - 2^-100 and gains 6 of them (2D: 2),
  // which makes s w (2D: (w R) s) a tie that rounds up.  (s w) R rounds
  // either way.  The centre's old value then places kept + (s w) R 2^-100
  // above the midpoint between x87 numbers just below m, m taken with an
  // odd double under it: the addition rounds up to m, and m, a tie, to the
  // even double above, while V rounds to the odd one below.
  template <int Dims>
  static RandomSample CrossedMidpoints(Shape shape, unsigned seed) {
    RandomSample sample(shape, 0, seed);
    std::mt19937_64 random(seed);
    const double t = (Dims == 3 ? 11 : 3) * 0x1p-64 + 0x1p-100;
    const int arms[][3] = {{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    const int first = Dims == 3 ? 0 : 2;  // the arm the sum adds first; 2D has no z arms
    for (int z = Dims == 3; z + (Dims == 3) < shape.nz; z += 3)
      for (int y = 1; y + 1 < shape.ny; y += 4)
        for (int x = 2 + (y + z) % 2; x + 3 <= shape.nx; x += 4) {
          const double n = 1 + std::ldexp(static_cast<double>(random() % (1ull << 40)), -52);
          for (int k = 0; k < 6; ++k)
            if (Dims == 3 || arms[k][0] == 0)
              sample.set(z + arms[k][0], y + arms[k][1], x + arms[k][2], k == first ? n : t);
          long double s = n;
          for (int k = 1; k < 2 * Dims; ++k) s += t;
          const long double q = Dims == 3 ? (s * vorn::KernelRule::factor) * vorn::kReciprocal<double>[7]
                                          : vorn::kFactorReciprocal<vorn::KernelRule, double>[5] * s;
          // q in double ulps; m = lower + 1/2, the midpoint below q whose
          // lower double is odd; old / 4, which the update takes off q,
          // leaves 2^-100 above m less half an x87 ulp (2^-12 double ulps).
          int e;
          std::frexp(q, &e);
          const long double a = std::ldexp(q, 53 - e);
          long double lower = std::floor(a - 0.5L);
          if (std::fmod(lower, 2.0L) == 0) lower -= 1;
          const long double quarterOld = std::ldexp(a - (lower + 0.5L) + 0x1p-12L, e - 53) - 0x1p-100L;
          sample.set(z, y, x, static_cast<double>(4 * quarterOld));
        }
    return sample;
  }

  // Cells whose pore arms cancel: in their row, a left arm holding t =
  // 2^-60 and a right arm -1, and a north arm 1, each arm touching nothing
  // else, no arm touching an electrode.  In the lexicographic twin's order
  // the x87 unit keeps every bit of 1 + t before it adds -1, and leaves t;
  // the float lexicographic sweep's sum in double pairs left with north,
  // rounds 1 + t to 1 and leaves 0, and with the values' signs unlooked-at,
  // a bound taken from that sum settles 0.  The north and left arms' old
  // values, -4 times theirs, put them there in the sweep's first update of
  // each, from a centre holding 0; the right arm, updated after the centre,
  // is read as it is.
  static RandomSample CancellingNeighbours(Shape shape) {
    RandomSample sample(shape, 0, 0);
    for (int z = 0; z < shape.nz; z += 2)
      for (int y = 1; y < shape.ny; y += 3)
        for (int x = 2; x + 3 <= shape.nx; x += 4) {
          sample.set(z, y, x, 0);
          sample.set(z, y - 1, x, -4);
          sample.set(z, y, x - 1, -4 * 0x1p-60);
          sample.set(z, y, x + 1, -1);
        }
    return sample;
  }

  std::size_t cells() const { return static_cast<std::size_t>(shape_.nx) * shape_.ny * shape_.nz; }
  bool conductingAt(int z, int y, int x) const { return conducting_[index(z, y, x)]; }
  double valueAt(int z, int y, int x) const { return value_[index(z, y, x)]; }

  void beginReading(int z) { begin(z, false); }
  bool conducting(int x, int y) const { return conducting_[index(open(), y, x)]; }
  double value(int x, int y) const {
    EXPECT_TRUE(conducting(x, y)) << "a potential is asked only where the sample conducts";
    return value_[index(open(), y, x)];
  }
  void endReading(int z) { end(z); }
  void beginWriting(int z) { begin(z, true); }
  void put(int x, int y, bool relaxed, double value) { put_[index(open(), y, x)] = relaxed ? value : -1.0; }
  void endWriting(int z) { end(z); }

  const std::vector<double>& written() const { return put_; }
  void set(int z, int y, int x, double value) {
    conducting_[index(z, y, x)] = true;
    value_[index(z, y, x)] = value;
  }

 private:
  std::size_t index(int z, int y, int x) const { return (static_cast<std::size_t>(z) * shape_.ny + y) * shape_.nx + x; }
  int open() const {
    EXPECT_GE(plane_, 0) << "a cell is asked for between its plane's hooks only";
    return plane_;
  }
  void begin(int z, bool writing) {
    EXPECT_EQ(plane_, -1);
    EXPECT_EQ(z, writing == writing_ ? next_ : 0) << "planes come in increasing z";
    EXPECT_TRUE(writing || !writing_) << "every plane is read before any is written";
    writing_ = writing;
    plane_ = z;
  }
  void end(int z) {
    EXPECT_EQ(plane_, z);
    plane_ = -1;
    next_ = z + 1;
  }

  Shape shape_;
  std::vector<bool> conducting_;
  std::vector<double> value_;
  std::vector<double> put_;
  int plane_ = -1, next_ = 0;
  bool writing_ = false;
};

// Rows of 16 cells and more take the vector unit where there is one.
// The widest rows hold more than the 64 groups of 16 cells whose uncertain
// lanes a double red-black sweep updates together.
const Shape kShapes3D[] = {{1, 1, 1}, {13, 9, 1}, {1, 7, 5}, {9, 1, 6}, {1, 1, 8}, {2, 2, 2},
                           {9, 7, 6},  {15, 17, 16}, {33, 40, 3}, {4, 5, 37}, {70, 9, 5}, {1100, 3, 2}};
const Shape kShapes2D[] = {{1, 1, 1},   {23, 1, 1},  {1, 23, 1}, {2, 2, 1},   {3, 4, 1},
                           {29, 37, 1}, {64, 64, 1}, {300, 5, 1}, {2100, 3, 1}};
const double kPorosities[] = {0.3, 0.7, 1.0};

template <class Grid>
std::vector<typename Grid::Value> Values(Grid& g) {
  std::vector<typename Grid::Value> all;
  for (int z = -(Grid::dims == 3); z < g.nz + (Grid::dims == 3); ++z)
    for (int y = -1; y <= g.ny; ++y) all.insert(all.end(), g.values(z, y) - 1, g.values(z, y) + g.nx + 1);
  return all;
}

template <class Grid>
bool SameBits(Grid& a, Grid& b) {
  auto va = Values(a), vb = Values(b);
  return va.size() == vb.size() && std::memcmp(va.data(), vb.data(), va.size() * sizeof va[0]) == 0;
}

template <class Real, int Dims>
using KernelGrid = vorn::Grid<Real, Dims>;

// Runs `fast` and `reference` on two grids loaded from the same sample
// and expects the same bits everywhere, halo included.
template <class Grid, class Fast, class Reference>
void ExpectTwinsOn(RandomSample sampleA, Shape shape, std::uint64_t sweeps, Fast fast, Reference reference,
                   const std::string& what, bool mustChange = false) {
  RandomSample sampleB = sampleA;
  Grid a(shape.nx, shape.ny, shape.nz), b(shape.nx, shape.ny, shape.nz);
  a.load(sampleA);
  b.load(sampleB);
  auto start = Values(a);
  fast(a, sweeps);
  reference(b, sweeps);
  EXPECT_TRUE(SameBits(a, b)) << what << " on " << shape.nx << " x " << shape.ny << " x " << shape.nz << ", "
                              << sweeps << " sweeps";
  if (mustChange && shape.nx * shape.ny * shape.nz > 1) {
    EXPECT_NE(Values(b), start) << "the sweep did nothing";
  }
}

template <class Grid, class Fast, class Reference>
void ExpectTwins(Shape shape, Fast fast, Reference reference, const char* name) {
  unsigned seed = 1;
  for (StartingField kind : {StartingField::kUniform, StartingField::kSpread})
    for (double porosity : kPorosities)
      for (std::uint64_t sweeps : {1, 2, 11})  // 11: red-black walks 8 sweeps at a time on small grids
        ExpectTwinsOn<Grid>(RandomSample(shape, porosity, seed++, kind), shape, sweeps, fast, reference,
                            std::string(name) + (kind == StartingField::kSpread ? ", spread values" : "") + ", porosity " +
                                std::to_string(porosity),
                            porosity == 1.0);
  for (std::uint64_t sweeps : {1, 2}) {
    ExpectTwinsOn<Grid>(RandomSample::Midpoints(shape, seed++), shape, sweeps, fast, reference,
                        std::string(name) + ", midpoints");
    ExpectTwinsOn<Grid>(RandomSample::WideMidpoints(shape), shape, sweeps, fast, reference,
                        std::string(name) + ", midpoints of values 35 binades apart");
    ExpectTwinsOn<Grid>(RandomSample::DoubleMidpoints(shape, seed++), shape, sweeps, fast, reference,
                        std::string(name) + ", double midpoints");
    ExpectTwinsOn<Grid>(RandomSample::CrossedMidpoints<Grid::dims>(shape, seed++), shape, sweeps, fast, reference,
                        std::string(name) + ", double midpoints crossed by the x87 roundings");
    ExpectTwinsOn<Grid>(RandomSample::CancellingNeighbours(shape), shape, sweeps, fast, reference,
                        std::string(name) + ", cancelling neighbours");
  }
}

template <class Real>
class KernelTwins : public testing::Test {};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(KernelTwins, Precisions);

template <class Grid>
void ExpectKernelTwins(Shape shape) {
  using vorn::KernelRule;
  // The walks with the cache budget of real grids, then with one so small
  // that grids are walked in tiles of a few rows.
  const std::size_t budget = vorn::walkBytes;
  for (std::size_t walkBytes : {budget, std::size_t{16} << 10}) {
    SCOPED_TRACE("walks within " + std::to_string(walkBytes) + " bytes");
    vorn::walkBytes = walkBytes;
    ExpectTwins<Grid>(shape, vorn::Lexicographic<KernelRule, Grid>, vorn::LexicographicReference<KernelRule, Grid>,
                      "lexicographic");
    ExpectTwins<Grid>(shape, vorn::RedBlack<KernelRule, Grid>, vorn::RedBlackReference<KernelRule, Grid>, "red-black");
    for (int workers : {2, 3, 4})
      ExpectTwins<Grid>(
          shape,
          [&](Grid& g, std::uint64_t sweeps) { vorn::RedBlackThreaded<KernelRule>(g, sweeps, workers, workers); },
          vorn::RedBlackReference<KernelRule, Grid>, "threaded red-black");
  }
  vorn::walkBytes = budget;
}

// Runs a test on the x87 unit alone, then with the vector unit where the
// processor has one.
template <class Test>
void OnEachUnit(Test test) {
  for (bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector unit" : "x87 unit");
    vorn::vectorSweeps = vector && vorn::ProcessorHasAvx512();
    test();
  }
}

TYPED_TEST(KernelTwins, ThreeDimensions) {
  OnEachUnit([] {
    for (Shape shape : kShapes3D) ExpectKernelTwins<KernelGrid<TypeParam, 3>>(shape);
  });
}

TYPED_TEST(KernelTwins, TwoDimensions) {
  OnEachUnit([] {
    for (Shape shape : kShapes2D) ExpectKernelTwins<KernelGrid<TypeParam, 2>>(shape);
  });
}

// The all-in-one solvers' sweep, on grids with their dead ends pruned,
// walked as real grids are and in tiles of a few rows.
template <int Dims>
void ExpectPrunedTwins(Shape shape) {
  unsigned seed = 7;
  const std::size_t budget = vorn::walkBytes;
  for (std::size_t walkBytes : {budget, std::size_t{16} << 10}) {
    vorn::walkBytes = walkBytes;
    for (double porosity : kPorosities)
      for (std::uint64_t sweeps : {1, 3, 11}) {
        RandomSample sample(shape, porosity, seed++);
        vorn::PrunedGrid<Dims> a(shape.nx, shape.ny, shape.nz), b(shape.nx, shape.ny, shape.nz);
        for (auto* g : {&a, &b}) {
          vorn::CountNeighbours(*g, [&](int z, int y, int x) { return sample.conductingAt(z, y, x); }, 0);
          for (int z = 0; z < shape.nz; ++z)
            for (int y = 0; y < shape.ny; ++y) {
              g->value(z, y, shape.nx) = 1.0;
              for (int x = 0; x < shape.nx; ++x)
                if (g->count(z, y, x) > 0) g->value(z, y, x) = sample.valueAt(z, y, x);
            }
          vorn::PruneDeadEnds(*g);
        }
        vorn::Lexicographic<vorn::PrunedRule>(a, sweeps);
        vorn::LexicographicReference<vorn::PrunedRule>(b, sweeps);
        EXPECT_TRUE(SameBits(a, b)) << shape.nx << " x " << shape.ny << " x " << shape.nz << ", porosity " << porosity
                                    << ", " << sweeps << " sweeps, walks within " << walkBytes << " bytes";
      }
  }
  vorn::walkBytes = budget;
}

TEST(PrunedTwins, ThreeDimensions) {
  for (Shape shape : kShapes3D) ExpectPrunedTwins<3>(shape);
}

TEST(PrunedTwins, TwoDimensions) {
  for (Shape shape : kShapes2D) ExpectPrunedTwins<2>(shape);
}

// The counts the grid derives from the sample, against a direct count.
TEST(Grid, CountsAreOnePlusTheConductingNeighboursElectrodesIncluded) {
  for (Shape shape : kShapes3D) {
    RandomSample sample(shape, 0.6, 3);
    vorn::Grid<float, 3> g(shape.nx, shape.ny, shape.nz);
    g.load(sample);
    auto conducts = [&](int z, int y, int x) {
      if (y < 0 || y >= shape.ny || z < 0 || z >= shape.nz) return false;
      return x < 0 || x >= shape.nx || sample.conductingAt(z, y, x);
    };
    for (int z = 0; z < shape.nz; ++z)
      for (int y = 0; y < shape.ny; ++y) {
        EXPECT_EQ(g.counts(z, y)[-1], 2);
        EXPECT_EQ(g.counts(z, y)[shape.nx], 2);
        EXPECT_EQ(g.values(z, y)[shape.nx], 1.0f);
        for (int x = 0; x < shape.nx; ++x) {
          int expected = !conducts(z, y, x) ? 0
                                            : 1 + conducts(z - 1, y, x) + conducts(z, y - 1, x) + conducts(z, y, x - 1) +
                                                  conducts(z, y, x + 1) + conducts(z, y + 1, x) + conducts(z + 1, y, x);
          EXPECT_EQ(g.counts(z, y)[x], expected) << x << " " << y << " " << z;
        }
      }
  }
}

// What the grid hands back: each cell's potential where it was relaxed.
TEST(Grid, StoreHandsBackTheRelaxedCells) {
  Shape shape{7, 5, 4};
  RandomSample sample(shape, 0.6, 11);
  vorn::Grid<double, 3> g(shape.nx, shape.ny, shape.nz);
  g.load(sample);
  g.store(sample);
  std::size_t i = 0;
  for (int z = 0; z < shape.nz; ++z)
    for (int y = 0; y < shape.ny; ++y)
      for (int x = 0; x < shape.nx; ++x, ++i) {
        bool relaxed = g.counts(z, y)[x] > 1;
        EXPECT_EQ(sample.written()[i], relaxed ? sample.valueAt(z, y, x) : -1.0);
      }
}

// A worked strip: three pore cells between the electrodes, from zeros, one
// sweep.  Lexicographic: (0, 0, 0.625); red-black: the middle cell after its
// neighbours, 0.625 / 2 1.25 = 0.390625.
TEST(Sweeps, WorkedStrip) {
  struct Zeros {
    void beginReading(int) {}
    bool conducting(int, int) { return true; }
    double value(int, int) { return 0; }
    void endReading(int) {}
  } zeros;
  for (auto [sweep, expected] : {std::pair{&vorn::Lexicographic<vorn::KernelRule, vorn::Grid<double, 2>>, 0.0},
                                 std::pair{&vorn::RedBlack<vorn::KernelRule, vorn::Grid<double, 2>>, 0.390625}}) {
    vorn::Grid<double, 2> g(3, 1, 1);
    g.load(zeros);
    sweep(g, 1);
    EXPECT_EQ(g.values(0, 0)[0], 0.0);
    EXPECT_EQ(g.values(0, 0)[1], expected);
    EXPECT_EQ(g.values(0, 0)[2], 0.625);
  }
}

}  // namespace
