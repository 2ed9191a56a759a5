// Slice stacks: a 3D sample is a stack of 2D TIFF slices.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace imgio {

// Lists the slices of a stack in `path` and reads every slice's header once,
// so that a broken slice is reported before any work starts.  Returns the
// slice paths, each `path` + "/" + a name.  `option` selects the names and
// their order:
//   "-"               every directory entry but ".", ".." and the temporary
//                     files of writers (IsTemporaryName), by name;
//   "--r"             the same, names descending;
//   "--n"             by the first number in the name (read from its first
//                     digit, "+" or "-" as "%lf" reads it; "-nan" and "+nan"
//                     go beyond the infinities of their sign), names without
//                     one first (ascending by name among themselves);
//   "--nr", "--rn"    the reverse of "--n" (characters after these ignored);
//   "-a.tif b.tif"    the names listed after the "-", in that order;
//   anything else     the path of a text file whose lines list the names,
//                     the first word of each non-blank line, in that order.
// The out-parameters, each of which may be null, receive the largest width,
// the largest height, the slice count and the largest bits per sample.
// Failures: "<subject> : <message>." (for example "<path> : no image file
// name."), or the reader's message for a broken slice.  A directory or name
// file that fails while being read ("directory not read", "name file not
// read") is refused rather than taken as complete.
std::vector<std::string> CheckSliceImages(const std::string& path, const std::string& option, int* width,
                                          int* height, int* count, int* bps);

// The slice paths CheckSliceImages returns for the same arguments, in the
// same order, without reading any slice: for a reader that takes image
// forms the tools do not (its own reading reports a broken slice).
// Failures: the listing's "<subject> : <message>.".
std::vector<std::string> ListSlices(const std::string& path, const std::string& option);

// Natural order of names, for slices numbered without leading zeros
// ("s2.tif" before "s10.tif"): runs of digits compare by their value,
// anything else byte by byte, and names equal so ("s01", "s1") by their
// bytes.  A strict total order.
bool NaturalLess(std::string_view a, std::string_view b);

// The directory a 3D tool writes its slices into; an empty name ends the tool
// with " : file not stored.", as an empty file name does for a 2D tool.
std::string OutputStackDirectory(const std::string& directory);

// The order in which a tool reads the slices of stacks and writes the slices
// of its output, recorded before it starts: when the output directory is one
// it reads, a slice written before a slice of the same name has been read
// would silently feed the new slice back in.
class SliceSchedule {
 public:
  void read(const std::string& path) { steps_.push_back({path, true}); }
  void write(const std::string& path) { steps_.push_back({path, false}); }
  // Ends the tool with "<path> : would replace a slice not yet read." at the
  // first write that replaces the file a later read takes (the same
  // directory entry, however the paths spell it); call it before writing.
  void check() const;

 private:
  struct Step {
    std::string path;
    bool read;
  };
  std::vector<Step> steps_;
};

// A directory entry: the directory's device and inode, and the name in it.
using DirectoryEntry = std::tuple<dev_t, ino_t, std::string>;

// The entry through which `path` reaches its file (however the path spells
// its directory), symbolic links followed to their end when `followLinks`;
// none when the path leads nowhere.
std::optional<DirectoryEntry> EntryOf(std::string path, bool followLinks);

// The file name of a slice listed from `directory`: its path less the
// directory and the slash.
std::string SliceFileName(const std::string& slicePath, const std::string& directory);

// Numbered output naming: "<directory>/<z>.tif", z padded with leading zeros
// to as many digits as count - 1 has.
std::string NumberedSliceName(const std::string& directory, int z, int count);

// Whether `name` is one NumberedSliceName gives: digits and ".tif".
bool IsNumberedSliceName(std::string_view name);

}  // namespace imgio
