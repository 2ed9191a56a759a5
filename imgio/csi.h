// Slice stacks: a 3D sample is a stack of 2D TIFF slices.
#pragma once

#include <string>
#include <vector>

namespace imgio {

// Lists the slices of a stack in `path` and reads every slice's header once,
// so that a broken slice is reported before any work starts.  Returns the
// slice paths, each `path` + "/" + a name.  `option` selects the names and
// their order:
//   "-"               every directory entry but "." and "..", by name;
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

// The file name of a slice listed from `directory`: its path less the
// directory and the slash.
std::string SliceFileName(const std::string& slicePath, const std::string& directory);

// Numbered output naming: "<directory>/<z>.tif", z padded with leading zeros
// to as many digits as count - 1 has.
std::string NumberedSliceName(const std::string& directory, int z, int count);

}  // namespace imgio
