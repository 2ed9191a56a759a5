// A file written whole or not at all.
//
// The bytes go to a temporary file beside the target, which is renamed over
// the target only by commit(); a failure at any point, or destruction before
// commit(), removes the temporary file and leaves the target as it was.  A
// target that exists and is not a regular file (/dev/null, a terminal) is
// written in place, since it cannot be replaced.  The target's directory is
// opened once and everything else is named relative to it, so a path may be
// longer than the system takes in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace imgio {

// Whether `name` is one OutputFile gives its temporary files: ".tmp-" and six
// letters or digits.  Only a writer killed mid-write leaves one behind.
bool IsTemporaryName(std::string_view name);

class OutputFile {
 public:
  // Every failure throws Failure("<path> : file not stored."), and so does a
  // file growing beyond `sizeLimit` bytes, as soon as its bytes go out.
  explicit OutputFile(const std::string& path, std::uint64_t sizeLimit = UINT64_MAX);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void put(std::uint8_t byte) {
    if (used_ == kCapacity) flush();
    buffer_[used_++] = byte;
  }
  void write(const void* data, std::size_t size);
  // Bytes written so far.
  std::uint64_t offset() const { return flushed_ + used_; }
  // Overwrites bytes at `offset`, which must lie before offset().
  void patch(std::uint64_t offset, const void* data, std::size_t size);
  // Completes the file and puts it in place of the target.
  void commit();

  [[noreturn]] void fail() const;

 private:
  void flush();

  static constexpr std::size_t kCapacity = 1 << 16;
  std::string path_;
  std::string name_;  // the target's name in its directory
  std::string temp_;  // the temporary file's name there; empty when writing in place
  int directory_ = -1;
  int fd_ = -1;
  std::uint64_t sizeLimit_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;
};

}  // namespace imgio
