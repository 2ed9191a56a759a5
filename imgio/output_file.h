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
#include <functional>
#include <memory>
#include <optional>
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

// A directory of files written whole or not at all, as OutputFile writes a
// file.
//
// The files go into a new directory beside the target (a temporary name in
// its parent), which commit() puts in place of the target: a target that
// exists is swapped out in one step (or, on a file system without that, by
// two renames in a row) and then removed with the files in it.  A failure,
// or destruction before commit(), removes the new directory with what is in
// it and leaves the target as it was; a writer killed outright leaves the
// new directory under its temporary name, which slice listings skip.
//
// A target that exists must be a directory (a symbolic link to one is
// followed: the link stays, its directory is replaced) whose entries all
// pass `replaceable`, since they are removed; anything else fails with
// "<path> : directory not created." before a file is written.  The target's
// parent must exist.
class OutputDirectory {
 public:
  using Replaceable = std::function<bool(std::string_view name)>;
  OutputDirectory(const std::string& path, const Replaceable& replaceable);
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // Where the files go until commit().
  const std::string& path() const { return staging_; }
  // Puts the directory in place of the target.
  void commit();

  // The first entry of directory `path` that fails `replaceable`, or is a
  // directory, if any; none when `path` is not a directory.
  static std::optional<std::string> Foreign(const std::string& path, const Replaceable& replaceable);

 private:
  [[noreturn]] void fail() const;

  std::string path_;     // as given, for messages
  std::string parent_;   // the target's parent directory, and its name there
  std::string name_;
  std::string temp_;     // the new directory's name in parent_; empty once committed
  std::string staging_;  // parent_ + "/" + temp_
  Replaceable replaceable_;
};

}  // namespace imgio
