#include "input_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"

namespace imgio {

int OpenPath(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  // Longer than the system takes in one call: walk there through pieces of
  // whole directory names, each piece short enough, relative to the last.
  int directory = AT_FDCWD;
  auto closeDirectory = [&directory] {
    if (directory == AT_FDCWD) return;
    int error = errno;
    ::close(directory);
    errno = error;
  };
  std::size_t start = 0;
  while (path.size() - start >= PATH_MAX) {
    std::size_t slash = path.rfind('/', start + PATH_MAX - 2);
    if (slash == std::string::npos || slash < start) {  // one name alone is too long
      closeDirectory();
      errno = ENAMETOOLONG;
      return -1;
    }
    int next = ::openat(directory, path.substr(start, slash + 1 - start).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    closeDirectory();
    if (next < 0) return -1;
    directory = next;
    start = slash + 1;
  }
  fd = ::openat(directory, path.c_str() + start, flags | O_CLOEXEC, mode);
  closeDirectory();
  return fd;
}

InputFile::InputFile(const std::string& path) : buffer_(new unsigned char[kCapacity]) {
  fd_ = OpenPath(path, O_RDONLY | O_NONBLOCK);
  if (fd_ < 0) return;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  // A directory opens, but reading it fails: that would pass for a truncated file.
  struct stat info;
  if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd_);
    Error(path + " : is a directory.");
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void InputFile::seek(std::uint64_t offset) {
  if (offset >= start_ && offset <= start_ + end_) {
    pos_ = offset - start_;
    return;
  }
  start_ = offset;
  pos_ = end_ = 0;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) start_ = UINT64_MAX;  // reads as the end
}

int InputFile::refill() {
  start_ += end_;
  pos_ = end_ = 0;
  if (start_ == UINT64_MAX) return -1;
  ssize_t n;
  do n = ::read(fd_, buffer_.get(), kCapacity);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  end_ = static_cast<std::size_t>(n);
  pos_ = 1;
  return buffer_[0];
}

}  // namespace imgio
