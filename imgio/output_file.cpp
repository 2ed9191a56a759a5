#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"

namespace imgio {
namespace {

// Files get the mode fopen would give them: 0666 less the umask.
mode_t CreationMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, off_t at, bool positioned) {
  while (size > 0) {
    ssize_t n = positioned ? ::pwrite(fd, data, size, at) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), buffer_(new std::uint8_t[kCapacity]) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // O_NONBLOCK: a FIFO without a reader fails here instead of hanging.
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  // Same directory, so that rename() cannot cross file systems; a name of
  // its own, since the target's may already be as long as a name can be.
  std::string pattern = path.substr(0, path.rfind('/') + 1) + ".tmp-XXXXXX";
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) fail();
  temp_ = pattern;
  if (::fchmod(fd_, CreationMode()) != 0) fail();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::fail() const { Error(path_ + " : file not stored."); }

void OutputFile::flush() {
  if (!WriteAll(fd_, buffer_.get(), used_, 0, false)) fail();
  flushed_ += used_;
  used_ = 0;
}

void OutputFile::write(const void* data, std::size_t size) {
  auto bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) put(bytes[i]);
}

void OutputFile::patch(std::uint64_t offset, const void* data, std::size_t size) {
  flush();
  if (!WriteAll(fd_, static_cast<const std::uint8_t*>(data), size, static_cast<off_t>(offset), true)) fail();
}

void OutputFile::commit() {
  flush();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail();
  if (!temp_.empty()) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail();
    temp_.clear();
  }
}

}  // namespace imgio
