/*
 * Decides which phase each value of an image belongs to and reads mask slices accordingly.
 * PoreSelection parses a list of ranges into intervals, and PhaseSelection keeps such selections
 * in order and gives a value the number of the first that takes it. ListMask finds the slices,
 * their largest size and the recorded voxel size; MaskReader then reads one slice at a time into
 * phase numbers. While no phase has been given, the reader also feeds a ValueCensus, from which
 * WarnOfPhases tells whether the image looks like anything other than a plain mask.
 */
#include "masks.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "csi.h"
#include "error.h"

namespace study {

namespace {

// A number of the pore grammar: decimal, a "+" allowed, NaN refused.
std::optional<double> Number(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` with the end of the text refuses trailing characters, as in 3px; a number too
  // large for a double is refused through the error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
  return value;
}

bool AllDigits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == text.npos; }

// The value of "key=value" among the lines of an ImageJ description.
std::optional<std::string> ImageJProperty(const std::string& description, const std::string& key) {
  const std::string start = key + "=";
  for (std::size_t at = 0; at < description.size();) {
    // The last line may have no newline; find then gives npos, which is cut down to the size of
    // the text.
    const std::size_t end = std::min(description.find('\n', at), description.size());
    // The key is matched only at the start of a line, so unit= is not found inside yunit=. In the
    // lines unit=cm and spacing=2, a search for spacing fails at 0, moves on to 8 and returns 2.
    if (description.compare(at, start.size(), start) == 0) return description.substr(at + start.size(), end - at - start.size());
    at = end + 1;
  }
  return std::nullopt;
}

// The resolution tags are read first and ImageJ's properties go over them: x and y still come from
// the tags, while the unit may be replaced and the spacing between slices added.
RecordedVoxel RecordedIn(imgio::TiffFile& file) {
  RecordedVoxel voxel;
  const std::optional<std::string> description = file.description(0);
  const bool imageJ = description && description->starts_with("ImageJ=");
  if (auto resolution = file.resolution(0)) {
    // The tags count pixels per unit, so 4 pixels per unit make a voxel of 0.25.
    voxel.size[0] = 1 / resolution->x;
    voxel.size[1] = 1 / resolution->y;
    voxel.unit = resolution->unit == 2 ? "inch" : resolution->unit == 3 ? "cm" : "";
    voxel.source = "resolution tags";
  }
  if (!imageJ) return voxel;
  if (auto unit = ImageJProperty(*description, "unit")) {  // ImageJ writes its micro sign escaped
    voxel.unit = *unit == "\\u00B5m" ? "\u00b5m" : *unit;
  }
  // A spacing that is present but is not a number is recorded as -1.
  if (auto spacing = ImageJProperty(*description, "spacing")) voxel.size[2] = Number(*spacing).value_or(-1);
  voxel.source = "ImageJ metadata";
  return voxel;
}

}  // namespace

// Each item between commas adds intervals or sets every_, and the order of the tests matters
// because the forms overlap. Building from a list switches off the default of every nonzero value,
// so a list without any item selects nothing.
PoreSelection::PoreSelection(const std::string& list, const std::string& option) : nonzero_(false), text_(list) {
  const auto bad = [&] { imgio::Error("bad range list for " + option + ": " + list); };
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    auto number = [&](std::string_view text) {
      auto value = Number(text);
      if (!value) bad();
      // Dereferencing here relies on bad() not returning: imgio::Error has to throw.
      return *value;
    };
    const double infinity = HUGE_VAL;
    // Empty items are skipped, so 1,,3 means 1 and 3.
    if (item.empty()) {
    } else if (item == "-") {
      every_ = true;
    } else if (item.starts_with('-') && AllDigits(item.substr(1))) {
      // Only a minus followed by nothing but digits is refused; -5.5 and -3..3 pass on to the
      // branches below and are read as a value and a range.
      imgio::Error(option + " " + std::string(item) + " is ambiguous: write 0.." + std::string(item.substr(1)) +
                   " for the range, =" + std::string(item) + " for the value");
    } else if (AllDigits(item.substr(0, item.find('-'))) && item.find_first_not_of("0123456789-") == item.npos) {
      // Whole numbers and dashes only, such as 7 or 3-9, which gives the closed interval from 3 to
      // 9. A failure inside the reader is reported again through bad(), which names the option and
      // the whole list.
      try {  // quorl's items
        for (const ValueRange& r : ReadRangeList(std::string(item).c_str(), UINT32_MAX))
          intervals_.push_back({double(r.low), double(r.high)});
      } catch (const imgio::Failure&) {
        bad();
      }
    } else if (item.starts_with(">=")) {
      // Tested before the plain > form, which would otherwise take the item and fail on the = left
      // in front of the number. The same holds for <= and <.
      intervals_.push_back({number(item.substr(2)), infinity});
    } else if (item.starts_with('>')) {
      intervals_.push_back({number(item.substr(1)), infinity, true, false});
    } else if (item.starts_with("<=")) {
      intervals_.push_back({-infinity, number(item.substr(2))});
    } else if (item.starts_with('<')) {
      intervals_.push_back({-infinity, number(item.substr(1)), false, true});
    } else if (item.starts_with('=')) {
      const double v = number(item.substr(1));
      intervals_.push_back({v, v});
    } else if (const std::size_t dots = item.find(".."); dots != item.npos) {
      const std::string_view low = item.substr(0, dots), high = item.substr(dots + 2);
      // An end left out is unbounded: 0.5.. takes 0.5 and everything above it, and ..2 everything
      // up to and including 2.
      Interval range{low.empty() ? -infinity : number(low), high.empty() ? infinity : number(high)};
      if (range.low > range.high) bad();
      intervals_.push_back(range);
    } else {
      const double v = number(item);
      intervals_.push_back({v, v});
    }
    if (comma == rest.npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// NaN compares false with both bounds, so no interval takes it; it does count as nonzero under the
// default, and every_ takes it too.
bool PoreSelection::operator()(double value) const {
  if (nonzero_) return value != 0;
  if (every_) return true;
  return std::any_of(intervals_.begin(), intervals_.end(), [value](const Interval& r) {
    return (r.openLow ? value > r.low : value >= r.low) && (r.openHigh ? value < r.high : value <= r.high);
  });
}

void PhaseSelection::add(const Phase& phase) {
  // The first phase given replaces the default ones; later calls add to the list.
  if (!given_) phases_.clear();
  given_ = true;
  // Phase numbers are stored in a byte with 0 kept for no phase, so the number of phases has to be
  // limited.
  if (phases_.size() == kMost) imgio::Error("more than " + std::to_string(kMost) + " phases");
  phases_.push_back(phase);
}

// The order of the phases decides where they overlap: with 1-5 first and 3-9 second, 4 gets phase
// 1, 7 gets phase 2, and 12 gets 0.
std::uint8_t PhaseSelection::operator()(double value) const {
  for (std::size_t k = 0; k < phases_.size(); ++k)
    if (phases_[k].values(value)) return static_cast<std::uint8_t>(k + 1);
  return 0;
}

std::vector<double> PhaseSelection::conductivities() const {
  // The leading 0 is for cells of no phase, so that phase numbers index the result directly:
  // conductivities 1 and 0.5 give {0, 1, 0.5}.
  std::vector<double> of{0};
  for (const Phase& phase : phases_) of.push_back(phase.conductivity);
  return of;
}

// When every conductivity is 0 or 1, knowing which cells conduct is enough, and StudyAxes can do
// without a copy of the phase numbers. A single phase of conductivity 2 already counts as graded.
bool PhaseSelection::graded() const {
  return std::any_of(phases_.begin(), phases_.end(),
                     [](const Phase& phase) { return phase.conductivity != 0 && phase.conductivity != 1; });
}

MaskListing ListMask(const std::string& path, const std::string& slices) {
  MaskListing listing;
  struct stat info;
  // A path that cannot be examined counts as a file, which leaves opening it to TiffFile.
  listing.directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  auto add = [&listing](const SliceSource& source, const imgio::PageShape& shape) {
    if (listing.slices.empty()) listing.first = shape;
    // Slices may differ in size, so the listing keeps the largest width and the largest height,
    // which need not come from the same slice.
    listing.width = std::max(listing.width, shape.width);
    listing.height = std::max(listing.height, shape.height);
    listing.slices.push_back(source);
  };
  if (!listing.directory) {
    imgio::TiffFile file(path);
    for (std::size_t k = 0; k < file.pages(); ++k) add({path, k}, file.shape(k));
    listing.stack = file.pages() > 1;
    listing.voxel = RecordedIn(file);
    return listing;
  }
  std::vector<std::string> paths = imgio::ListSlices(path, slices);
  // The slices are put in natural order only for the list "-"; otherwise they stay in the order
  // ListSlices returned.
  if (slices == "-") std::stable_sort(paths.begin(), paths.end(), imgio::NaturalLess);
  for (const std::string& slice : paths) {
    imgio::TiffFile file(slice);
    if (file.pages() > 1) imgio::Error(slice + " : a slice file holds " + std::to_string(file.pages()) + " images.");
    // The voxel size comes from the first slice alone. The test must stay ahead of add(), which
    // makes the list non-empty.
    if (listing.slices.empty()) listing.voxel = RecordedIn(file);
    add({slice, 0}, file.shape(0));
  }
  // A directory is a stack even when it holds a single slice, whereas a file needs more than one
  // page.
  listing.stack = true;
  return listing;
}

void MaskReader::read(const SliceSource& source, std::uint8_t* plane, int width, int height) {
  // The file stays open between calls, so successive pages of one file do not reopen it. openPath_
  // is set only once the opening has succeeded.
  if (!file_ || openPath_ != source.path) {
    file_.reset();
    file_.emplace(source.path);
    openPath_ = source.path;
  }
  imgio::Page page = file_->read(source.page);
  if (page.shape.width > width || page.shape.height > height) imgio::Error(source.path + " : bad image size.");
  // Values are gathered only while the default phases are in use, the case WarnOfPhases is about.
  if (!phases_.given()) census_.add(page);
  imgio::Buffer<std::uint8_t> mask = imgio::ClassMask(page, phases_);
  // Rows are copied one by one because the two widths may differ: with a page 3 wide in a plane 5
  // wide, row 1 goes from offset 3 to offset 5. The cells beyond a smaller page are not written,
  // so the caller must have set them.
  for (int y = 0; y < page.shape.height; ++y)
    std::memcpy(plane + static_cast<std::size_t>(y) * width, mask.data() + static_cast<std::size_t>(y) * page.shape.width,
                page.shape.width);
}

void ValueCensus::insert(double value) {
  // NaN is unequal even to itself, so a flag records it instead of the set. Others are taken while
  // the count is at most kMost, which lets it pass the limit by one; that is how WarnOfPhases
  // knows there were more.
  if (std::isnan(value)) nan_ = true;
  else if (count() <= kMost) values_.insert(value);
}

void ValueCensus::add(const imgio::Page& page) {
  if (page.shape.bps <= 16) {  // the stored values marked, then each looked at once
    // One flag per possible stored value, 256 for 8 bits, so narrowValue runs once for each
    // distinct value and not for each sample.
    std::vector<std::uint8_t> seen(std::size_t{1} << page.shape.bps);
    const auto* samples = reinterpret_cast<const std::uint16_t*>(page.data.data());
    for (std::size_t i = 0; i < page.size(); ++i) seen[samples[i]] = 1;
    for (std::uint32_t raw = 0; raw < seen.size(); ++raw)
      if (seen[raw]) insert(page.narrowValue(raw));
    return;
  }
  double last = 0;  // runs of one value, a mask's, cost no lookup
  for (std::size_t i = 0; i < page.size() && count() <= kMost; ++i) {
    const double value = page.value(i);
    // The test for i > 0 matters because `last` starts at 0 without having been seen; a first
    // sample of 0 would otherwise be skipped.
    if (i > 0 && value == last) continue;
    insert(value);
    last = value;
  }
}

void ValueCensus::add(const ValueCensus& other) { add(other.values()); }

std::vector<double> ValueCensus::values() const {
  std::vector<double> values(values_.begin(), values_.end());
  if (nan_) values.push_back(NAN);
  return values;
}

// Going through insert() applies the same limit when censuses are merged, and a value found in
// both counts once.
void ValueCensus::add(const std::vector<double>& values) {
  for (double value : values) insert(value);
}

void WarnOfPhases(const char* program, const std::string& path, const ValueCensus& census) {
  // Two values and no 0 (labels 1 and 2) would make every cell pore.
  const std::vector<double> values = census.values();
  const bool zero = std::find(values.begin(), values.end(), 0.0) != values.end();
  // A single value, or 0 and one other, passes without a warning: {0, 255} is silent, while {1, 2}
  // and {0, 1, 2} are reported.
  if (census.count() <= 1 || (census.count() == 2 && zero)) return;
  const std::string count = census.count() > ValueCensus::kMost ? "more than " + std::to_string(ValueCensus::kMost)
                                                                 : std::to_string(census.count());
  imgio::Warn(std::string(program) + ": " + path + " holds " + count + " distinct values" + (zero ? "" : " and no 0") +
              ", and without --pore every nonzero one is pore");
}

}  // namespace study
