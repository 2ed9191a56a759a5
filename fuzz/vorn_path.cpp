// The whole way a file takes into vorn: the listing (one file of one or
// several images, or a directory of slices), every image form, the pore
// selection, the sample turned for each axis, the clusters, and on samples
// of a few hundred conducting cells the solve.  Refusals are fine; what must
// never happen is a crash, a sanitizer report, clusters other than an
// independent flood fill's, or a conductivity further from an independent
// solve than the accuracy vorn promises.
//
// The input: byte 0 picks the form (bit 0: a directory of slices, else one
// file), byte 1 the length L of a --pore list that follows (0: none), then
// the file's bytes, or for a directory a slice count C (1 to 8) and C slices,
// each a 2-byte little-endian length and its bytes (the last one takes the
// rest).
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "clusters.h"
#include "error.h"
#include "scratch.h"
#include "sample.h"
#include "solver.h"

namespace {

// Samples beyond this many cells are listed only: a few bytes may claim
// gigabytes, and reading them is a matter for memory limits.
constexpr std::int64_t kLargestSample = 1 << 20;
// Samples with at most this many conducting cells are solved and checked.
constexpr std::int64_t kLargestSolved = 400;

const std::string& Scratch() { return ScratchDirectory("vorn"); }

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// The sample the input describes, written into the scratch directory; its path.
std::string WriteSample(const std::uint8_t* data, std::size_t size, bool directory) {
  const std::string file = Scratch() + "/sample.tif", slices = Scratch() + "/slices";
  ::mkdir(slices.c_str(), 0700);
  for (int k = 0; k < 8; ++k) ::unlink((slices + "/" + std::to_string(k) + ".tif").c_str());
  if (!directory) {
    Write(file, data, size);
    return file;
  }
  const int count = size > 0 ? 1 + data[0] % 8 : 1;
  std::size_t at = size > 0 ? 1 : 0;
  for (int k = 0; k < count; ++k) {
    std::size_t length = size - at;
    if (k + 1 < count && size - at >= 2) {
      length = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
      at += 2;
    }
    Write(slices + "/" + std::to_string(k) + ".tif", data + at, length);
    at += length;
  }
  return slices;
}

// The independent census: a flood fill of the pore cells of `mask` (the
// sample turned for the axis), each cluster kept when it touches both
// x faces.  Fills `conducting` with 1 on its cells.
std::int64_t FloodFill(const multigrid::Volume& mask, std::vector<std::uint8_t>& conducting, std::int64_t& pore) {
  const std::int64_t cells = mask.count();
  std::vector<std::int32_t> cluster(cells, -1);
  std::vector<std::uint8_t> faces;
  std::vector<std::int64_t> stack;
  pore = 0;
  for (std::int64_t start = 0; start < cells; ++start) {
    if (!mask.cells[start] || cluster[start] >= 0) continue;
    const std::int32_t label = static_cast<std::int32_t>(faces.size());
    faces.push_back(0);
    cluster[start] = label;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::int64_t i = stack.back();
      stack.pop_back();
      ++pore;
      const int x = static_cast<int>(i % mask.nx), y = static_cast<int>(i / mask.nx % mask.ny),
                z = static_cast<int>(i / mask.nx / mask.ny);
      if (x == 0) faces[label] |= 1;
      if (x == mask.nx - 1) faces[label] |= 2;
      const std::array<std::array<int, 3>, 6> steps{{{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
      for (auto [dx, dy, dz] : steps) {
        const int a = x + dx, b = y + dy, c = z + dz;
        if (a < 0 || b < 0 || c < 0 || a >= mask.nx || b >= mask.ny || c >= mask.nz) continue;
        const std::int64_t j = mask.index(a, b, c);
        if (mask.cells[j] && cluster[j] < 0) {
          cluster[j] = label;
          stack.push_back(j);
        }
      }
    }
  }
  conducting.assign(cells, 0);
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < cells; ++i)
    if (cluster[i] >= 0 && faces[cluster[i]] == 3) conducting[i] = 1, ++count;
  return count;
}

// σ of the network on the `conducting` cells, by conjugate gradients in long
// double to far below the accuracy checked: the mean of the two electrode
// currents over those of a fully conducting sample.
double ReferenceSigma(const multigrid::Volume& shape, const std::vector<std::uint8_t>& conducting) {
  std::vector<std::int64_t> cells;
  std::vector<std::int64_t> number(conducting.size(), -1);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(conducting.size()); ++i)
    if (conducting[i]) number[i] = static_cast<std::int64_t>(cells.size()), cells.push_back(i);
  const std::size_t n = cells.size();
  std::vector<std::vector<std::int64_t>> neighbours(n);
  std::vector<long double> diagonal(n), b(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t i = cells[k];
    const int x = static_cast<int>(i % shape.nx), y = static_cast<int>(i / shape.nx % shape.ny),
              z = static_cast<int>(i / shape.nx / shape.ny);
    diagonal[k] = (x == 0) + (x == shape.nx - 1);
    b[k] = x == shape.nx - 1;
    const std::array<std::array<int, 3>, 6> steps{{{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
    for (auto [dx, dy, dz] : steps) {
      const int a = x + dx, c = y + dy, d = z + dz;
      if (a < 0 || c < 0 || d < 0 || a >= shape.nx || c >= shape.ny || d >= shape.nz) continue;
      const std::int64_t j = number[shape.index(a, c, d)];
      if (j >= 0) neighbours[k].push_back(j), diagonal[k] += 1;
    }
  }
  auto apply = [&](const std::vector<long double>& v, std::vector<long double>& out) {
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = diagonal[k] * v[k];
      for (std::int64_t j : neighbours[k]) out[k] -= v[j];
    }
  };
  std::vector<long double> x(n, 0), r = b, p = b, q(n);
  long double rr = 0, bb = 0;
  for (std::size_t k = 0; k < n; ++k) rr += r[k] * r[k];
  bb = rr;
  for (std::size_t iteration = 0; iteration < 20 * n && rr > 1e-36L * bb; ++iteration) {
    apply(p, q);
    long double pq = 0;
    for (std::size_t k = 0; k < n; ++k) pq += p[k] * q[k];
    const long double alpha = rr / pq;
    long double next = 0;
    for (std::size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      r[k] -= alpha * q[k];
      next += r[k] * r[k];
    }
    for (std::size_t k = 0; k < n; ++k) p[k] = r[k] + next / rr * p[k];
    rr = next;
  }
  long double currents = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int x0 = static_cast<int>(cells[k] % shape.nx);
    if (x0 == 0) currents += x[k];
    if (x0 == shape.nx - 1) currents += 1 - x[k];
  }
  const double reference = static_cast<double>(shape.ny) * shape.nz / (shape.nx + 1);
  return static_cast<double>(currents / 2) / reference;
}

void CheckAxis(const multigrid::Volume& mask, int axis) {
  multigrid::Volume roles = study::Turned(mask, axis);
  const multigrid::Volume turned = study::Turned(mask, axis);
  std::vector<std::uint8_t> conducting;
  std::int64_t pore = 0;
  const std::int64_t expected = FloodFill(turned, conducting, pore);
  const multigrid::ClusterCensus census = multigrid::SortClusters(roles);
  if (census.pore != pore || census.conducting != expected) std::abort();
  for (std::int64_t i = 0; i < roles.count(); ++i)
    if ((roles.cells[i] == multigrid::kConducting) != (conducting[i] == 1)) std::abort();
  if (expected == 0 || expected > kLargestSolved) return;
  multigrid::SolveOptions options;
  const multigrid::Solution solution = multigrid::Solve(roles, options);
  if (!solution.converged) std::abort();
  const double sigma = (solution.last.current0 + solution.last.current1) / 2;
  const double exact = ReferenceSigma(turned, conducting);
  // The promise is to first order in the residual: twice the accuracy
  // leaves room for the second-order rest, and nothing more.
  if (!(std::fabs(sigma - exact) <= 2 * options.accuracy * exact)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool directory = data[0] & 1;
  const std::size_t poreLength = std::min<std::size_t>(data[1], size - 2);
  const std::string poreText(reinterpret_cast<const char*>(data + 2), poreLength);
  const std::string path = WriteSample(data + 2 + poreLength, size - 2 - poreLength, directory);
  try {
    study::PhaseSelection phases;
    if (poreLength) phases.add({study::PoreSelection(poreText), 1});
    study::MaskListing listing = study::ListMask(path, "-");
    const std::int64_t cells = static_cast<std::int64_t>(listing.width) * listing.height * listing.slices.size();
    if (cells > kLargestSample) return 0;
    const study::Sample sample = study::ReadSample(std::move(listing), phases, [](int) {});
    if (sample.mask.count() != cells) std::abort();
    for (int axis = 0; axis < (sample.stack ? 3 : 2); ++axis) CheckAxis(sample.mask, axis);
  } catch (const imgio::Failure&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
