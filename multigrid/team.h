// The threads of one solve, run as a single SPMD region: every worker runs
// the same code on its own share of the lines of each level, and the workers
// meet at the barrier between phases that read what another worker wrote.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "workers.h"

namespace multigrid {

// Thrown in a worker when the team was cancelled (a thread failed to start);
// the worker ends quietly and RunWorkers reports the failure.
struct TeamCancelled {};

// The slots where the workers of a team leave their partial sums.
struct TeamSums {
  static constexpr int kMaxSums = 4;
  using Sums = std::array<double, kMaxSums>;
  explicit TeamSums(int count) : slots{std::vector<Sums>(count), std::vector<Sums>(count)} {}
  std::vector<Sums> slots[2];  // alternate between sums, see Team::sum
};

class Team {
 public:
  // A team of one: for the small coarse levels that one worker does alone.
  Team() = default;
  Team(int worker, int count, vorn::Barrier* barrier, TeamSums* sums)
      : worker_(worker), count_(count), barrier_(barrier), sums_(sums) {}

  int worker() const { return worker_; }
  int count() const { return count_; }
  bool leader() const { return worker_ == 0; }

  void sync() {
    if (count_ > 1 && !barrier_->arriveAndWait()) throw TeamCancelled{};
  }

  // This worker's share [begin, end) of `total` items.
  std::int64_t begin(std::int64_t total) const { return vorn::ShareStart(total, worker_, count_); }
  std::int64_t end(std::int64_t total) const { return vorn::ShareStart(total, worker_ + 1, count_); }

  // Every global reduction of the solver goes through here: the workers'
  // partial sums added in worker order, so the result depends on the team
  // size only, never on timing.  Consecutive sums use alternate slots, so a
  // worker can write its next part while a slow one still reads this one's.
  template <std::size_t N>
  std::array<double, N> sum(const std::array<double, N>& part) {
    static_assert(N <= TeamSums::kMaxSums);
    if (count_ == 1) return part;
    auto& slots = sums_->slots[parity_];
    parity_ ^= 1;
    std::copy(part.begin(), part.end(), slots[worker_].begin());
    sync();
    std::array<double, N> total{};
    for (const auto& s : slots)
      for (std::size_t k = 0; k < N; ++k) total[k] += s[k];
    return total;
  }
  double sum(double part) { return sum(std::array<double, 1>{part})[0]; }

 private:
  int worker_ = 0;
  int count_ = 1;
  vorn::Barrier* barrier_ = nullptr;
  TeamSums* sums_ = nullptr;
  int parity_ = 0;
};

}  // namespace multigrid
