/*
 * Refuses a run whose outputs would damage its sample or each other, working from paths and
 * options alone. CheckOutputs collects what the run reads (InputsOf) and what it writes
 * (OutputsOf), tests each output against the inputs, then compares the outputs pairwise. Places
 * are compared by device, inode and name, so different spellings of one path still match. Where an
 * output's directory does not exist yet, the comparison between outputs falls back on the path
 * text.
 */
#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "csi.h"
#include "error.h"
#include "input_file.h"
#include "output_file.h"

namespace study {
namespace {

using imgio::DirectoryEntry;
using DirectoryId = std::pair<dev_t, ino_t>;

// Empty when the path cannot be opened as a directory or fstat fails; callers take that as nothing
// there to protect. O_PATH is enough for fstat and needs no read permission on the directory
// itself.
std::optional<DirectoryId> DirectoryOf(const std::string& path) {
  const int fd = imgio::OpenPath(path, O_PATH | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!known) return std::nullopt;
  return DirectoryId{info.st_dev, info.st_ino};
}

DirectoryId ParentOf(const DirectoryEntry& entry) { return {std::get<0>(entry), std::get<1>(entry)}; }

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What a run reads: entries that must not be written over, each with its
// words for a message, and the directories they lie in.
struct Inputs {
  std::vector<std::pair<DirectoryEntry, const char*>> entries;
  std::set<DirectoryId> holding;
  std::optional<DirectoryId> listedWhole;  // a directory every entry of which is a slice

  // A path for which EntryOf gives nothing is left out, so it takes no part in the later checks.
  void add(const std::string& path, const char* what) {
    if (auto entry = imgio::EntryOf(path, true)) {
      entries.push_back({*entry, what});
      holding.insert(ParentOf(*entry));
    }
  }
};

Inputs InputsOf(const Options& options, const MaskListing& listing) {
  Inputs inputs;
  inputs.add(options.sample, "the sample");
  for (const SliceSource& slice : listing.slices) inputs.add(slice.path, "a slice of the sample");
  if (listing.directory) {
    if (!options.slices.empty() && options.slices[0] != '-') inputs.add(options.slices, "the slice list");
    // "-" and the sorting options take every entry; "-a.tif b.tif" only those named
    if (options.slices == "-" || options.slices.starts_with("--")) inputs.listedWhole = DirectoryOf(options.sample);
  }
  return inputs;
}

// One thing a run writes.
struct Output {
  enum Kind { kFile, kFieldDirectory, kPictures };
  std::string option;
  std::string path;
  Kind kind;
};

std::vector<Output> OutputsOf(const Options& options, bool stack) {
  std::vector<Output> outputs;
  // A stack's field is stored as a directory, which is replaced whole; a single image's is one
  // file.
  const Output::Kind fieldKind = stack ? Output::kFieldDirectory : Output::kFile;
  for (int axis : options.axes) {
    if (!options.field.empty()) outputs.push_back({"--field", FieldPath(options, options.field, axis), fieldKind});
    if (!options.current.empty())
      outputs.push_back({"--current", FieldPath(options, options.current, axis), fieldKind});
  }
  // The picture directory and each file in it are listed separately, so that a --json path naming
  // one of the pictures is caught by the pairwise comparison.
  if (!options.pictures.empty()) {
    outputs.push_back({"--pictures", options.pictures, Output::kPictures});
    for (int axis : options.axes)
      for (const std::string& name : SlicePictureNames(axis))
        outputs.push_back({"--pictures", options.pictures + "/" + name, Output::kFile});
  }
  if (!options.json.empty()) outputs.push_back({"--json", options.json, Output::kFile});
  return outputs;
}

// The entry an output takes, or when its directory is not there yet the
// path as written: two outputs with the same one name the same file.
std::string Key(const Output& output) {
  // The prefixes "entry " and "path " keep the two forms of key from ever matching each other.
  auto entry = imgio::EntryOf(WithoutTrailingSlashes(output.path), false);
  if (!entry) return "path " + WithoutTrailingSlashes(output.path);
  return "entry " + std::to_string(std::get<0>(*entry)) + " " + std::to_string(std::get<1>(*entry)) + " " +
         std::get<2>(*entry);
}

// Whether `inner` goes into field directory `outer`.
bool Inside(const Output& inner, const Output& outer) {
  const std::string path = WithoutTrailingSlashes(inner.path);
  auto entry = imgio::EntryOf(path, false);
  auto directory = DirectoryOf(outer.path);
  // Identity decides when both sides exist. Otherwise the text does: with "out/" not yet there,
  // "out/run.json" is cut at its last slash to "out", which equals "out/" without its slash.
  if (entry && directory) return ParentOf(*entry) == *directory;
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos && path.substr(0, slash) == WithoutTrailingSlashes(outer.path);
}

}  // namespace

void CheckOutputs(const char* program, const Options& options, const MaskListing& listing) {
  const Inputs inputs = InputsOf(options, listing);
  const std::vector<Output> outputs = OutputsOf(options, listing.stack);
  auto refuse = [program](const Output& output, const std::string& why) {
    imgio::Error(std::string(program) + ": " + output.option + " " + output.path + " " + why);
  };
  for (const Output& output : outputs) {
    // The picture directory may exist already, so the test for writing over an input skips it; its
    // files are tested as outputs of their own.
    const bool pictures = output.kind == Output::kPictures;  // written into, not replaced
    if (auto entry = imgio::EntryOf(WithoutTrailingSlashes(output.path), false)) {
      for (const auto& [input, what] : inputs.entries)
        if (!pictures && *entry == input) refuse(output, std::string("would write over ") + what);
      if (inputs.listedWhole && ParentOf(*entry) == *inputs.listedWhole)
        refuse(output, "would write among the sample's slices");
    }
    // listedWhole is tested first because two empty optionals compare equal: without that, a
    // picture directory not there yet would match a sample that has no such directory.
    if (pictures && inputs.listedWhole && DirectoryOf(output.path) == inputs.listedWhole)
      refuse(output, "would write among the sample's slices");
    auto directory = output.kind == Output::kFieldDirectory ? DirectoryOf(output.path) : std::nullopt;
    // Nothing stands at the path yet, so replacing it can remove nothing.
    if (!directory) continue;
    // A field directory is replaced whole, with what it holds.
    if (inputs.holding.count(*directory)) refuse(output, "would write over the sample");
    if (auto foreign = imgio::OutputDirectory::Foreign(output.path, IsFieldEntry))
      refuse(output, "holds " + *foreign + ", which replacing it would remove (give a new or empty directory)");
  }
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      if (i == j) continue;
      // Sharing a name is symmetric, so i < j reports each pair once. Lying inside is not, so the
      // test below needs both orders.
      if (i < j && Key(outputs[i]) == Key(outputs[j]))
        refuse(outputs[i], "and " + outputs[j].option + " " + outputs[j].path + " name the same file");
      if (outputs[i].kind == Output::kFieldDirectory && Inside(outputs[j], outputs[i]))
        refuse(outputs[j], "lies inside " + outputs[i].option + " " + outputs[i].path);
    }
}

}  // namespace study
