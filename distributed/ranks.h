// The processes of one MPI run and what they do together: agree on failure,
// exchange the planes at the faces of their slabs, and add up sums.
//
// Every collective call is reached by every rank or by none: work that can
// fail (reading, allocating) runs inside Together, which lets every rank
// learn of a failure on any of them before the next collective, so that no
// rank is left waiting in one.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "error.h"

namespace distributed {

// Thrown on every rank but the one that reports a failure: the run ends
// with status 1 and that rank's line alone.
struct Stopped {};

class Ranks {
 public:
  // MPI_Init and MPI_Finalize; only the main thread calls MPI.
  Ranks(int* argc, char*** argv);
  ~Ranks();
  Ranks(const Ranks&) = delete;
  Ranks& operator=(const Ranks&) = delete;

  int rank() const { return rank_; }
  int count() const { return count_; }
  bool root() const { return rank_ == 0; }

  // Runs work() on every rank.  When it fails on any rank (an imgio
  // Failure, or memory that is not there), the lowest failing rank throws
  // its failure on and every other rank throws Stopped.
  template <class F>
  void Together(F&& work) const {
    std::exception_ptr failure;
    try {
      work();
    } catch (const imgio::Failure&) {
      failure = std::current_exception();
    } catch (const std::bad_alloc&) {
      failure = std::current_exception();
    }
    const int reporter = FirstFailing(failure != nullptr);
    if (reporter == count_) return;
    if (reporter == rank_) std::rethrow_exception(failure);
    throw Stopped{};
  }

  // Adds `values` up across the ranks, in place; every rank gets the sums.
  void Sum(std::int64_t* values, int count) const;

  // Sends `bytes` from `toBelow` to the rank before this one and from
  // `toAbove` to the rank after it, and receives theirs into `fromBelow` and
  // `fromAbove`; a rank at an end of the stack leaves that side untouched,
  // unless `ring`: then the first rank and the last are neighbours (and a
  // single rank its own).
  void ExchangeFaces(const void* toBelow, const void* toAbove, void* fromBelow, void* fromAbove,
                     std::int64_t bytes, bool ring = false) const;

  // The same for messages whose length only the sender knows.
  void ExchangeFaces(const std::vector<char>& toBelow, const std::vector<char>& toAbove,
                     std::vector<char>& fromBelow, std::vector<char>& fromAbove, bool ring = false) const;

  // Sends `sendBytes` to rank `to` while `receiveBytes` come from rank
  // `from`: one step of an exchange in which every rank sends and receives.
  void SendReceive(const void* send, std::int64_t sendBytes, int to, void* receive, std::int64_t receiveBytes,
                   int from) const;

  // Rank 0's text on every rank.
  std::string Broadcast(const std::string& text) const;

  // Every rank's `part` at rank 0, back to back in rank order (elsewhere:
  // empty).
  std::vector<char> Gather(const std::vector<char>& part) const;
  // The inverse: rank 0 hands out `parts[r]` to rank r.
  std::vector<char> Scatter(const std::vector<std::vector<char>>& parts) const;

  // The same when every rank knows every size: rank r's `bytes` (sizes[r])
  // into `whole` at rank 0, back to back, and back out of it.
  void Gather(const void* part, std::int64_t bytes, void* whole, const std::vector<std::int64_t>& sizes) const;
  void Scatter(const void* whole, const std::vector<std::int64_t>& sizes, void* part, std::int64_t bytes) const;

  // values summed over the ranks in rank order: the same bits on every rank
  // whatever MPI's reduction order.
  void SumInOrder(double* values, int count) const;

 private:
  int FirstFailing(bool failed) const;

  int rank_ = 0;
  int count_ = 1;
};

}  // namespace distributed
