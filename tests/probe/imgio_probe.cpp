// Test bridge to the image library, for tests that compare it with other
// TIFF readers and writers.
//
//   imgio_probe read FILE               "W H BPS" line, then the samples as
//                                       little-endian 16-bit words
//   imgio_probe header FILE WHAT        header-only read; WHAT picks the
//                                       results asked for from w, h, b, d
//   imgio_probe write FILE W H BPS [D]  stores little-endian 16-bit samples
//                                       read from standard input
//   imgio_probe slices DIR OPTION       "W H N BPS" line, then the paths
//   imgio_probe page FILE K             image K of a multi-page file:
//                                       "W H BPS FORMAT PAGES" line, then the
//                                       sample values as little-endian doubles
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "csi.h"
#include "error.h"
#include "numbers.h"
#include "rif.h"
#include "sif.h"

namespace {

int Probe(int argc, char** argv) {
  using namespace imgio;
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "read" && argc == 3) {
    Image image = ReadImage(argv[2]);
    std::printf("%d %d %d\n", image.width, image.height, image.bps);
    std::fwrite(image.samples.data(), 2, image.samples.size(), stdout);
  } else if (verb == "header" && argc == 4) {
    std::string what = argv[3];
    int w = -1, h = -1, b = -1;
    std::optional<std::string> d;
    auto asked = [&](char c) { return what.find(c) != std::string::npos; };
    ReadImageFile(argv[2], asked('w') ? &w : nullptr, asked('h') ? &h : nullptr, asked('b') ? &b : nullptr,
                  nullptr, asked('d') ? &d : nullptr);
    std::printf("%d %d %d %s\n", w, h, b, d ? d->c_str() : "(none)");
  } else if (verb == "write" && (argc == 6 || argc == 7)) {
    int w = ParseInt(argv[3]), h = ParseInt(argv[4]);
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h);
    if (std::fread(samples.data(), 2, samples.size(), stdin) != samples.size()) Error("short input");
    std::vector<const std::uint16_t*> rows(h);
    for (int y = 0; y < h; ++y) rows[y] = samples.data() + static_cast<std::size_t>(y) * w;
    StoreImageFile(argv[2], w, h, ParseInt(argv[5]), rows, argc == 7 ? argv[6] : nullptr);
  } else if (verb == "slices" && argc == 4) {
    int w, h, n, b;
    auto paths = CheckSliceImages(argv[2], argv[3], &w, &h, &n, &b);
    std::printf("%d %d %d %d\n", w, h, n, b);
    for (const auto& path : paths) std::printf("%s\n", path.c_str());
  } else if (verb == "page" && argc == 4) {
    TiffFile file(argv[2]);
    std::size_t k = ParseInt(argv[3]);
    if (k >= file.pages()) Error("no such image");
    Page page = file.read(k);
    std::printf("%d %d %d %d %zu\n", page.shape.width, page.shape.height, page.shape.bps,
                static_cast<int>(page.shape.format), file.pages());
    for (std::size_t i = 0; i < page.size(); ++i) {
      double value = page.value(i);
      std::fwrite(&value, sizeof value, 1, stdout);
    }
  } else {
    Error("usage : imgio_probe read|header|write|slices|page ...");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Probe, argc, argv); }
