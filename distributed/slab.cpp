/*
 * Shares an image stack among ranks and reads each rank's part. ListSlab has rank 0 list the
 * slices and broadcasts the listing as one string, written by Pack and taken apart by Unpack.
 * ReadSlab then cuts the stack with SplitPlanes, which needs nothing but the two counts, so every
 * rank reaches the same bounds without a message. GatherCensus comes after the reading and adds up
 * what the ranks saw. The calls that exchange data must be made by every rank in the same order.
 */
#include "slab.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace distributed {
namespace {

// Bounds at multiples of `alignment` nearest an even split.
std::vector<int> AlignedBounds(int planes, int ranks, int alignment) {
  // The loop stops short of the last entry, which keeps `planes` even when that is no multiple of
  // `alignment`.
  std::vector<int> bounds(ranks + 1, planes);
  for (int r = 0; r < ranks; ++r) {
    // The conversion comes before the product, so r / ranks is not cut to an integer and large
    // stacks cannot overflow an int.
    double even = static_cast<double>(planes) * r / ranks / alignment;
    bounds[r] = static_cast<int>(even + 0.5) * alignment;
  }
  return bounds;
}

// A listing as rank 0 hands it to the others: numbers, the recorded voxel's
// texts and paths, each ending in a NUL byte (none can hold one).
std::string Pack(const study::MaskListing& listing) {
  std::string packed;
  // Unpack finds these by position, fields 0 to 7, so a number added or moved here must change
  // there too.
  for (long long number : {static_cast<long long>(listing.stack), static_cast<long long>(listing.directory),
                           static_cast<long long>(listing.width), static_cast<long long>(listing.height),
                           static_cast<long long>(listing.first.width), static_cast<long long>(listing.first.height),
                           static_cast<long long>(listing.first.bps), static_cast<long long>(listing.first.format)})
    packed += std::to_string(number) + '\0';
  for (double size : listing.voxel.size) {
    char text[32];
    // 17 significant digits bring a double back exactly, so every rank computes with the same
    // voxel size.
    std::snprintf(text, sizeof text, "%.17g", size);
    packed += std::string(text) + '\0';
  }
  packed += listing.voxel.unit + '\0' + listing.voxel.source + '\0';
  for (const study::SliceSource& slice : listing.slices)
    packed += slice.path + '\0' + std::to_string(slice.page) + '\0';
  return packed;
}

study::MaskListing Unpack(const std::string& packed) {
  std::vector<std::string> fields;
  // An empty text still ends in its NUL and gives an empty field, so the fixed positions below
  // hold.
  for (std::size_t at = 0; at < packed.size();) {
    std::size_t end = packed.find('\0', at);
    fields.push_back(packed.substr(at, end - at));
    at = end + 1;
  }
  study::MaskListing listing;
  listing.stack = fields[0] == "1";
  listing.directory = fields[1] == "1";
  listing.width = std::stoi(fields[2]);
  listing.height = std::stoi(fields[3]);
  listing.first.width = std::stoi(fields[4]);
  listing.first.height = std::stoi(fields[5]);
  listing.first.bps = std::stoi(fields[6]);
  listing.first.format = static_cast<imgio::SampleFormat>(std::stoi(fields[7]));
  for (int k = 0; k < 3; ++k) listing.voxel.size[k] = std::strtod(fields[8 + k].c_str(), nullptr);
  listing.voxel.unit = fields[11];
  listing.voxel.source = fields[12];
  // The first 13 fields are the 8 numbers, 3 sizes and 2 texts; from there on path and page
  // alternate.
  for (std::size_t k = 13; k + 1 < fields.size(); k += 2) listing.slices.push_back({fields[k], std::stoul(fields[k + 1])});
  return listing;
}

}  // namespace

// Tries alignments 32, 16, 8 and 4 and takes the first that leaves no slab empty or above
// `loosest`. For 40 planes on 2 ranks the share is 20 and the limit 22: 32 gives slabs of 32 and
// 8, 16 gives 16 and 24, 8 gives 24 and 16, and 4 gives 20 and 20, which is returned.
std::vector<int> SplitPlanes(int planes, int ranks) {
  const int share = (planes + ranks - 1) / ranks;
  const int loosest = share + std::max(1, share / 8);
  for (int alignment = kLargestAlignment; alignment > 2; alignment /= 2) {
    std::vector<int> bounds = AlignedBounds(planes, ranks, alignment);
    bool balanced = true;
    for (int r = 0; r < ranks; ++r) balanced = balanced && bounds[r] < bounds[r + 1] && bounds[r + 1] - bounds[r] <= loosest;
    if (balanced) return bounds;
  }
  // Not checked for balance: with two planes or more per rank, each bound still lies above the one
  // before. 5 planes on 2 ranks give 0, 2, 5.
  return AlignedBounds(planes, ranks, 2);
}

study::MaskListing ListSlab(const Ranks& ranks, const std::string& path, const std::string& slices) {
  std::string packed;
  ranks.Together([&] {
    if (!ranks.root()) return;
    study::MaskListing listing = study::ListMask(path, slices);
    const int count = static_cast<int>(listing.slices.size());
    // 7 slices on 4 ranks are refused, since 7 < 8; a single rank skips the test.
    if (ranks.count() > 1 && count < 2 * ranks.count())
      imgio::Error("vorn_mpi: " + std::to_string(count) + (count == 1 ? " slice" : " slices") + " cannot be shared by " +
                   std::to_string(ranks.count()) + " ranks (at least two slices each)");
    packed = Pack(listing);
  });
  return Unpack(ranks.Broadcast(packed));
}

Slab ReadSlab(const Ranks& ranks, study::MaskListing listing, const study::PhaseSelection& phases,
              const std::function<void(int k, int count)>& read) {
  Slab slab;
  slab.listing = std::move(listing);
  slab.planes = static_cast<int>(slab.listing.slices.size());
  slab.bounds = SplitPlanes(slab.planes, ranks.count());

  ranks.Together([&] {
    const int begin = slab.begin(ranks.rank()), end = slab.end(ranks.rank());
    slab.mask = multigrid::Volume::Zeros(slab.listing.width, slab.listing.height, end - begin);
    study::MaskReader reader(phases);
    for (int z = begin; z < end; ++z) {
      // `z` counts through the whole stack, while the mask starts at this rank's first slice,
      // hence z - begin.
      reader.read(slab.listing.slices[z], slab.mask.line(0, z - begin), slab.mask.nx, slab.mask.ny);
      read(z - begin + 1, end - begin);
    }
    slab.census = reader.census();
  });
  return slab;
}

study::ValueCensus GatherCensus(const Ranks& ranks, const study::ValueCensus& census) {
  const std::vector<double> values = census.values();
  const auto* bytes = reinterpret_cast<const char*>(values.data());
  const std::vector<char> all = ranks.Gather(std::vector<char>(bytes, bytes + values.size() * sizeof(double)));
  std::vector<double> gathered(all.size() / sizeof(double));
  // With nothing received both data() pointers may be null, which memcpy does not allow even for
  // zero bytes.
  if (!all.empty()) std::memcpy(gathered.data(), all.data(), all.size());
  study::ValueCensus total = census;
  total.add(gathered);
  return total;
}

}  // namespace distributed
