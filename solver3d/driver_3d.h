// Driver of the 3D driver-and-kernel solvers: lists the mask and old field
// stacks, streams their slices into the kernel's grid and back, stores the
// new slices under the old slices' names and prints the result line.  At
// most one mask slice and one old slice are held at a time; the grid is the
// only full 3D data.
#pragma once

#include <cstdint>

#include "error.h"
#include "field_tally.h"
#include "grid.h"
#include "run.h"
#include "sif.h"

namespace vorn {

template <class Real>
using Grid3D = Grid<Real, 3>;

// The run's stacks as a grid reads and writes them, a slice per plane.
class SliceStream {
 public:
  explicit SliceStream(const Run3D& run) : run_(run) {}

  void beginReading(int z) {
    mask_ = run_.readSlice(run_.mask[z]);
    slice_ = run_.readSlice(run_.data[z]);
  }
  bool conducting(int x, int y) const { return mask_.row(y)[x] != 0; }
  double value(int x, int y) const { return FieldValue(slice_.row(y)[x], run_.C); }
  void endReading(int) {
    mask_ = imgio::Image();
    slice_ = imgio::Image();
  }

  // The old slice is read again and overwritten with the new samples.
  void beginWriting(int z) { slice_ = run_.readSlice(run_.data[z]); }
  void put(int x, int y, bool relaxed, double value) {
    tally.put(slice_.row(y)[x], x, run_.Nx, relaxed, value, run_.C);
  }
  // The old slice was read before this is written, so the output directory
  // may be the old one; the writer replaces each slice whole.
  void endWriting(int z) {
    imgio::StoreImageFile(run_.outputPath(z), run_.Nx, run_.Ny, run_.BPS, slice_.rows());
    slice_ = imgio::Image();
  }

  FieldTally tally;

 private:
  const Run3D& run_;
  imgio::Image mask_;
  imgio::Image slice_;
};

// A solver program's body: `Relax` is the kernel's sweep.
template <class Real, void (*Relax)(Grid3D<Real>&, std::uint64_t)>
int Solve3D(int argc, char** argv) {
  Run3D run = ListRun3D(argc, argv);
  Grid3D<Real> grid(run.Nx, run.Ny, run.Nz);
  SliceStream stream(run);
  grid.load(stream);
  Relax(grid, run.sweeps);
  grid.store(stream);
  stream.tally.print(run.reference());
  return 0;
}

}  // namespace vorn
