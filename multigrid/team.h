// The threads of one solve, run as a single SPMD region: every worker runs
// the same code on its own share of the lines of each level, and the workers
// meet at the barrier between phases that read what another worker wrote.
// When the sample is split among processes, a team also stands for its
// process among the others (Peers): its leader alone talks to them, in
// exchange() and sum(), while the other workers wait at the barrier.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "grid.h"
#include "peers.h"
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
  Sums ranked[2];              // the sums over every rank, likewise
};

class Team {
 public:
  // A team of one: for the small coarse levels that one worker does alone.
  Team() = default;
  Team(int worker, int count, vorn::Barrier* barrier, TeamSums* sums, const Peers* peers = nullptr)
      : worker_(worker), count_(count), barrier_(barrier), sums_(sums), peers_(peers) {}

  // A team of this worker alone, still standing for its process.
  Team alone() const { return Team(0, 1, nullptr, nullptr, peers_); }

  // Runs work() with the team standing for its process alone: rank 0's
  // workers on the levels it holds whole.
  template <class Work>
  void apart(Work&& work) {
    const Peers* peers = std::exchange(peers_, nullptr);
    work();
    peers_ = peers;
  }

  // Whether the team's process holds a slab of a sample split among others.
  bool split() const { return peers_ != nullptr; }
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
  // partial sums added in worker order, then the processes' in rank order,
  // so the result depends on the team size and the split only, never on
  // timing.  Consecutive sums use alternate slots, so a worker can write its
  // next part while a slow one still reads this one's.
  template <std::size_t N>
  std::array<double, N> sum(const std::array<double, N>& part) {
    static_assert(N <= TeamSums::kMaxSums);
    std::array<double, N> total = part;
    if (count_ > 1) {
      auto& slots = sums_->slots[parity_];
      std::copy(part.begin(), part.end(), slots[worker_].begin());
      sync();
      total = {};
      for (const auto& s : slots)
        for (std::size_t k = 0; k < N; ++k) total[k] += s[k];
    }
    if (peers_) {
      if (count_ == 1) {
        peers_->sum(total.data(), N);
      } else {
        auto& ranked = sums_->ranked[parity_];
        if (leader()) {
          peers_->sum(total.data(), N);
          std::copy(total.begin(), total.end(), ranked.begin());
        }
        sync();
        std::copy(ranked.begin(), ranked.begin() + N, total.begin());
      }
    }
    parity_ ^= 1;
    return total;
  }
  double sum(double part) { return sum(std::array<double, 1>{part})[0]; }

  // Brings the halo planes of `field` up to date with the neighbouring
  // slabs, and the ghost rows and halo of periodic sides with the opposite
  // side; called before each pass that reads a cell's neighbours, once the
  // pass that wrote the field has ended.  Nothing on one machine with
  // sealed sides.  Without `columns`, the ghost cells across a periodic side
  // x are left to the pass, which brings each line's up to date as it
  // reads it (WrapColumns).
  template <class T>
  void exchange(Field<T>& field, bool columns = true) {
    if (!peers_ && !field.layout().wraps()) return;
    const int nz = field.layout().nz;
    if (leader() && peers_)
      peers_->exchangeFaces(field.plane(0), field.plane(nz - 1), field.plane(-1), field.plane(nz),
                           field.layout().plane * static_cast<std::int64_t>(sizeof(T)));
    if (leader()) WrapSides(field, columns);
    sync();
  }
  // Other vectors bring their own halo up to date, if they have one (the
  // fine level's bricks); those of levels that are never split (see
  // pieces.h) have none.
  template <class Vector>
  void exchange(Vector& vector, bool = true) {
    if constexpr (requires(const Peers& peers) { vector.swapFaces(peers); }) {
      if (!peers_) return;
      if (leader()) vector.swapFaces(*peers_);
      sync();
    }
  }

 private:
  int worker_ = 0;
  int count_ = 1;
  vorn::Barrier* barrier_ = nullptr;
  TeamSums* sums_ = nullptr;
  const Peers* peers_ = nullptr;
  int parity_ = 0;
};

}  // namespace multigrid
