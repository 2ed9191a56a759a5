#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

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

// A descriptor closed when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A fresh temporary name: OutputFile's, which only need to differ from the
// names present.
std::string NextTemporaryName() {
  static std::uint64_t state = [] {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
           static_cast<std::uint64_t>(::getpid()) << 20;
  }();
  // splitmix64
  std::uint64_t bits = state += 0x9E3779B97F4A7C15u;
  bits = (bits ^ bits >> 30) * 0xBF58476D1CE4E5B9u;
  bits = (bits ^ bits >> 27) * 0x94D049BB133111EBu;
  bits ^= bits >> 31;
  std::string name(kTemporaryPrefix);
  for (std::size_t i = 0; i < kTemporaryRandom; ++i, bits /= kTemporaryLetters.size())
    name += kTemporaryLetters[bits % kTemporaryLetters.size()];
  return name;
}

// Makes something of a fresh temporary name in `directory`: create(name)
// returns -1 with errno EEXIST when the name is taken (as mkstemp does,
// which cannot work relative to a directory); returns what it returned.
template <class Create>
int CreateTemporary(std::string& name, Create create) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    name = NextTemporaryName();
    int result = create(name.c_str());
    if (result >= 0 || errno != EEXIST) return result;
  }
  return -1;
}

// The entries of the directory open as `fd`, which this closes, "." and
// ".." left out; none when it cannot be read.
std::optional<std::vector<std::string>> Entries(int fd) {
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// Removes directory `name` in `parent` with the files in it that `remove`
// takes; false when it stays (it holds others, or cannot be read).
template <class Remove>
bool RemoveDirectory(int parent, const std::string& name, Remove remove) {
  auto names = Entries(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!names) return false;
  int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (const std::string& entry : *names)
    if (remove(entry)) ::unlinkat(fd, entry.c_str(), 0);
  ::close(fd);
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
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
  fd_ = CreateTemporary(temp, [this](const char* name) {
    return ::openat(directory_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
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

OutputDirectory::OutputDirectory(const std::string& path, const Replaceable& replaceable)
    : path_(path), replaceable_(replaceable) {
  std::string target = path;
  if (Descriptor existing{OpenPath(path, O_PATH)}; existing.fd >= 0) {
    struct stat info;
    if (::fstat(existing.fd, &info) != 0 || !S_ISDIR(info.st_mode) || Foreign(path, replaceable)) fail();
    // ".", "..", a trailing slash or a symbolic link: the directory by its
    // own name in its own parent.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const std::size_t slash = target.rfind('/');
  parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  name_ = target.substr(slash + 1);  // the whole path when it has no slash
  if (name_.empty() || name_ == "." || name_ == "..") fail();
  Descriptor parent{OpenPath(parent_, O_PATH | O_DIRECTORY)};
  std::string temp;
  if (parent.fd < 0 || CreateTemporary(temp, [&](const char* name) { return ::mkdirat(parent.fd, name, 0777); }) != 0)
    fail();
  temp_ = temp;
  staging_ = parent_ + "/" + temp_;
}

OutputDirectory::~OutputDirectory() {
  if (temp_.empty()) return;
  Descriptor parent{OpenPath(parent_, O_PATH | O_DIRECTORY)};
  if (parent.fd >= 0) RemoveDirectory(parent.fd, temp_, [](const std::string&) { return true; });
}

void OutputDirectory::fail() const { Error(path_ + " : directory not created."); }

void OutputDirectory::commit() {
  Descriptor parent{OpenPath(parent_, O_PATH | O_DIRECTORY)};
  if (parent.fd < 0) fail();
  const int at = parent.fd;
  // Where the old target went, to be removed once the new directory stands.
  std::string old;
  if (::renameat2(at, temp_.c_str(), at, name_.c_str(), RENAME_EXCHANGE) == 0) {
    old = temp_;
  } else if (errno == EINVAL || errno == ENOSYS) {  // no exchange on this file system: two renames
    std::string aside = NextTemporaryName();
    if (::renameat(at, name_.c_str(), at, aside.c_str()) == 0) old = aside;
    else if (errno != ENOENT) fail();
    if (::renameat(at, temp_.c_str(), at, name_.c_str()) != 0) {
      if (!old.empty()) ::renameat(at, old.c_str(), at, name_.c_str());
      fail();
    }
  } else if (errno != ENOENT || ::renameat(at, temp_.c_str(), at, name_.c_str()) != 0) {  // ENOENT: no target
    fail();
  }
  temp_.clear();
  if (!old.empty() && !RemoveDirectory(at, old, [this](const std::string& name) { return replaceable_(name); }))
    Warn(path_ + " : the directory it replaced is left as " + parent_ + "/" + old);
}

std::optional<std::string> OutputDirectory::Foreign(const std::string& path, const Replaceable& replaceable) {
  auto names = Entries(OpenPath(path, O_RDONLY | O_DIRECTORY));
  Descriptor directory{OpenPath(path, O_PATH | O_DIRECTORY)};
  if (!names || directory.fd < 0) return std::nullopt;
  // Only files are removed with the directory: a directory in it, whatever
  // its name, is not.
  struct stat info;
  for (const std::string& name : *names)
    if (!replaceable(name) || ::fstatat(directory.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode))
      return name;
  return std::nullopt;
}

}  // namespace imgio
