#include "run.h"

#include <climits>

#include "csi.h"
#include "error.h"
#include "field_tally.h"
#include "rif.h"

namespace vorn {
namespace {

// The kernels count sweeps in 32 bits in 2D and in an unsigned long in 3D.
std::uint64_t ReadSweeps(const char* text, std::uint64_t largest) {
  auto sweeps = ParseSweepCount(text, largest);
  if (!sweeps) imgio::Error("bad relaxation iteration count.");
  return *sweeps;
}

}  // namespace

Run2D ReadRun2D(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : vorn_2d mask oldData iteration newData");
  Run2D run;
  run.mask = imgio::ReadImage(argv[1]);
  run.field = imgio::ReadImage(argv[2]);
  if (run.field.width != run.mask.width || run.field.height != run.mask.height)
    imgio::Error("pixel number not match.");
  run.sweeps = ReadSweeps(argv[3], UINT32_MAX);
  run.C = (1u << run.field.bps) - 1;
  run.output = argv[4];
  return run;
}

Run3D ListRun3D(int argc, char** argv) {
  if (argc != 5) imgio::Error("usage : vorn_3d mask oldData iteration newData");
  Run3D run;
  run.mask = imgio::CheckSliceImages(argv[1], "-", &run.Nx, &run.Ny, &run.Nz, nullptr);
  int nx, ny, nz;
  run.data = imgio::CheckSliceImages(argv[2], "-", &nx, &ny, &nz, &run.BPS);
  if (nx != run.Nx || ny != run.Ny || nz != run.Nz) imgio::Error("pixel number not match.");
  run.sweeps = ReadSweeps(argv[3], ULONG_MAX);
  run.C = (1u << run.BPS) - 1;
  run.dataDirectory = argv[2];
  run.outputDirectory = imgio::OutputStackDirectory(argv[4]);
  // Every slice is read whole before any is stored; then each old slice is
  // read again just before its new slice is stored.
  imgio::SliceSchedule schedule;
  for (int z = 0; z < run.Nz; ++z) {
    schedule.read(run.data[z]);
    schedule.write(run.outputPath(z));
  }
  schedule.check();
  return run;
}

imgio::Image Run3D::readSlice(const std::string& path) const {
  imgio::Image slice = imgio::ReadImage(path);
  if (slice.width != Nx || slice.height != Ny) imgio::Error("pixel number not match.");
  return slice;
}

std::string Run3D::outputPath(int z) const {
  return outputDirectory + "/" + imgio::SliceFileName(data[z], dataDirectory);
}

}  // namespace vorn
