// A read-only file with its own buffer, for byte-at-a-time parsing without a
// system call per byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace imgio {

// open(2) with O_CLOEXEC, for a path of any length: one longer than the
// system takes in one call is opened directory by directory.  Returns the
// descriptor, or -1 with errno set.
int OpenPath(const std::string& path, int flags, mode_t mode = 0);

class InputFile {
 public:
  // Opens `path` for reading; check is_open().  A FIFO without a writer reads
  // as an empty file instead of blocking the tool; a directory ends the tool
  // with "<path> : is a directory.".
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // The next byte, or -1 at the end of the file (a read error counts as the end).
  int get() { return pos_ < end_ ? buffer_[pos_++] : refill(); }

  // Moves to `offset` bytes from the start; reading past the end gives -1.
  void seek(std::uint64_t offset);

 private:
  int refill();

  static constexpr std::size_t kCapacity = 1 << 16;
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t pos_ = 0;       // next byte in buffer_
  std::size_t end_ = 0;       // bytes held in buffer_
  std::uint64_t start_ = 0;   // file offset of buffer_[0]
};

}  // namespace imgio
