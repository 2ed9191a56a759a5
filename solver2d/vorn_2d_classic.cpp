// vorn_2d_classic: the older all-in-one 2D solver.
//
// Same problem, command line and result line as the driver-and-kernel
// solvers, but a different numerical set-up: double precision, over-relaxation
// factor 1.5, and dead-end pixels (one conducting neighbour), which carry no
// current, are pruned before the sweeps and given back the potential of the
// pixel they hang from afterwards.
#include <cstdint>

#include "buffer.h"
#include "error.h"
#include "field_tally.h"
#include "rif.h"
#include "sif.h"

namespace {

class ClassicSolver {
 public:
  ClassicSolver(const imgio::Image& mask, imgio::Image& field)
      : W(mask.width), H(mask.height), field_(field), stride_(static_cast<std::size_t>(W) + 2) {
    counts_ = imgio::Buffer<std::int8_t>::Allocate(static_cast<std::uint64_t>(W) * H);
    if (counts_) values_ = imgio::Buffer<double>::Allocate(static_cast<std::uint64_t>(stride_) * (H + 2ull));
    if (!counts_ || !values_) imgio::Error("memory allocation error.");
    build(mask);
  }

  void relax(std::uint64_t sweeps);
  void prune();
  void restore();
  // Quantises the potentials into the field's samples, summing currents and changes.
  vorn::FieldTally collect();

 private:
  // Counts: -1 pruned; 0 insulating, or conducting without a conducting
  // neighbour; 1 to 4 the number of conducting, unpruned neighbours, where
  // the electrodes count for the first and last columns; 1 also marks a
  // restored pixel.
  std::int8_t& count(int y, int x) { return counts_[static_cast<std::size_t>(y) * W + x]; }
  // Potentials with a halo: rows -1 and H are 0, column -1 holds electrode 0
  // and column W electrode 1.
  double& value(int y, int x) { return values_[(y + 1) * stride_ + x + 1]; }

  void build(const imgio::Image& mask);

  const int W, H;
  imgio::Image& field_;
  const unsigned C = (1u << field_.bps) - 1;
  const std::size_t stride_;
  imgio::Buffer<std::int8_t> counts_;
  imgio::Buffer<double> values_;
  std::uint64_t outstanding_ = 0;  // pruned pixels not yet restored
};

void ClassicSolver::build(const imgio::Image& mask) {
  for (int x = -1; x <= W; ++x) value(-1, x) = value(H, x) = 0.0;
  auto conducting = [&](int y, int x) { return mask.row(y)[x] != 0; };
  for (int y = 0; y < H; ++y) {
    value(y, -1) = 0.0;
    value(y, W) = 1.0;
    for (int x = 0; x < W; ++x) {
      int k = 0;
      if (conducting(y, x))
        k = (y > 0 && conducting(y - 1, x)) + (x == 0 || conducting(y, x - 1)) +
            (x == W - 1 || conducting(y, x + 1)) + (y < H - 1 && conducting(y + 1, x));
      count(y, x) = static_cast<std::int8_t>(k);
      value(y, x) = k > 0 ? vorn::FieldValue(field_.row(y)[x], C) : 0.0;
    }
  }
}

// Passes until one removes nothing.  A pixel left with one neighbour ahead of
// the scan is pruned in the same pass, one behind it in the next.
void ClassicSolver::prune() {
  for (bool pruned = true; pruned;) {
    pruned = false;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (count(y, x) != 1) continue;
        pruned = true;
        ++outstanding_;
        count(y, x) = -1;
        value(y, x) = 0.0;
        if (x == 0 || x == W - 1) continue;  // its one neighbour is the electrode
        if (y > 0 && count(y - 1, x) > 0)
          --count(y - 1, x);
        else if (count(y, x - 1) > 0)
          --count(y, x - 1);
        else if (count(y, x + 1) > 0)
          --count(y, x + 1);
        else if (y + 1 < H)
          --count(y + 1, x);
      }
  }
}

// Lexicographic sweeps of v <- -0.5 v + 1.5 IC[k] (left + up + right + down),
// evaluated with a 64-bit significand in this order.
void ClassicSolver::relax(std::uint64_t sweeps) {
  static const double IC[5] = {0, 1, 1.0 / 2, 1.0 / 3, 1.0 / 4};
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int k = count(y, x);
        if (k <= 0) continue;
        long double sum =
            static_cast<long double>(value(y, x - 1)) + value(y - 1, x) + value(y, x + 1) + value(y + 1, x);
        value(y, x) = static_cast<double>(-0.5L * value(y, x) + 1.5L * IC[k] * sum);
      }
}

// A pruned pixel takes the potential of its first live neighbour: above, then
// left (electrode 0 in column 0), right (electrode 1 in the last column),
// below.  Restored pixels serve the ones after them.
void ClassicSolver::restore() {
  while (outstanding_ > 0) {
    bool restored = false;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (count(y, x) != -1) continue;
        double v;
        if (y > 0 && count(y - 1, x) > 0)
          v = value(y - 1, x);
        else if (x == 0 || count(y, x - 1) > 0)
          v = value(y, x - 1);
        else if (x == W - 1 || count(y, x + 1) > 0)
          v = value(y, x + 1);
        else if (y < H - 1 && count(y + 1, x) > 0)
          v = value(y + 1, x);
        else
          continue;
        value(y, x) = v;
        count(y, x) = 1;
        --outstanding_;
        restored = true;
      }
    if (!restored) {
      imgio::Warn("isolated pixel exists");
      return;
    }
  }
}

vorn::FieldTally ClassicSolver::collect() {
  vorn::FieldTally tally;
  for (int y = 0; y < H; ++y) {
    if (count(y, 0) > 0) vorn::FieldTally::add(tally.current0, value(y, 0) - static_cast<long double>(value(y, -1)));
    if (count(y, W - 1) > 0)
      vorn::FieldTally::add(tally.current1, value(y, W) - static_cast<long double>(value(y, W - 1)));
    std::uint16_t* samples = field_.row(y);
    for (int x = 0; x < W; ++x) {
      if (count(y, x) > 0)
        tally.store(samples[x], vorn::FieldSample(value(y, x), C));
      else
        samples[x] = 0;
    }
  }
  return tally;
}

int Main(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : vorn_2d mask oldData iteration newData");
  imgio::Image mask = imgio::ReadImage(argv[1]);
  imgio::Image field = imgio::ReadImage(argv[2]);
  if (field.width != mask.width || field.height != mask.height) imgio::Error("pixel number not match.");
  auto sweeps = vorn::ParseSweepCount(argv[3], UINT32_MAX);
  if (!sweeps) imgio::Error("bad relaxation iteration count.");

  ClassicSolver solver(mask, field);
  solver.prune();
  solver.relax(*sweeps);
  solver.restore();
  vorn::FieldTally tally = solver.collect();
  // This solver prints its line before storing the field.
  tally.print(static_cast<long double>(mask.height) / (mask.width + 1));
  imgio::StoreImageFile(argv[4], field);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
