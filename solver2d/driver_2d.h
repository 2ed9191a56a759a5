// Driver of the 2D driver-and-kernel solvers: reads the mask and the old
// field, hands them to the kernel's grid, relaxes, takes the grid back into
// the old field's samples, stores the new field and prints the result line.
#pragma once

#include <cstdint>

#include "error.h"
#include "field_tally.h"
#include "grid.h"
#include "run.h"
#include "sif.h"

namespace vorn {

template <class Real>
using Grid2D = Grid<Real, 2>;

// The run's images as a grid reads and writes them: the whole image is one
// plane, already in memory, so the plane hooks have nothing to do.
class ImageField {
 public:
  explicit ImageField(Run2D& run) : run_(run) {}

  void beginReading(int) {}
  bool conducting(int x, int y) const { return run_.mask.row(y)[x] != 0; }
  double value(int x, int y) const { return FieldValue(run_.field.row(y)[x], run_.C); }
  void endReading(int) {}

  // The old field is overwritten in place: every cell was read before.
  void beginWriting(int) {}
  void put(int x, int y, bool relaxed, double value) {
    tally.put(run_.field.row(y)[x], x, run_.mask.width, relaxed, value, run_.C);
  }
  void endWriting(int) {}

  FieldTally tally;

 private:
  Run2D& run_;
};

// A solver program's body: `Relax` is the kernel's sweep.
template <class Real, void (*Relax)(Grid2D<Real>&, std::uint64_t)>
int Solve2D(int argc, char** argv) {
  Run2D run = ReadRun2D(argc, argv);
  Grid2D<Real> grid(run.mask.width, run.mask.height, 1);
  ImageField field(run);
  grid.load(field);
  Relax(grid, run.sweeps);
  grid.store(field);
  imgio::StoreImageFile(run.output, run.field);
  field.tally.print(run.reference());
  return 0;
}

}  // namespace vorn
