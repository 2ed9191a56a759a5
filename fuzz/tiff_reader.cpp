// The TIFF reader on arbitrary bytes: the header alone, then the whole image.
// Any Failure is a refusal, which is fine; what must never happen is a crash,
// a sanitizer report, or an image whose samples do not match its header.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "error.h"
#include "rif.h"

namespace {

// Images above this many samples are checked by their header only: a few
// bytes may claim gigabytes, and decoding them is a matter for memory limits,
// not for this target.
constexpr std::uint64_t kLargestDecoded = 1 << 24;

// The input as a file the reader can open by name, held in memory.
const std::string& InputPath(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("tiff", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = InputPath(data, size);
  try {
    int width, height, bps;
    imgio::ReadImageFile(path, &width, &height, &bps, nullptr);
    if (width < 1 || height < 1 || bps < 1 || bps > 16) std::abort();
    if (static_cast<std::uint64_t>(width) * height > kLargestDecoded) return 0;
    imgio::Image image = imgio::ReadImage(path);
    if (image.width != width || image.height != height || image.bps != bps) std::abort();
    if (image.samples.size() != static_cast<std::size_t>(width) * height) std::abort();
    for (std::uint16_t sample : image.samples)
      if (sample >> bps != 0) std::abort();
  } catch (const imgio::Failure&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
