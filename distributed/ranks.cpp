/*
 * Wraps the MPI calls that processes holding neighbouring slabs need: agreeing on a failure,
 * swapping face data, summing, and moving data to and from rank 0. Byte transfers between pairs of
 * ranks all go through the free SendReceive, which splits long messages into pieces. The vector
 * forms settle the lengths first and then hand over to the raw-buffer forms. Each member that
 * communicates must be entered by all ranks in the same order, except the member SendReceive,
 * which needs only its partners.
 */
#include "ranks.h"

#include <algorithm>
#include <cstdlib>

namespace distributed {
namespace {

// MPI counts are ints: longer messages go in pieces of this many bytes.
constexpr std::int64_t kPiece = 1 << 30;

// Rank `rank`, or none past the ends; on a ring, the ends are neighbours.
int Neighbour(int rank, int count, bool ring) {
  // Adding count first keeps the operand of % from going negative: rank -1 of 4 becomes 3, and
  // rank 4 becomes 0.
  if (ring) return (rank + count) % count;
  return rank >= 0 && rank < count ? rank : MPI_PROC_NULL;
}

// One exchange with each neighbour: `sendBytes` to `to` while `receiveBytes`
// come from `from` (either may be MPI_PROC_NULL).
void SendReceive(const void* send, std::int64_t sendBytes, int to, void* receive, std::int64_t receiveBytes, int from) {
  const char* out = static_cast<const char*>(send);
  char* in = static_cast<char*>(receive);
  // The longer direction sets the number of rounds. Sending 2.5 GiB while receiving 1 GiB takes
  // three: 1 and 1, 1 and 0, 0.5 and 0. Both ends of a message cut it at the same offsets, so its
  // pieces match in order provided they agree on its length.
  for (std::int64_t done = 0; done < std::max(sendBytes, receiveBytes); done += kPiece) {
    int sendNow = static_cast<int>(std::clamp<std::int64_t>(sendBytes - done, 0, kPiece));
    int receiveNow = static_cast<int>(std::clamp<std::int64_t>(receiveBytes - done, 0, kPiece));
    // A finished or empty direction turns to MPI_PROC_NULL and its pointer stays at the start, so
    // a null or shorter buffer is not advanced past its end.
    MPI_Sendrecv(out + (sendNow ? done : 0), sendNow, MPI_BYTE, sendNow ? to : MPI_PROC_NULL, 0,
                 in + (receiveNow ? done : 0), receiveNow, MPI_BYTE, receiveNow ? from : MPI_PROC_NULL, 0,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
}

}  // namespace

Ranks::Ranks(int* argc, char*** argv) {
  // Only one thread calls MPI at a time: the solver's leading worker, or
  // the main thread outside the solve.
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &count_);
}

Ranks::~Ranks() { MPI_Finalize(); }

int Ranks::FirstFailing(bool failed) const {
  // A rank without failure offers count_, which is above every rank number. With ranks 1 and 3 of
  // 4 failing, the minimum of 4, 1, 4, 3 is 1; a result of count_ means none failed.
  int mine = failed ? rank_ : count_, first = count_;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return first;
}

void Ranks::Sum(std::int64_t* values, int count) const {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
}

void Ranks::ExchangeFaces(const void* toBelow, const void* toAbove, void* fromBelow, void* fromAbove,
                          std::int64_t bytes, bool ring) const {
  const int below = Neighbour(rank_ - 1, count_, ring), above = Neighbour(rank_ + 1, count_, ring);
  // Everything moves up, then everything moves down: each step pairs every
  // rank with one partner, so no rank waits on a chain.
  SendReceive(toAbove, bytes, above, fromBelow, bytes, below);
  SendReceive(toBelow, bytes, below, fromAbove, bytes, above);
}

void Ranks::ExchangeFaces(const std::vector<char>& toBelow, const std::vector<char>& toAbove,
                          std::vector<char>& fromBelow, std::vector<char>& fromAbove, bool ring) const {
  // Lengths travel first, since the receiving vectors must be resized before their data pointers
  // are taken. Past an end of the stack the received vector becomes empty.
  std::int64_t sizesOut[2] = {static_cast<std::int64_t>(toBelow.size()), static_cast<std::int64_t>(toAbove.size())};
  std::int64_t sizeFromBelow = 0, sizeFromAbove = 0;
  const int below = Neighbour(rank_ - 1, count_, ring), above = Neighbour(rank_ + 1, count_, ring);
  SendReceive(&sizesOut[1], sizeof(std::int64_t), above, &sizeFromBelow, sizeof(std::int64_t), below);
  SendReceive(&sizesOut[0], sizeof(std::int64_t), below, &sizeFromAbove, sizeof(std::int64_t), above);
  fromBelow.resize(below == MPI_PROC_NULL ? 0 : sizeFromBelow);
  fromAbove.resize(above == MPI_PROC_NULL ? 0 : sizeFromAbove);
  SendReceive(toAbove.data(), sizesOut[1], above, fromBelow.data(), fromBelow.size(), below);
  SendReceive(toBelow.data(), sizesOut[0], below, fromAbove.data(), fromAbove.size(), above);
}

void Ranks::SendReceive(const void* send, std::int64_t sendBytes, int to, void* receive, std::int64_t receiveBytes,
                        int from) const {
  // The qualified name reaches the free function; unqualified, the member would call itself.
  distributed::SendReceive(send, sendBytes, to, receive, receiveBytes, from);
}

std::string Ranks::Broadcast(const std::string& text) const {
  std::int64_t size = static_cast<std::int64_t>(text.size());
  MPI_Bcast(&size, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  // Other ranks can allocate only once the size has arrived. Empty text ends after that size.
  std::string copy = root() ? text : std::string(size, '\0');
  for (std::int64_t done = 0; done < size; done += kPiece)
    MPI_Bcast(copy.data() + done, static_cast<int>(std::min(size - done, kPiece)), MPI_BYTE, 0, MPI_COMM_WORLD);
  return copy;
}

std::vector<char> Ranks::Gather(const std::vector<char>& part) const {
  std::vector<std::int64_t> sizes(count_);
  std::int64_t mine = static_cast<std::int64_t>(part.size());
  // Only rank 0 receives the sizes; elsewhere they stay zero, unread by the overload called below.
  MPI_Gather(&mine, 1, MPI_INT64_T, sizes.data(), 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  std::int64_t total = 0;
  for (std::int64_t s : sizes) total += s;
  std::vector<char> whole(root() ? total : 0);
  Gather(part.data(), mine, whole.data(), sizes);
  return whole;
}

std::vector<char> Ranks::Scatter(const std::vector<std::vector<char>>& parts) const {
  std::vector<std::int64_t> sizes(count_);
  std::vector<char> whole;
  if (root())
    for (int r = 0; r < count_; ++r) {
      sizes[r] = static_cast<std::int64_t>(parts[r].size());
      whole.insert(whole.end(), parts[r].begin(), parts[r].end());
    }
  MPI_Bcast(sizes.data(), count_, MPI_INT64_T, 0, MPI_COMM_WORLD);
  std::vector<char> part(sizes[rank_]);
  Scatter(whole.data(), sizes, part.data(), sizes[rank_]);
  return part;
}

void Ranks::Gather(const void* part, std::int64_t bytes, void* whole, const std::vector<std::int64_t>& sizes) const {
  if (!root()) {
    // A part of zero bytes sends no message, so sizes[r] at rank 0 must equal this rank's bytes or
    // one side waits.
    SendReceive(part, bytes, 0, nullptr, 0, MPI_PROC_NULL);
    return;
  }
  char* at = static_cast<char*>(whole);
  if (bytes) std::copy_n(static_cast<const char*>(part), bytes, at);
  for (int r = 1; r < count_; ++r) {
    // Sizes 3, 5, 2 put rank 1's part at offset 3 and rank 2's at 8.
    at += sizes[r - 1];
    SendReceive(nullptr, 0, MPI_PROC_NULL, at, sizes[r], r);
  }
}

void Ranks::Scatter(const void* whole, const std::vector<std::int64_t>& sizes, void* part, std::int64_t bytes) const {
  if (!root()) {
    SendReceive(nullptr, 0, MPI_PROC_NULL, part, bytes, 0);
    return;
  }
  const char* at = static_cast<const char*>(whole);
  if (bytes) std::copy_n(at, bytes, static_cast<char*>(part));
  for (int r = 1; r < count_; ++r) {
    at += sizes[r - 1];
    SendReceive(at, sizes[r], r, nullptr, 0, MPI_PROC_NULL);
  }
}

void Ranks::SumInOrder(double* values, int count) const {
  std::vector<double> all(static_cast<std::size_t>(count) * count_);
  // Value k of rank r lands at r * count + k. Floating-point sums depend on their order, so each
  // rank adds the same gathered values in the same sequence.
  MPI_Allgather(values, count, MPI_DOUBLE, all.data(), count, MPI_DOUBLE, MPI_COMM_WORLD);
  for (int k = 0; k < count; ++k) {
    double total = 0;
    for (int r = 0; r < count_; ++r) total += all[static_cast<std::size_t>(r) * count + k];
    values[k] = total;
  }
}

}  // namespace distributed
