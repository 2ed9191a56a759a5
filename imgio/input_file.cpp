#include "input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace imgio {

InputFile::InputFile(const std::string& path) : buffer_(new unsigned char[kCapacity]) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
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
