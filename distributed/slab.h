// A stack split among the ranks in slabs of whole slices, consecutive, one
// slab per rank in rank order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "peers.h"
#include "masks.h"
#include "ranks.h"
#include "volume.h"

namespace distributed {

// The slabs of `planes` slices among `ranks`: rank r holds slices
// [bounds[r], bounds[r + 1]).  The inner bounds fall on multiples of a power
// of two, as large as keeps the slabs within an eighth of an even share (at
// most kLargestAlignment), so that the solver's coarse levels, made of
// 2 x 2 x 2 blocks, stay whole within each slab for that many levels.  Needs
// at least two slices per rank; one rank takes any stack.
std::vector<int> SplitPlanes(int planes, int ranks);
constexpr int kLargestAlignment = 32;


struct Slab {
  multigrid::Volume mask;      // this rank's slices, each cell's phase number; nz is the slab's
  int planes = 0;              // of the whole stack
  std::vector<int> bounds;     // every rank's slab, see SplitPlanes
  study::MaskListing listing;  // every slice of the sample, as rank 0 listed it
  study::ValueCensus census;   // the values of this rank's slices, when no phase was given

  int begin(int rank) const { return bounds[rank]; }
  int end(int rank) const { return bounds[rank + 1]; }
};

// The solver's view of the ranks holding the slabs of `bounds`.
class SlabPeers : public multigrid::Peers {
 public:
  // `ring`: the stack's ends periodic, the first slab and the last neighbours.
  SlabPeers(const Ranks& ranks, const std::vector<int>& bounds, bool ring = false)
      : ranks_(ranks), bounds_(bounds), ring_(ring) {}

  int rank() const override { return ranks_.rank(); }
  int count() const override { return ranks_.count(); }
  const std::vector<int>& bounds() const override { return bounds_; }
  void exchangeFaces(const void* first, const void* last, void* below, void* above,
                     std::int64_t bytes) const override {
    ranks_.ExchangeFaces(first, last, below, above, bytes, ring_);
  }
  void sum(double* values, int count) const override { ranks_.SumInOrder(values, count); }
  void gather(const void* part, std::int64_t bytes, void* whole,
              const std::vector<std::int64_t>& sizes) const override {
    ranks_.Gather(part, bytes, whole, sizes);
  }
  void scatter(const void* whole, const std::vector<std::int64_t>& sizes, void* part,
               std::int64_t bytes) const override {
    ranks_.Scatter(whole, sizes, part, bytes);
  }

 private:
  const Ranks& ranks_;
  std::vector<int> bounds_;
  bool ring_;
};

// Rank 0 lists the sample as vorn does (study::ListMask with `slices`) and
// hands the listing to every rank.  A failure (the image library's, a stack
// with fewer than two slices per rank) ends the run through Ranks::Together.
study::MaskListing ListSlab(const Ranks& ranks, const std::string& path, const std::string& slices);

// Each rank reads only its own slices of `listing`, each cell's phase as
// `phases` has it, calling read(k, count) after the k-th of its `count`.  A
// 2D mask is read by rank 0 and needs a run of one rank.  A failure on any
// rank (the image library's, memory) ends the run through Ranks::Together.
Slab ReadSlab(const Ranks& ranks, study::MaskListing listing, const study::PhaseSelection& phases,
              const std::function<void(int k, int count)>& read);

// Every rank's census added up at rank 0 (elsewhere: this rank's own).
study::ValueCensus GatherCensus(const Ranks& ranks, const study::ValueCensus& census);

}  // namespace distributed
