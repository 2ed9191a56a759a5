// Driver of the 2D solvers: reads the mask and the old field, runs the
// kernel, stores the new field and prints the result line.
#include "vorn_2d.h"

#include <cstdio>

#include "error.h"
#include "field_tally.h"
#include "rif.h"
#include "sif.h"

namespace {

int Nx, Ny;
imgio::Image M;  // the mask
imgio::Image D;  // the old field, overwritten in place with the new samples
unsigned C;      // largest sample of the field, 2^BPS - 1
vorn::FieldTally tally;

int Main(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : vorn_2d mask oldData iteration newData");
  M = imgio::ReadImage(argv[1]);
  D = imgio::ReadImage(argv[2]);
  if (D.width != M.width || D.height != M.height) imgio::Error("pixel number not match.");
  auto sweeps = vorn::ParseSweepCount(argv[3], UINT32_MAX);
  if (!sweeps) imgio::Error("bad relaxation iteration count.");
  Nx = M.width;
  Ny = M.height;
  C = (1u << D.bps) - 1;
  VORN_2D(Nx, Ny, static_cast<std::uint32_t>(*sweeps));
  imgio::StoreImageFile(argv[4], D);
  // The currents of a fully conducting image under the linear potential:
  // Nx + 1 unit links in series, Ny rows in parallel.
  tally.print(static_cast<long double>(Ny) / (Nx + 1));
  return 0;
}

}  // namespace

void Get_2D(int x, int y, int* inside, double* value) {
  if (y < 0 || y >= Ny) {
    *inside = 0;
    *value = 0.0;
  } else if (x < 0 || x >= Nx) {
    *inside = 1;
    *value = x < 0 ? 0.0 : 1.0;
  } else {
    *inside = M.row(y)[x];
    *value = *inside ? vorn::FieldValue(D.row(y)[x], C) : 0.0;
  }
}

void Put_2D(int x, int y, int inside, double value) {
  if (y < 0 || y >= Ny || x < 0 || x >= Nx) return;
  std::uint16_t& sample = D.row(y)[x];
  if (!inside) {
    sample = 0;
    return;
  }
  tally.store(sample, vorn::FieldSample(value, C));
  // Unit links: the current from column 0 into electrode 0, and from
  // electrode 1 into the last column, from the unclamped potential.
  if (x == 0)
    vorn::FieldTally::add(tally.current0, value);
  else if (x == Nx - 1)
    vorn::FieldTally::add(tally.current1, 1.0L - value);
}

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
