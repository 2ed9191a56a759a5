// Driver of the 2D solvers: reads the mask and the old field, runs the
// kernel, stores the new field and prints the result line.
#include "vorn_2d.h"

#include "error.h"
#include "field_tally.h"
#include "run.h"
#include "sif.h"

namespace {

// The run; its field is overwritten in place with the new samples.
vorn::Run2D run;
vorn::FieldTally tally;

int Main(int argc, char** argv) {
  run = vorn::ReadRun2D(argc, argv);
  VORN_2D(run.mask.width, run.mask.height, static_cast<std::uint32_t>(run.sweeps));
  imgio::StoreImageFile(run.output, run.field);
  tally.print(run.reference());
  return 0;
}

}  // namespace

void Get_2D(int x, int y, int* inside, double* value) {
  if (y < 0 || y >= run.mask.height) {
    *inside = 0;
    *value = 0.0;
  } else if (x < 0 || x >= run.mask.width) {
    *inside = 1;
    *value = x < 0 ? 0.0 : 1.0;
  } else {
    *inside = run.mask.row(y)[x];
    *value = *inside ? vorn::FieldValue(run.field.row(y)[x], run.C) : 0.0;
  }
}

void Put_2D(int x, int y, int inside, double value) {
  if (y < 0 || y >= run.mask.height || x < 0 || x >= run.mask.width) return;
  std::uint16_t& sample = run.field.row(y)[x];
  if (!inside) {
    sample = 0;
    return;
  }
  tally.store(sample, vorn::FieldSample(value, run.C));
  // Unit links: the current from column 0 into electrode 0, and from
  // electrode 1 into the last column, from the unclamped potential.
  if (x == 0)
    vorn::FieldTally::add(tally.current0, value);
  else if (x == run.mask.width - 1)
    vorn::FieldTally::add(tally.current1, 1.0L - value);
}

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
