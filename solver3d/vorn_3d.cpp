// Driver of the 3D solvers: lists the mask and old field stacks, streams
// their slices into the kernel and back, stores the new slices under the old
// slices' names and prints the result line.  At most one mask slice and one
// old slice are held at a time; the kernel's grid is the only full 3D data.
#include "vorn_3d.h"

#include <climits>
#include <string>
#include <vector>

#include "csi.h"
#include "error.h"
#include "field_tally.h"
#include "rif.h"
#include "sif.h"

namespace {

std::vector<std::string> mask;  // slice paths of the mask stack
std::vector<std::string> data;  // slice paths of the old field stack
std::string dataDir;            // the old field's directory argument
std::string dir;                // the output directory
int Nx, Ny, Nz;
int BPS;                        // of the old field, and of the output
unsigned C;                     // largest sample, 2^BPS - 1
imgio::Image M;                 // the mask slice in use
imgio::Image D;                 // the old slice in use; overwritten with the new samples
vorn::FieldTally tally;

imgio::Image ReadSlice(const std::string& path) {
  imgio::Image slice = imgio::ReadImage(path);
  if (slice.width != Nx || slice.height != Ny) imgio::Error("pixel number not match.");
  return slice;
}

int Main(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : vorn_3d mask oldData iteration newData");
  mask = imgio::CheckSliceImages(argv[1], "-", &Nx, &Ny, &Nz, nullptr);
  int nx, ny, nz;
  data = imgio::CheckSliceImages(argv[2], "-", &nx, &ny, &nz, &BPS);
  if (nx != Nx || ny != Ny || nz != Nz) imgio::Error("pixel number not match.");
  auto sweeps = vorn::ParseSweepCount(argv[3], ULONG_MAX);
  if (!sweeps) imgio::Error("bad relaxation iteration count.");
  C = (1u << BPS) - 1;
  dataDir = argv[2];
  dir = argv[4];
  VORN_3D(Nx, Ny, Nz, *sweeps);
  // The current of a fully conducting block under the linear potential:
  // Nx + 1 unit links in series, Ny * Nz in parallel.
  tally.print(static_cast<long double>(static_cast<double>(Nz) * Ny) / (Nx + 1));
  return 0;
}

}  // namespace

void Get_3D(int x, int y, int z, int* inside, double* value) {
  if (z < 0 || z >= Nz || y < 0 || y >= Ny) {
    *inside = 0;
    *value = 0.0;
    return;
  }
  if (x < 0 || x >= Nx) {
    *inside = 1;
    *value = x < 0 ? 0.0 : 1.0;
    return;
  }
  if (x == 0 && y == 0) {
    M = ReadSlice(mask[z]);
    D = ReadSlice(data[z]);
  }
  *inside = M.row(y)[x];
  *value = *inside ? vorn::FieldValue(D.row(y)[x], C) : 0.0;
  if (x == Nx - 1 && y == Ny - 1) {
    M = imgio::Image();
    D = imgio::Image();
  }
}

void Put_3D(int x, int y, int z, int inside, double value) {
  if (z < 0 || z >= Nz || y < 0 || y >= Ny || x < 0 || x >= Nx) return;
  if (x == 0 && y == 0) D = ReadSlice(data[z]);
  std::uint16_t& sample = D.row(y)[x];
  if (inside) {
    tally.store(sample, vorn::FieldSample(value, C));
    // Unit links: the current from column 0 into electrode 0, and from
    // electrode 1 into the last column, from the unclamped potential.
    if (x == 0)
      vorn::FieldTally::add(tally.current0, value);
    else if (x == Nx - 1)
      vorn::FieldTally::add(tally.current1, 1.0L - value);
  } else {
    sample = 0;
  }
  if (x == Nx - 1 && y == Ny - 1) {
    // The old slice was read before this is written, so the output directory
    // may be the old one; the writer replaces each slice whole.
    imgio::StoreImageFile(dir + "/" + imgio::SliceFileName(data[z], dataDir), Nx, Ny, BPS, D.rows());
    D = imgio::Image();
  }
}

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
