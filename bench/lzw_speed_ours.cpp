// The suite's side of bench/lzw_speed.py, built by it against the image
// library's sources.
//
//   lzw_speed_ours decode FILE REPS      the whole read: ReadImage
//   lzw_speed_ours encode FILE OUT REPS  FILE's image stored: StoreImageFile
//
// Prints the CPU seconds of each repetition, one a line.  A decode counts the
// file opened and parsed and every sample unpacked into the image's 16-bit
// samples, so it does a little more than libtiff's strip reads; an encode
// counts the file written in full (directory, rename), the image being read
// before the timing starts.  Neither counts the first touch of the image's
// memory (see Main), as libtiff's side does not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <malloc.h>

#include "error.h"
#include "rif.h"
#include "sif.h"

namespace {

// CPU seconds of this process: on a shared machine, wall time mostly
// measures the neighbours.
double Now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int Main(int argc, char** argv) {
  // Large blocks from the heap rather than fresh mappings, so that a
  // repetition reuses the last one's image instead of faulting in 32 MiB of
  // new pages, as libtiff's side reuses its buffer.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) {
    for (int r = std::atoi(argv[3]); r > 0; --r) {
      double start = Now();
      imgio::Image image = imgio::ReadImage(argv[2]);
      std::printf("%.6f\n", Now() - start);
    }
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "encode") == 0) {
    imgio::Image image = imgio::ReadImage(argv[2]);
    for (int r = std::atoi(argv[4]); r > 0; --r) {
      double start = Now();
      imgio::StoreImageFile(argv[3], image);
      std::printf("%.6f\n", Now() - start);
    }
    return 0;
  }
  imgio::Error("usage : lzw_speed_ours decode FILE REPS | encode FILE OUT REPS");
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
