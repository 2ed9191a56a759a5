// Worker threads of the threaded kernels: a team that sweeps one colour,
// meets at a barrier, sweeps the other colour, and meets again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vorn {

class Barrier {
 public:
  explicit Barrier(int parties) : parties_(parties) {}

  // Returns once every party has arrived in this cycle, or false at once when
  // the team has been cancelled.  Each completed cycle advances a generation
  // number, and a waiter leaves only when the generation it waited in has
  // ended, so a spurious wake-up never lets a thread through early.  The
  // mutex also orders memory: every write of one phase is visible to every
  // thread in the next.
  bool arriveAndWait() {
    std::unique_lock lock(mutex_);
    if (cancelled_) return false;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      wake_.notify_all();
      return true;
    }
    std::uint64_t generation = generation_;
    wake_.wait(lock, [&] { return generation_ != generation || cancelled_; });
    return !cancelled_;
  }

  // Releases every waiter for good; used when the team could not be started whole.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  const int parties_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
  bool cancelled_ = false;
};

// The processors this process may run on (at least 1): more busy workers
// than these only take turns, each evicting the others' data from the cache.
int Processors();

// Where worker k of `workers` starts in `total` items split into blocks of
// equal size (within one item); worker k ends where k + 1 starts.
inline std::int64_t ShareStart(std::int64_t total, int k, int workers) { return total * k / workers; }

// Runs work(k, barrier) for k = 0 .. count - 1, each on its own thread sharing
// one barrier (worker 0 on the calling thread), and waits for all of them.
// A thread that cannot be started cancels the barrier, so the ones already
// running stop at their next meeting, and ends with "thread initialization
// error."; a thread that cannot be joined ends with "thread termination
// error.".
void RunWorkers(int count, const std::function<void(int worker, Barrier& barrier)>& work);

}  // namespace vorn
