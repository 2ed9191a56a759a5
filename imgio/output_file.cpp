#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "input_file.h"

namespace imgio {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kTemporaryLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryRandom = 6;

// Files get the mode fopen would give them: 0666 less the umask.
mode_t CreationMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A new file of a fresh temporary name in `directory`, as mkstemp makes one
// (which cannot work relative to a directory); returns its descriptor.
int CreateTemporary(int directory, std::string& name) {
  static std::uint64_t state = [] {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
           static_cast<std::uint64_t>(::getpid()) << 20;
  }();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // splitmix64: names only need to differ from those present.
    std::uint64_t bits = state += 0x9E3779B97F4A7C15u;
    bits = (bits ^ bits >> 30) * 0xBF58476D1CE4E5B9u;
    bits = (bits ^ bits >> 27) * 0x94D049BB133111EBu;
    bits ^= bits >> 31;
    name = kTemporaryPrefix;
    for (std::size_t i = 0; i < kTemporaryRandom; ++i, bits /= kTemporaryLetters.size())
      name += kTemporaryLetters[bits % kTemporaryLetters.size()];
    int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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

bool IsTemporaryName(std::string_view name) {
  return name.size() == kTemporaryPrefix.size() + kTemporaryRandom && name.starts_with(kTemporaryPrefix) &&
         name.find_first_not_of(kTemporaryLetters, kTemporaryPrefix.size()) == std::string_view::npos;
}

OutputFile::OutputFile(const std::string& path, std::uint64_t sizeLimit)
    : path_(path), sizeLimit_(sizeLimit), buffer_(new std::uint8_t[kCapacity]) {
  std::size_t slash = path.rfind('/');
  name_ = path.substr(slash + 1);  // the whole path when it has no slash
  directory_ = OpenPath(slash == std::string::npos ? "." : path.substr(0, slash + 1), O_PATH | O_DIRECTORY);
  if (directory_ < 0) fail();
  struct stat info;
  if (::fstatat(directory_, name_.c_str(), &info, 0) == 0 && !S_ISREG(info.st_mode)) {
    // O_NONBLOCK: a FIFO without a reader fails here instead of hanging.
    fd_ = ::openat(directory_, name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  // Same directory, so that the rename cannot cross file systems; a name of
  // its own, since the target's may already be as long as a name can be.
  std::string temp;
  fd_ = CreateTemporary(directory_, temp);
  if (fd_ < 0) fail();
  temp_ = temp;
  if (::fchmod(fd_, CreationMode()) != 0) fail();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(directory_, temp_.c_str(), 0);
  if (directory_ >= 0) ::close(directory_);
}

void OutputFile::fail() const { Error(path_ + " : file not stored."); }

void OutputFile::flush() {
  if (flushed_ + used_ > sizeLimit_ || !WriteAll(fd_, buffer_.get(), used_, 0, false)) fail();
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
    if (::renameat(directory_, temp_.c_str(), directory_, name_.c_str()) != 0) fail();
    temp_.clear();
  }
}

}  // namespace imgio
