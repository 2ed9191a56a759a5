// The masks users have, as the study programs take them: one image (2D), a
// file of several images or a directory of slices (3D), in any TIFF form
// the image library reads, with the pore phase chosen by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rif.h"
#include "rl.h"

namespace study {

// Which sample values are pore: by default every nonzero value (NaN
// included), or those a list picks.  A list is items separated by commas,
// empty ones allowed, nothing else (not even a blank):
//   a  a-b  a-            quorl's items: whole numbers from 0 to 2^32 - 1,
//                         a <= value <= b (a-: b = 2^32 - 1)
//   v  =v                 the value v: "0.5", "-3.25", "=-1000"
//   a..b  a..  ..b        a <= value <= b, an end left out unbounded
//   >v  >=v  <v  <=v      thresholds
//   -                     every value, NaN included
// Numbers are decimal, signed or not, with a fraction and an exponent as
// wanted ("inf" too, NaN never); a NaN value lies in no item but "-".  An
// item "-b" of digits, which quorl reads as 0 to b, is refused as
// ambiguous, so that a script written for quorl's reading never silently
// selects a value of its own.
class PoreSelection {
 public:
  PoreSelection() = default;
  // Fails with "bad range list for <option>: <list>", or "<option> -1000
  // is ambiguous: ..." (the caller puts its program's name before them).
  explicit PoreSelection(const std::string& list, const std::string& option = "--pore");

  bool operator()(double value) const;
  // Whether every nonzero value is pore: no list was given.
  bool nonzero() const { return nonzero_; }
  // "nonzero", or the list as given.
  const std::string& text() const { return text_; }

 private:
  struct Interval {
    double low, high;
    bool openLow = false, openHigh = false;  // low < value rather than low <= value; likewise high
  };
  std::vector<Interval> intervals_;
  bool every_ = false;
  bool nonzero_ = true;
  std::string text_ = "nonzero";
};

// The phases of a sample: each the values a selection takes, conducting
// with its conductivity (relative to a reference of 1; 0 insulates).
struct Phase {
  PoreSelection values;
  double conductivity = 1;
};

// The phases as the command line gives them (--pore VALUES is --phase
// VALUES=1): a value is of the first phase whose values take it, of none
// when none does (and so insulating).  None given: one phase, every nonzero
// value, conductivity 1.
class PhaseSelection {
 public:
  static constexpr std::size_t kMost = 255;  // a phase number is a byte, 0 for none

  // Adds a phase; the first replaces the default.  Fails past kMost with
  // "more than 255 phases".
  void add(const Phase& phase);
  // The number of the phase of `value`, from 1; 0 for none.
  std::uint8_t operator()(double value) const;
  const std::vector<Phase>& phases() const { return phases_; }
  bool given() const { return given_; }
  // The conductivity of each phase by its number, 0 (none) first.
  std::vector<double> conductivities() const;
  // Whether the phases conduct unlike: some conductivity is neither 0 nor
  // 1.  Otherwise the sample is a mask of conducting cells, solved as one.
  bool graded() const;

 private:
  std::vector<Phase> phases_{Phase{}};
  bool given_ = false;
};

// Where one slice of a sample is stored: image `page` of file `path`.
struct SliceSource {
  std::string path;
  std::size_t page = 0;
};

// The cells' size as the sample's first file records it: ImageJ's
// description (its "unit", and "spacing" for the slices) over the TIFF
// resolution tags, which give the pixel's width and height.
struct RecordedVoxel {
  std::array<double, 3> size{0, 0, 0};  // along x, y, z; 0 where the file says nothing
  std::string unit;                     // "micron", "cm", "inch"; empty when it names none
  std::string source;                   // "ImageJ metadata", "resolution tags"; empty when none
};

// The slices of a sample, in order, and its geometry.
struct MaskListing {
  std::vector<SliceSource> slices;
  bool stack = false;      // a 3D sample (a directory, or a file of several images)
  bool directory = false;  // its slices are the files of a directory
  int width = 0;           // the largest slice's
  int height = 0;
  imgio::PageShape first;  // the first slice's form, for the record
  RecordedVoxel voxel;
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

// The distinct values of a sample, counted up to a limit: a mask of more
// than two (a label image: pore, grain, clay) is seldom meant as "every
// nonzero value is pore".
class ValueCensus {
 public:
  static constexpr std::size_t kMost = 1000;

  void add(const imgio::Page& page);
  void add(const ValueCensus& other);
  // The values seen, NaN counted once; past kMost, kMost + 1.
  std::size_t count() const { return values_.size() + nan_; }
  // The values seen, NaN among them when seen, as add() takes them from
  // another process.
  std::vector<double> values() const;
  void add(const std::vector<double>& values);

 private:
  void insert(double value);
  std::set<double> values_;
  bool nan_ = false;
};

// Warns on standard error, in `program`'s name, when `census` of the sample
// at `path` (read without --pore) holds more than two values, or two and no
// 0, which would make every cell pore.
void WarnOfPhases(const char* program, const std::string& path, const ValueCensus& census);

// The slices of `listing` read one after another, each file opened once for
// all of its images; their values are counted when no phase is given, for
// WarnOfPhases.
class MaskReader {
 public:
  explicit MaskReader(const PhaseSelection& phases) : phases_(phases) {}

  // Writes each cell's phase number (0 for none) into the first rows of `plane`, a
  // width x height block (row 0 first) that holds the largest slice; cells
  // beyond the slice's own width and height are left as they are.  A slice
  // larger than width x height (one that grew after it was listed) fails
  // with "bad image size.".
  void read(const SliceSource& source, std::uint8_t* plane, int width, int height);
  const ValueCensus& census() const { return census_; }

 private:
  PhaseSelection phases_;
  ValueCensus census_;
  std::string openPath_;
  std::optional<imgio::TiffFile> file_;
};

}  // namespace study
