// vorn_3d_classic: the older all-in-one 3D solver.
//
// Same command line, messages and result line as the driver-and-kernel
// solvers, but double precision, over-relaxation factor 1.5, and dead ends
// pruned before the sweeps and restored after them.  The mask of the whole
// stack is held (one byte per cell), not streamed.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "all_in_one.h"
#include "buffer.h"
#include "csi.h"
#include "error.h"
#include "field_tally.h"
#include "rif.h"
#include "sif.h"

namespace {

// Counts of the stack's cells, and potentials with a halo: cells outside the
// stack in y or z are 0, column -1 holds electrode 0 and column nx
// electrode 1.
struct Grid {
  const int nx, ny, nz;

  Grid(int nx, int ny, int nz)
      : nx(nx), ny(ny), nz(nz), row_(static_cast<std::size_t>(nx) + 2), plane_(row_ * (static_cast<std::size_t>(ny) + 2)) {
    counts_ = imgio::Buffer<std::int8_t>::Allocate(static_cast<std::uint64_t>(nx) * ny * nz);
    if (counts_) values_ = imgio::Buffer<double>::Allocate(static_cast<std::uint64_t>(plane_) * (nz + 2ull));
    if (!counts_ || !values_) imgio::Error("memory allocation error.");
  }
  std::int8_t& count(int z, int y, int x) {
    return counts_[(static_cast<std::size_t>(z) * ny + y) * static_cast<std::size_t>(nx) + x];
  }
  double& value(int z, int y, int x) { return values_[(z + 1) * plane_ + (y + 1) * row_ + x + 1]; }

 private:
  const std::size_t row_, plane_;
  imgio::Buffer<std::int8_t> counts_;
  imgio::Buffer<double> values_;
};

int Nx, Ny, Nz;

imgio::Image ReadSlice(const std::string& path) {
  imgio::Image slice = imgio::ReadImage(path);
  if (slice.width != Nx || slice.height != Ny) imgio::Error("pixel number not match.");
  return slice;
}

// Counts from the mask, one slice at a time, then potentials from the old
// field where a cell conducts and has a neighbour.
void Build(Grid& g, const std::vector<std::string>& mask, const std::vector<std::string>& data, unsigned C) {
  for (int z = 0; z < Nz; ++z) {
    imgio::Image slice = ReadSlice(mask[z]);
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) g.count(z, y, x) = slice.row(y)[x] != 0;
  }
  // In place: a cell not yet visited still holds its 0 or 1, and a visited
  // pore neighbour of a pore cell holds a count of at least 1.
  vorn::CountNeighbours(g, [&](int z, int y, int x) { return g.count(z, y, x) != 0; });
  for (int z = -1; z <= Nz; ++z)
    for (int y = -1; y <= Ny; ++y)
      for (int x = -1; x <= Nx; ++x) g.value(z, y, x) = 0.0;
  for (int z = 0; z < Nz; ++z) {
    imgio::Image slice = ReadSlice(data[z]);
    for (int y = 0; y < Ny; ++y) {
      g.value(z, y, Nx) = 1.0;
      for (int x = 0; x < Nx; ++x)
        if (g.count(z, y, x) > 0) g.value(z, y, x) = vorn::FieldValue(slice.row(y)[x], C);
    }
  }
}

// Lexicographic sweeps of new = -0.5 old + (s 1.5) IC[c], s the sum of the
// six face neighbours in the order y - 1, z - 1, x - 1, x + 1, y + 1, z + 1,
// evaluated with a 64-bit significand in this order.
void Relax(Grid& g, std::uint64_t sweeps) {
  static const double IC[7] = {0, 1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6};
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep)
    for (int z = 0; z < Nz; ++z)
      for (int y = 0; y < Ny; ++y)
        for (int x = 0; x < Nx; ++x) {
          int c = g.count(z, y, x);
          if (c <= 0) continue;
          long double s = static_cast<long double>(g.value(z, y - 1, x)) + g.value(z - 1, y, x) + g.value(z, y, x - 1) +
                          g.value(z, y, x + 1) + g.value(z, y + 1, x) + g.value(z + 1, y, x);
          g.value(z, y, x) = static_cast<double>(-0.5L * g.value(z, y, x) + (s * 1.5L) * IC[c]);
        }
}

int Main(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : vorn_3d mask oldData iteration newData");
  auto mask = imgio::CheckSliceImages(argv[1], "-", &Nx, &Ny, &Nz, nullptr);
  int nx, ny, nz, bps;
  auto data = imgio::CheckSliceImages(argv[2], "-", &nx, &ny, &nz, &bps);
  if (nx != Nx || ny != Ny || nz != Nz) imgio::Error("pixel number not match.");
  auto sweeps = vorn::ParseSweepCount(argv[3], ULONG_MAX);
  if (!sweeps) imgio::Error("bad relaxation iteration count.");
  const unsigned C = (1u << bps) - 1;

  Grid grid(Nx, Ny, Nz);
  Build(grid, mask, data, C);
  std::uint64_t removed = vorn::PruneDeadEnds(grid);
  Relax(grid, *sweeps);
  vorn::RestoreDeadEnds(grid, removed);

  vorn::FieldTally tally;
  for (int z = 0; z < Nz; ++z) {
    imgio::Image slice = ReadSlice(data[z]);
    for (int y = 0; y < Ny; ++y) vorn::CollectRow(grid, z, y, slice.row(y), C, tally);
    imgio::StoreImageFile(std::string(argv[4]) + "/" + imgio::SliceFileName(data[z], argv[2]), Nx, Ny, bps,
                          slice.rows());
  }
  tally.print(static_cast<long double>(static_cast<double>(Nz) * Ny) / (Nx + 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
