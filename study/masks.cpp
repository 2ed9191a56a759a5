/*
 * Lists the slices of a sample with the shapes from their headers, then reads them one by one as
 * planes of pore flags. ListMask yields the sources that MaskReader::read takes, and its largest
 * width and height give a plane that holds each listed slice.
 */
#include "masks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "csi.h"
#include "error.h"

namespace study {

PoreSelection::PoreSelection(const std::string& list) : nonzero_(false), text_(list) {
  try {
    ranges_ = ReadRangeList(list.c_str(), UINT32_MAX);
  } catch (const imgio::Failure&) {
    imgio::Error("vorn: bad range list for --pore: " + list);
  }
}

bool PoreSelection::operator()(double value) const {
  // NaN differs from 0 and so is pore here, while both comparisons of a range are false for it.
  if (nonzero_) return value != 0;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [value](const ValueRange& r) { return value >= r.low && value <= r.high; });
}

MaskListing ListMask(const std::string& path, const std::string& slices) {
  MaskListing listing;
  struct stat info;
  listing.directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  auto add = [&listing](const SliceSource& source, const imgio::PageShape& shape) {
    if (listing.slices.empty()) listing.first = shape;
    listing.width = std::max(listing.width, shape.width);
    listing.height = std::max(listing.height, shape.height);
    listing.slices.push_back(source);
  };
  if (!listing.directory) {
    imgio::TiffFile file(path);
    for (std::size_t k = 0; k < file.pages(); ++k) add({path, k}, file.shape(k));
    listing.stack = file.pages() > 1;
    return listing;
  }
  std::vector<std::string> paths = imgio::ListSlices(path, slices);
  // Equal names keep the order in which ListSlices gave them.
  if (slices == "-") std::stable_sort(paths.begin(), paths.end(), imgio::NaturalLess);
  for (const std::string& slice : paths) {
    imgio::TiffFile file(slice);
    if (file.pages() > 1) imgio::Error(slice + " : a slice file holds " + std::to_string(file.pages()) + " images.");
    add({slice, 0}, file.shape(0));
  }
  listing.stack = true;
  return listing;
}

void MaskReader::read(const SliceSource& source, std::uint8_t* plane, int width, int height) {
  // The file stays open between calls, so successive images of one file need a single opening. The
  // path is noted after the opening succeeds; if that throws, file_ is empty and the next call
  // opens again.
  if (!file_ || openPath_ != source.path) {
    file_.reset();
    file_.emplace(source.path);
    openPath_ = source.path;
  }
  imgio::Page page = file_->read(source.page);
  if (page.shape.width > width || page.shape.height > height) imgio::Error(source.path + " : bad image size.");
  imgio::Buffer<std::uint8_t> mask = imgio::PoreMask(page, pore_);
  // Copied row by row, since the slice may be narrower than the plane: rows of 3 go to offsets 0,
  // 5, 10 in a plane 5 wide.
  for (int y = 0; y < page.shape.height; ++y)
    std::memcpy(plane + static_cast<std::size_t>(y) * width, mask.data() + static_cast<std::size_t>(y) * page.shape.width,
                page.shape.width);
}

}  // namespace study
