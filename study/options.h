// What vorn and vorn_mpi take and record alike: the command line (its
// options, their help lines, where each axis's outputs go) and the JSON of
// a run, so that the two programs take and write the same things.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fields.h"
#include "json.h"
#include "masks.h"
#include "sample.h"
#include "solver.h"
#include "summary.h"

namespace study {

struct Options {
  std::vector<int> axes{0};  // 0 = x, 1 = y, 2 = z, in the order solved
  multigrid::SolveOptions solve;
  PhaseSelection phases;
  std::string field;
  FieldFormat fieldFormat = FieldFormat::kSuite16;
  std::string current;
  std::string pictures;
  std::string json;
  std::string slices = "-";
  std::string sample;
  // The sample's cells along its own x, y and z, their unit (empty when
  // none is known) and where they came from ("default", "--voxel-size", or
  // the file's RecordedVoxel source); the electrodes' place (see
  // multigrid::Network).
  std::array<double, 3> voxelSize{1, 1, 1};
  std::string voxelUnit;
  std::string voxelSource = "default";
  bool faceElectrodes = false;
  bool periodicSides = false;  // the sides across the current joined to the opposite ones
  bool tensor = false;         // the tensor of the sample as a periodic cell, instead of the axes
  bool quiet = false;
  bool help = false;     // --help: print the help and do nothing else
  bool version = false;  // --version: print the version and do nothing else
};

// The suite's version (CMake's project version).
extern const char* const kVersion;

// The option lines of --help, which follow each program's own usage
// paragraph.
extern const char* const kOptionsHelp;

// The command line of `program` ("vorn", "vorn_mpi", which starts every
// failure's line).  Parsing stops at --help or --version, which set `help`
// or `version` and leave the printing to the caller (one rank of several
// prints it).
Options ParseOptions(const char* program, int argc, char** argv);

// Fits `options` to the sample listed: its axes (a 2D sample has no z,
// which --axis all leaves out and --axis z fails on) and, without
// --voxel-size, the voxel size its file records, if it records one for
// every axis.  A recorded size that is not positive and finite, or whose
// sides are more than 1000 times apart, fails: "<program>: <sample> : its
// <source> give a voxel size of <x> x <y> x <z>; give --voxel-size".
void FitToSample(const char* program, Options& options, const MaskListing& listing);

// Where the field `out` of one axis goes: `out` itself, or with several
// axes OUT_x, OUT_y, OUT_z, the letter before a .tif or .tiff extension.
std::string FieldPath(const Options& options, const std::string& out, int axis);

// The network of the solve along `axis`: the voxel size turned with the
// sample (see Turned) and the electrodes.
multigrid::Network NetworkOf(const Options& options, int axis);

// The format the current density is stored in: always floats, since a
// magnitude has no scale that 16 bits would fit; compressed when the
// potential is.
FieldFormat CurrentFormat(FieldFormat fieldFormat);

// The summary's "slices" line: the first and last slice of a directory, so
// that a wrong order shows; the file of a multi-page stack.
std::string SlicesText(const std::string& path, const MaskListing& listing);

// The JSON document up to its "axes" array, left open for WriteAxis:
// "program", "version", "sample" (the mask as listed, nx x ny x nz) and
// "settings" (`ranks` > 0 adds the number of MPI ranks).
void BeginJson(JsonWriter& json, const char* program, const Options& options, const MaskListing& listing, int nx,
               int ny, int nz, int ranks = 0);
// One element of "axes": every value the summary of an axis prints,
// unrounded, and the convergence history.
void WriteAxis(JsonWriter& json, const AxisResult& r, const std::vector<multigrid::Step>& history);
// Closes the array and the document.
void EndJson(JsonWriter& json);

// The JSON text at `path`, through OutputFile.
void StoreJson(const std::string& path, const JsonWriter& json);

}  // namespace study
