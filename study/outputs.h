// Where a run's outputs go, checked before anything is read or written: an
// output never replaces or joins its sample, nor another output of the run.
#pragma once

#include "masks.h"
#include "options.h"

namespace study {

// Fails with one line, "<program>: <option> <path> ...", when an output of
// `options` (every axis's field and current density, the pictures and their
// files, the JSON):
//   - is the sample's file, one of its slices or the name file listing them
//     ("would write over the sample"), however the path spells it (by the
//     directory's device and inode); an output that is a symbolic link to
//     one is not, since it replaces the link;
//   - would put a file into a directory whose every entry is a slice
//     ("would join the sample's slices");
//   - is a field directory that holds the sample or its name file, or that
//     holds other files than a field's (its entries are removed when it is
//     replaced);
//   - names the same file as another output, or lies inside another's
//     field directory.
// `listing` is the sample as listed, `stack` whether it is a stack.
void CheckOutputs(const char* program, const Options& options, const MaskListing& listing);

}  // namespace study
