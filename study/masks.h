// The masks users have, as the study programs take them: one image (2D), a
// file of several images or a directory of slices (3D), in any TIFF form
// the image library reads, with the pore phase chosen by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rif.h"
#include "rl.h"

namespace study {

// Which sample values are pore: by default every nonzero value (NaN
// included), or the values of a range list in quorl's grammar ("2",
// "1-255", "3-5,9"), whose numbers run up to 2^32 - 1.  A value is in an
// item a-b when a <= value <= b as numbers: a float 1.5 lies in "1-2", a
// negative value in no item.
class PoreSelection {
 public:
  PoreSelection() = default;
  // Fails with "vorn: bad range list for --pore: <list>".
  explicit PoreSelection(const std::string& list);

  bool operator()(double value) const;
  // "nonzero", or the list as given.
  const std::string& text() const { return text_; }

 private:
  std::vector<ValueRange> ranges_;
  bool nonzero_ = true;
  std::string text_ = "nonzero";
};

// Where one slice of a sample is stored: image `page` of file `path`.
struct SliceSource {
  std::string path;
  std::size_t page = 0;
};

// The slices of a sample, in order, and its geometry.
struct MaskListing {
  std::vector<SliceSource> slices;
  bool stack = false;      // a 3D sample (a directory, or a file of several images)
  bool directory = false;  // its slices are the files of a directory
  int width = 0;           // the largest slice's
  int height = 0;
  imgio::PageShape first;  // the first slice's form, for the record
};

// Lists the sample at `path`.  A file of one image is a 2D sample; a file
// of several images a stack of them, one slice per image in file order.  A
// directory is a stack of its files, one image each, listed as the 3D tools
// list them with `slices` (a name file, or "-a.tif b.tif": the names in
// that order), except that "-" takes every entry in natural order of the
// names ("s2.tif" before "s10.tif", imgio::NaturalLess).  Reads every
// slice's header, so that a broken or unreadable slice is reported before
// any work starts.  Failures: the image library's "<path> : <message>",
// and "<path> : a slice file holds <n> images." for a multi-image file in a
// directory (whether its images are more slices or channels cannot be told).
MaskListing ListMask(const std::string& path, const std::string& slices);

// The slices of `listing` read one after another, each file opened once for
// all of its images.
class MaskReader {
 public:
  explicit MaskReader(const PoreSelection& pore) : pore_(pore) {}

  // Writes 1 for pore and 0 for solid into the first rows of `plane`, a
  // width x height block (row 0 first) that holds the largest slice; cells
  // beyond the slice's own width and height are left as they are.  A slice
  // larger than width x height (one that grew after it was listed) fails
  // with "bad image size.".
  void read(const SliceSource& source, std::uint8_t* plane, int width, int height);

 private:
  PoreSelection pore_;
  std::string openPath_;
  std::optional<imgio::TiffFile> file_;
};

}  // namespace study
