// What a solve needs from the other processes when the sample is split
// among them in slabs of whole planes, one slab per process in order along
// z.  The solver never calls MPI itself: a distributed program hands it an
// implementation of this, and a single-machine solve has none.
#pragma once

#include <cstdint>
#include <vector>

namespace multigrid {

class Peers {
 public:
  virtual ~Peers() = default;

  virtual int rank() const = 0;
  virtual int count() const = 0;
  // The fine planes of every slab: rank r holds [bounds[r], bounds[r + 1]);
  // the inner bounds are even, so the first coarse level splits as well.
  virtual const std::vector<int>& bounds() const = 0;

  // Sends `first` (this slab's first plane) to the rank before and `last`
  // to the rank after, and receives theirs into `below` and `above`; a slab
  // at an end of the stack leaves that side untouched, unless the stack's
  // ends are periodic: then the first slab and the last are neighbours.
  virtual void exchangeFaces(const void* first, const void* last, void* below, void* above,
                             std::int64_t bytes) const = 0;
  // values[k] summed over the ranks, in rank order, so that every rank
  // holds the same bits.
  virtual void sum(double* values, int count) const = 0;
  // Rank 0 receives each rank's `bytes` of `part` into `whole`, back to back
  // in rank order (sizes[r] from rank r); scatter is the inverse.
  virtual void gather(const void* part, std::int64_t bytes, void* whole, const std::vector<std::int64_t>& sizes) const = 0;
  virtual void scatter(const void* whole, const std::vector<std::int64_t>& sizes, void* part,
                       std::int64_t bytes) const = 0;

  bool root() const { return rank() == 0; }
  int planes() const { return bounds().back(); }
};

}  // namespace multigrid
