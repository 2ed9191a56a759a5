/*
 * Runs a job on a team of threads that share one barrier, the calling thread doing the first
 * share, and reports a failed start or join only after each started thread has been joined or
 * detached.
 */
#include "workers.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "error.h"

namespace vorn {

int Processors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::max(CPU_COUNT(&allowed), 1);
}

void RunWorkers(int count, const std::function<void(int, Barrier&)>& work) {
  Barrier barrier(count);
  std::vector<std::thread> threads;
  bool started = true;
  try {
    for (int k = 1; k < count; ++k) threads.emplace_back(work, k, std::ref(barrier));
  } catch (const std::system_error&) {
    barrier.cancel();
    started = false;
  }
  // Worker 0 is this thread, which would otherwise only wait, and whose
  // cache holds what it last wrote.
  if (started && count > 0) work(0, barrier);
  bool joined = true;
  for (auto& thread : threads) {
    try {
      thread.join();
    } catch (const std::system_error&) {
      joined = false;
      thread.detach();
    }
  }
  // Both errors wait until no thread is left joinable, because destroying a joinable std::thread
  // calls std::terminate.
  if (!started) imgio::Error("thread initialization error.");
  if (!joined) imgio::Error("thread termination error.");
}

}  // namespace vorn
