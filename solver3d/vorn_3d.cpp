// Driver of the 3D solvers: lists the mask and old field stacks, streams
// their slices into the kernel and back, stores the new slices under the old
// slices' names and prints the result line.  At most one mask slice and one
// old slice are held at a time; the kernel's grid is the only full 3D data.
#include "vorn_3d.h"

#include "error.h"
#include "field_tally.h"
#include "run.h"
#include "sif.h"

namespace {

vorn::Run3D run;
imgio::Image M;  // the mask slice in use
imgio::Image D;  // the old slice in use; overwritten with the new samples
vorn::FieldTally tally;

int Main(int argc, char** argv) {
  run = vorn::ListRun3D(argc, argv);
  VORN_3D(run.Nx, run.Ny, run.Nz, run.sweeps);
  tally.print(run.reference());
  return 0;
}

}  // namespace

void Get_3D(int x, int y, int z, int* inside, double* value) {
  if (z < 0 || z >= run.Nz || y < 0 || y >= run.Ny) {
    *inside = 0;
    *value = 0.0;
    return;
  }
  if (x < 0 || x >= run.Nx) {
    *inside = 1;
    *value = x < 0 ? 0.0 : 1.0;
    return;
  }
  if (x == 0 && y == 0) {
    M = run.readSlice(run.mask[z]);
    D = run.readSlice(run.data[z]);
  }
  *inside = M.row(y)[x];
  *value = *inside ? vorn::FieldValue(D.row(y)[x], run.C) : 0.0;
  if (x == run.Nx - 1 && y == run.Ny - 1) {
    M = imgio::Image();
    D = imgio::Image();
  }
}

void Put_3D(int x, int y, int z, int inside, double value) {
  if (z < 0 || z >= run.Nz || y < 0 || y >= run.Ny || x < 0 || x >= run.Nx) return;
  if (x == 0 && y == 0) D = run.readSlice(run.data[z]);
  std::uint16_t& sample = D.row(y)[x];
  if (inside) {
    tally.store(sample, vorn::FieldSample(value, run.C));
    // Unit links: the current from column 0 into electrode 0, and from
    // electrode 1 into the last column, from the unclamped potential.
    if (x == 0)
      vorn::FieldTally::add(tally.current0, value);
    else if (x == run.Nx - 1)
      vorn::FieldTally::add(tally.current1, 1.0L - value);
  } else {
    sample = 0;
  }
  if (x == run.Nx - 1 && y == run.Ny - 1) {
    // The old slice was read before this is written, so the output directory
    // may be the old one; the writer replaces each slice whole.
    imgio::StoreImageFile(run.outputPath(z), run.Nx, run.Ny, run.BPS, D.rows());
    D = imgio::Image();
  }
}

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
