#include "workers.h"

#include <system_error>
#include <thread>
#include <vector>

#include "error.h"

namespace vorn {

void RunWorkers(int count, const std::function<void(int, Barrier&)>& work) {
  Barrier barrier(count);
  std::vector<std::thread> threads;
  bool started = true;
  try {
    for (int k = 0; k < count; ++k) threads.emplace_back(work, k, std::ref(barrier));
  } catch (const std::system_error&) {
    barrier.cancel();
    started = false;
  }
  bool joined = true;
  for (auto& thread : threads) {
    try {
      thread.join();
    } catch (const std::system_error&) {
      joined = false;
      thread.detach();
    }
  }
  if (!started) imgio::Error("thread initialization error.");
  if (!joined) imgio::Error("thread termination error.");
}

}  // namespace vorn
