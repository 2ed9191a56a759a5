// A solver run as its command line gives it, "mask oldData iteration
// newData": what the driver-and-kernel solvers and the all-in-one solvers of
// each dimension read and check alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace vorn {

// 2D: the mask and the old field, read whole.
struct Run2D {
  imgio::Image mask;
  imgio::Image field;  // overwritten with the new samples, then stored
  unsigned C;          // largest sample of the field, 2^BPS - 1
  std::uint64_t sweeps;
  std::string output;

  // The current of a fully conducting image under the linear potential:
  // Nx + 1 unit links in series, Ny rows in parallel.
  long double reference() const { return static_cast<long double>(mask.height) / (mask.width + 1); }
};

// Checks the argument count, reads the mask and then the old field, checks
// that their sizes agree ("pixel number not match.") and only then reads
// the sweep count ("bad relaxation iteration count.").
Run2D ReadRun2D(int argc, char** argv);

// 3D: the two stacks, listed; their slices are read one at a time.
struct Run3D {
  std::vector<std::string> mask;  // slice paths of the mask stack
  std::vector<std::string> data;  // slice paths of the old field stack
  int Nx, Ny, Nz;
  int BPS;                        // of the old field stack, and of the output
  unsigned C;                     // 2^BPS - 1
  std::uint64_t sweeps;

  // Slice z of a stack; a slice of another size than Nx x Ny ends with
  // "pixel number not match.".
  imgio::Image readSlice(const std::string& path) const;
  // Where the new slice z goes: the output directory and the old slice's name.
  std::string outputPath(int z) const;
  // The current of a fully conducting block: Nx + 1 unit links in series,
  // Ny * Nz in parallel.
  long double reference() const { return static_cast<long double>(static_cast<double>(Nz) * Ny) / (Nx + 1); }

  std::string dataDirectory;
  std::string outputDirectory;
};

// Checks the argument count, lists both stacks, checks that their sizes and
// slice counts agree and only then reads the sweep count.
Run3D ListRun3D(int argc, char** argv);

}  // namespace vorn
