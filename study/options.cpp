/*
 * Turns the command line of the two solver programs into one Options value, fits it to the sample
 * and records a run as JSON. ParseOptions runs first and knows nothing of the sample; FitToSample
 * then needs the listing and may change the axes and the voxel size, so FieldPath, NetworkOf and
 * the JSON writers should get the options after it. The JSON is built in a fixed order on one
 * JsonWriter: BeginJson leaves the "axes" array open, WriteAxis appends one element per call,
 * EndJson closes the array and the document, and StoreJson writes the finished text. Bad input
 * ends in imgio::Error with a message that starts with the program's name.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "csi.h"
#include "error.h"
#include "output_file.h"
#include "workers.h"

namespace study {

const char* const kVersion = VORN_VERSION;

namespace {

// multigrid::Coarsening's names, in its order.
const std::string kCoarsenings[] = {"auto", "blocks", "pieces"};
// multigrid::FineForm's names, in its order.
const std::string kFineForms[] = {"auto", "grid", "bricks"};

// Cells more than this many times longer along one axis than along another
// make links a million times apart: past what the single-precision
// preconditioner resolves, and no scan has such voxels.
constexpr double kMostVoxelRatio = 1000;

// Whether `size` is positive and finite along the first `axes` axes, and
// within kMostVoxelRatio of itself.
bool UsableVoxelSize(const std::array<double, 3>& size, int axes) {
  // Only the first `axes` entries are compared, so a 2D sample is not judged by its z entry. The
  // largest and smallest sizes decide for all: 1, 1, 1000 passes, since 1000 <= 1000 * 1, and 1,
  // 1, 1001 does not. Testing the least for > 0 also keeps a zero or negative size from reaching
  // the ratio.
  const auto [least, most] = std::minmax_element(size.begin(), size.begin() + axes);
  return *least > 0 && std::isfinite(*most) && *most <= kMostVoxelRatio * *least;
}

// "D" or "DX,DY,DZ" (or "DX,DY", the z size then 1), each positive and finite.
std::array<double, 3> ParseVoxelSize(const char* program, const std::string& text) {
  std::array<double, 3> size{1, 1, 1};
  // Starting with one empty item means that there is always one item more than there are commas:
  // "2,3" gives "2" and "3", and "2,,3" gives an empty middle item that goes to ParseNumber like
  // the others.
  std::vector<std::string> items{""};
  for (char c : text) c == ',' ? items.push_back("") : items.back().push_back(c);
  // This has to come before the loop, which writes size[k] for each item and has room for three.
  if (items.size() > 3) imgio::Error(std::string(program) + ": bad number for --voxel-size: " + text);
  for (std::size_t k = 0; k < items.size(); ++k)
    size[k] = ParseNumber(program, "--voxel-size", items[k].c_str(), 1e-300, 1e300);
  // A single D makes cubic cells, so "2" becomes 2, 2, 2. With two items the z size keeps its
  // initial 1, so "2,3" becomes 2, 3, 1.
  if (items.size() == 1) size[1] = size[2] = size[0];
  if (!UsableVoxelSize(size, 3))
    imgio::Error(std::string(program) + ": --voxel-size " + text + ": sizes more than 1000 times apart");
  return size;
}

}  // namespace

// The defaults and limits quoted in this text are typed by hand. A change to the initial values in
// Options, to the option names or to the choices ParseOptions accepts has to be made here as well.
const char* const kOptionsHelp = R"(options:
  --axis x|y|z|all   direction of the applied potential; all: each in turn (default x)
  --tol T            relative residual to stop at (default 2e-8)
  --accuracy A       relative accuracy of the conductivity to stop at: its error
                     estimate and the currents' difference (default 1e-5)
  --max-iter N       most iterations per axis (default 1000)
  --threads N        worker threads (default: the cores this process may use)
  --voxel-size D     the cells' size: D, or DX,DY,DZ (DX,DY in 2D), any unit; a link
                     along x conducts DY DZ / DX (default: as the file records it,
                     ImageJ's spacing or the resolution tags, else 1)
  --electrodes E     outside: a cell beyond the first and last column, length Nx + 1
                     (default); face: on the faces, half a cell's link, length Nx
  --sides S          sealed: the sides across the current insulate (default);
                     periodic: each is joined to the opposite side
  --tensor           the conductivity tensor of the sample as a periodic cell (every
                     side joined to the opposite, a unit drop along each axis in
                     turn), its eigenvalues and directions, instead of the axes
  --double           double-precision multigrid vectors (default: single)
  --coarsening C     the coarse levels: blocks (2 x 2 x 2 blocks), pieces (their
                     connected pieces) or auto, by the sample's sparseness (default)
  --fine F           the fine level: grid (every cell), bricks (the 2 x 2 x 2 blocks
                     that conduct, with pieces below) or auto, by the sparseness
                     (default); bricks take periodic sides of even sizes only
  --pore LIST        the sample values that are pore, as quorl takes them: "2",
                     "1-255", "3-5,9" (default: every nonzero value); --phase LIST=1
  --phase LIST=K     the sample values LIST conduct with conductivity K (relative
                     to 1); repeatable, a value taking the first phase that lists
                     it; values no phase lists insulate
  --field OUT        store the potential: a TIFF (2D) or a slice directory (3D);
                     with --axis all, OUT_x, OUT_y, OUT_z (before any .tif extension)
  --field-format F   suite16 (the suite's 16-bit encoding, default), float32, or
                     float32-deflate (the potential itself, for ImageJ, tifffile, PIL)
  --current OUT      store the current density magnitude, float32, named as --field
  --pictures DIR     PNG pictures of the middle slice (potential, current density)
                     and an SVG convergence curve, per axis
  --json FILE        the summary, settings and sample for scripts
  --slices LIST      a directory's slices: "-" every entry in natural order of the
                     names (default), a name file, or "-a.tif b.tif" (the names given)
  --quiet            no progress lines on standard error
  --help             this text
  --version          the suite's version
)";

// Walks the arguments once, from left to right. For most options a repeated one replaces the
// earlier value, while --pore and --phase add up, and their order matters because a value belongs
// to the first phase that takes it. Checks that need the sample itself are left to FitToSample.
Options ParseOptions(const char* program, int argc, char** argv) {
  const std::string name = program;
  Options options;
  // Set before the loop so that --threads can replace it.
  options.solve.threads = vorn::Processors();
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    // Takes the next argument and moves k past it, so the loop does not read it as an option. It
    // must be called just once per option. The value is taken whatever it looks like, which is
    // what allows "--slices -" and lists such as "-a.tif b.tif".
    auto value = [&]() -> const char* {
      if (k + 1 == argc) imgio::Error(name + ": missing value for " + arg);
      return argv[++k];
    };
    // An output named by nothing would be dropped without a word.
    auto path = [&]() -> std::string {
      std::string text = value();
      if (text.empty()) imgio::Error(name + ": empty path for " + arg);
      return text;
    };
    // Returns at once, before the check for a sample, so "--help" alone is enough. Arguments to
    // its left have already been parsed and can still fail; those to its right are not looked at.
    if (arg == "--help" || arg == "--version") {
      (arg == "--help" ? options.help : options.version) = true;
      return options;
    } else if (arg == "--axis") {
      std::string axis = value();
      // The axis number is the letter's position in kAxisNames. The length test comes first
      // because find reports an empty string at position 0 and also accepts a run of several
      // letters.
      if (axis == "all") options.axes = {0, 1, 2};
      else if (axis.size() == 1 && std::string(kAxisNames).find(axis) != std::string::npos)
        options.axes = {static_cast<int>(std::string(kAxisNames).find(axis))};
      else imgio::Error(name + ": bad axis: " + axis);
    } else if (arg == "--tol") {
      options.solve.tolerance = ParseNumber(program, arg, value(), 1e-15, 1);
    } else if (arg == "--accuracy") {
      options.solve.accuracy = ParseNumber(program, arg, value(), 1e-12, 0.1);
    } else if (arg == "--max-iter") {
      options.solve.maxIterations = ParseCount(program, arg, value(), 0, 1000000000);
    } else if (arg == "--threads") {
      options.solve.threads = ParseCount(program, arg, value(), 1, 1024);
    } else if (arg == "--double") {
      options.solve.doubleVectors = true;
    } else if (arg == "--voxel-size") {
      // The source string is more than a record: FitToSample compares it with "--voxel-size" to
      // tell that the user's size must win over the one in the file. The two places have to keep
      // the same spelling.
      options.voxelSize = ParseVoxelSize(program, value());
      options.voxelSource = "--voxel-size";
    } else if (arg == "--electrodes") {
      const std::string place = value();
      if (place != "outside" && place != "face") imgio::Error(name + ": bad electrodes: " + place);
      options.faceElectrodes = place == "face";
    } else if (arg == "--tensor") {
      options.tensor = true;
    } else if (arg == "--sides") {
      const std::string sides = value();
      if (sides != "sealed" && sides != "periodic") imgio::Error(name + ": bad sides: " + sides);
      options.periodicSides = sides == "periodic";
    } else if (arg == "--coarsening") {
      const std::string coarsening = value();
      // The position in the table is cast straight to the enum, and WriteSettings uses the enum to
      // index the same table on the way out. Adding or moving a name therefore requires the same
      // change in the enum.
      auto known = std::find(std::begin(kCoarsenings), std::end(kCoarsenings), coarsening);
      if (known == std::end(kCoarsenings)) imgio::Error(name + ": bad coarsening: " + coarsening);
      options.solve.coarsening = static_cast<multigrid::Coarsening>(known - std::begin(kCoarsenings));
    } else if (arg == "--fine") {
      const std::string form = value();
      auto known = std::find(std::begin(kFineForms), std::end(kFineForms), form);
      if (known == std::end(kFineForms)) imgio::Error(name + ": bad fine level: " + form);
      options.solve.fineForm = static_cast<multigrid::FineForm>(known - std::begin(kFineForms));
    } else if (arg == "--pore" || arg == "--phase") {
      std::string list = value();
      double conductivity = 1;
      if (arg == "--phase") {  // the last '=', since the values may hold some ("=-3", ">=2")
        // With ">=2=0.5" the split falls at the second '=', which gives the values ">=2" and the
        // conductivity 0.5. The number is parsed out of `list` before resize cuts it off, so these
        // two steps cannot be swapped.
        const std::size_t equals = list.rfind('=');
        if (equals == list.npos) imgio::Error(name + ": --phase " + list + ": give VALUES=K");
        conductivity = ParseNumber(program, arg, list.c_str() + equals + 1, 0, 1e300);
        list.resize(equals);
      }
      try {
        // PoreSelection is given the option as typed, so a bad list is reported against --pore or
        // --phase, whichever the user wrote. The try block also covers add, which fails when there
        // are too many phases.
        options.phases.add({PoreSelection(list, arg), conductivity});
      } catch (const imgio::Failure& failure) {
        imgio::Error(name + ": " + failure.what());  // in this program's name
      }
    } else if (arg == "--field") {
      options.field = path();
    } else if (arg == "--field-format") {
      std::string format = value();
      if (format == "suite16") options.fieldFormat = FieldFormat::kSuite16;
      else if (format == "float32") options.fieldFormat = FieldFormat::kFloat32;
      else if (format == "float32-deflate") options.fieldFormat = FieldFormat::kFloat32Deflate;
      else imgio::Error(name + ": bad field format: " + format);
    } else if (arg == "--current") {
      options.current = path();
    } else if (arg == "--pictures") {
      options.pictures = path();
    } else if (arg == "--json") {
      options.json = path();
    } else if (arg == "--slices") {
      options.slices = value();
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has length 1, so it is not an unknown option and falls through to be taken as
      // the sample's path.
      imgio::Error(name + ": unknown option " + arg);
    } else if (!options.sample.empty()) {
      imgio::Error(name + ": more than one sample: " + options.sample + " and " + arg);
    } else {
      options.sample = arg;
    }
  }
  // Tested only after the loop, since the sample may stand anywhere among the options. An empty
  // argument leaves `sample` empty and ends here too.
  if (options.sample.empty()) imgio::Error(name + ": no sample given (" + name + " --help lists the options)");
  return options;
}

void FitToSample(const char* program, Options& options, const MaskListing& listing) {
  // The parser yields either one axis or all three, so a size of 3 means --axis all. Reducing that
  // to x and y first leaves a single z as the one case the next test has to refuse, and looking at
  // axes[0] is enough.
  if (!listing.stack && options.axes.size() == 3) options.axes = {0, 1};
  if (!listing.stack && options.axes[0] == 2) imgio::Error(std::string(program) + ": axis z needs a 3D sample");
  if (options.tensor && (!options.field.empty() || !options.current.empty() || !options.pictures.empty()))
    imgio::Error(std::string(program) + ": --tensor stores no field, current or pictures");
  // The number of slices counts as the z size only for a stack; a 2D sample has one slice and is
  // judged by its width and height alone.
  if (options.tensor && (listing.width < 2 || listing.height < 2 || (listing.stack && listing.slices.size() < 2)))
    imgio::Error(std::string(program) + ": --tensor needs at least 2 cells along every axis");
  const RecordedVoxel& recorded = listing.voxel;
  // When the file gives no width or no height, the size stays 1, 1, 1 and the source stays
  // "default", even if a slice spacing was recorded.
  if (options.voxelSource == "--voxel-size" || recorded.size[0] == 0 || recorded.size[1] == 0) return;
  const int axes = listing.stack ? 3 : 2;
  // Without a slice spacing the recorded pixel size is not used at all. Combining, say, 0.5 x 0.5
  // from the file with an assumed z of 1 would give the cells a shape nobody measured, and the
  // links along z a wrong conductance. The longer source text puts the reason into the JSON.
  if (axes == 3 && recorded.size[2] == 0) {
    options.voxelSource = "default: the file records no slice spacing";
    return;
  }
  std::array<double, 3> size = recorded.size;
  // A 2D sample is one cell thick, and its z size still enters a link's conductance (DY DZ / DX
  // along x), so it is set to 1 whatever spacing the file records.
  if (axes == 2) size[2] = 1;
  if (!UsableVoxelSize(size, axes)) {
    char text[120];
    // The 2D format has two conversions and leaves the third argument unused, which snprintf
    // allows.
    std::snprintf(text, sizeof text, axes == 3 ? "%g x %g x %g" : "%g x %g", size[0], size[1], size[2]);
    imgio::Error(std::string(program) + ": " + options.sample + " : its " + recorded.source + " give a voxel size of " +
                 text + "; give --voxel-size");
  }
  options.voxelSize = size;
  options.voxelUnit = recorded.unit;
  options.voxelSource = recorded.source;
}

// With several axes "p.tif" becomes "p_z.tif" for axis 2, and "p" becomes "p_z". The comparison is
// case-sensitive, so "p.TIF" becomes "p.TIF_z", and a path that is nothing but the extension gets
// the letter at its end. The number of axes is read from the options, so call this after
// FitToSample, which can change it.
std::string FieldPath(const Options& options, const std::string& out, int axis) {
  if (options.axes.size() == 1) return out;
  std::string path = out;
  std::string suffix = std::string("_") + kAxisNames[axis];
  for (const char* extension : {".tif", ".tiff"}) {
    std::string e = extension;
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0)
      return path.substr(0, path.size() - e.size()) + suffix + e;
  }
  return path + suffix;
}

// The options hold the voxel size along the sample's own x, y and z. Turn rearranges the three
// sizes in place for the axis, and they have to follow the same turn as the cells, or the links
// would get the conductances of other directions.
multigrid::Network NetworkOf(const Options& options, int axis) {
  multigrid::Network network;
  network.spacing = options.voxelSize;
  Turn(axis, network.spacing[0], network.spacing[1], network.spacing[2]);
  network.faceElectrodes = options.faceElectrodes;
  network.periodicSides = options.periodicSides;
  // Conductivities are passed on only when some phase has one other than 0 or 1. Otherwise the
  // network keeps its initial value and the sample is solved as a plain mask of conducting cells.
  if (options.phases.graded()) network.conductivity = options.phases.conductivities();
  return network;
}

// Both suite16 and float32 lead to plain float32; only float32-deflate carries over.
FieldFormat CurrentFormat(FieldFormat fieldFormat) {
  return fieldFormat == FieldFormat::kFloat32Deflate ? FieldFormat::kFloat32Deflate : FieldFormat::kFloat32;
}

// A directory of three files reads like "3 files, s1.tif ... s3.tif", with the names taken from
// the listing's order rather than sorted again here.
std::string SlicesText(const std::string& path, const MaskListing& listing) {
  const std::size_t count = listing.slices.size();
  if (!listing.directory) return std::to_string(count) + " images of " + path;
  auto name = [&](std::size_t k) { return imgio::SliceFileName(listing.slices[k].path, path); };
  if (count == 1) return "1 file, " + name(0);
  return std::to_string(count) + " files, " + name(0) + " ... " + name(count - 1);
}

namespace {

void WriteSample(JsonWriter& json, const Options& options, const MaskListing& listing, int nx, int ny, int nz) {
  // Indexed by the numeric value of the sample format, so the order of the names has to match that
  // enum; the empty string fills position 0.
  static const char* const kFormats[] = {"", "unsigned", "signed", "float"};
  json.key("sample");
  json.beginObject();
  json.member("path", options.sample);
  // The directory test comes first because a directory also counts as a stack and would otherwise
  // be recorded as a multi-page file.
  json.member("kind", listing.directory ? "directory" : listing.stack ? "multi-page file" : "image");
  json.member("dimensions", listing.stack ? 3 : 2);
  json.key("size");
  json.beginInlineArray();
  json.value(nx);
  json.value(ny);
  // A 2D sample gets two sizes and not a third of 1, so the array's length agrees with
  // "dimensions".
  if (listing.stack) json.value(nz);
  json.endArray();
  if (listing.stack) {
    json.member("slices", static_cast<int>(listing.slices.size()));
    json.member("first_slice", listing.slices.front().path);
    json.member("last_slice", listing.slices.back().path);
  }
  json.member("bits_per_sample", listing.first.bps);
  json.member("sample_format", kFormats[static_cast<int>(listing.first.format)]);
  // A mask of one phase has its values as "pore"; each axis lists the phases.
  if (options.phases.phases().size() == 1) json.member("pore", options.phases.phases()[0].values.text());
  json.endObject();
}

// The levels as AMGCL lists them, and the operator complexity: the
// nonzeros of every level's operator over those of the fine one.
void WriteHierarchy(JsonWriter& json, const std::vector<multigrid::LevelReport>& hierarchy) {
  // Indexed by LevelReport's kind, so the order must follow that type's values.
  static const char* const kKinds[] = {"grid", "blocks", "pieces", "bricks"};
  // Each unknown has one diagonal entry, and each link appears twice in the symmetric matrix, once
  // in each of its two rows. A fine level of 100 unknowns and 180 links counts 460, a coarse one
  // of 20 and 30 counts 80, and the complexity is then 540 / 460, about 1.17.
  auto nonzeros = [](const multigrid::LevelReport& level) { return double(level.unknowns) + 2.0 * level.links; };
  double all = 0;
  json.key("hierarchy");
  json.beginArray();
  for (const multigrid::LevelReport& level : hierarchy) {
    json.beginInlineObject();
    json.member("kind", kKinds[level.kind]);
    json.member("unknowns", level.unknowns);
    json.member("links", level.links);
    json.member("bytes", level.bytes);
    json.endObject();
    all += nonzeros(level);
  }
  json.endArray();
  // With no levels there is no fine one to divide by, and front() on an empty vector is undefined,
  // so the empty case is settled first.
  json.member("operator_complexity", hierarchy.empty() ? NAN : all / nonzeros(hierarchy.front()));
}

void WriteSettings(JsonWriter& json, const Options& options, int ranks) {
  // An output that was not asked for is written as null instead of being left out, so scripts find
  // the same keys in each run.
  auto pathOrNull = [&json](const char* name, const std::string& path) {
    json.key(name);
    if (path.empty()) json.null();
    else json.value(path);
  };
  static const char* const kFieldFormats[] = {"suite16", "float32", "float32-deflate"};
  json.key("settings");
  json.beginObject();
  json.key("axes");
  json.beginInlineArray();
  for (int axis : options.axes) json.value(std::string(1, kAxisNames[axis]));
  json.endArray();
  json.member("tolerance", options.solve.tolerance);
  json.member("accuracy", options.solve.accuracy);
  json.member("max_iterations", options.solve.maxIterations);
  json.member("threads", options.solve.threads);
  // Zero, the default in BeginJson's declaration, stands for a run without MPI and leaves the key
  // out.
  if (ranks > 0) json.member("ranks", ranks);
  json.member("precision", options.solve.doubleVectors ? "double" : "single");
  json.member("coarsening", kCoarsenings[static_cast<int>(options.solve.coarsening)]);
  json.member("fine", kFineForms[static_cast<int>(options.solve.fineForm)]);
  json.key("voxel_size");
  json.beginInlineArray();
  for (double d : options.voxelSize) json.value(d);
  json.endArray();
  json.member("voxel_unit", options.voxelUnit);
  json.member("voxel_size_from", options.voxelSource);
  json.member("electrodes", options.faceElectrodes ? "face" : "outside");
  json.member("sides", options.periodicSides ? "periodic" : "sealed");
  json.member("tensor", options.tensor);
  json.member("slices", options.slices);
  pathOrNull("field", options.field);
  json.member("field_format", kFieldFormats[static_cast<int>(options.fieldFormat)]);
  pathOrNull("current", options.current);
  pathOrNull("pictures", options.pictures);
  json.endObject();
}

}  // namespace

// Two levels stay open on return, the document's object and the "axes" array. Until EndJson has
// run, the only thing to write is array elements, which is what WriteAxis produces.
void BeginJson(JsonWriter& json, const char* program, const Options& options, const MaskListing& listing, int nx,
               int ny, int nz, int ranks) {
  json.beginObject();
  json.member("program", program);
  json.member("version", kVersion);
  WriteSample(json, options, listing, nx, ny, nz);
  WriteSettings(json, options, ranks);
  json.key("axes");
  json.beginArray();
}

void EndJson(JsonWriter& json) {
  json.endArray();
  json.endObject();
}

// Adds one complete object and closes all it opens, so it can be called once for each axis solved.
// `history` is passed apart from the result and fills only the "history" arrays at the end.
void WriteAxis(JsonWriter& json, const AxisResult& r, const std::vector<multigrid::Step>& history) {
  json.beginObject();
  json.member("axis", std::string(1, r.axis));
  json.key("size");
  json.beginInlineArray();
  json.value(r.nx);
  json.value(r.ny);
  if (r.stack) json.value(r.nz);
  json.endArray();
  json.member("porosity", r.porosity());
  json.key("phases");
  json.beginArray();
  for (std::size_t k = 0; k < r.phases.size(); ++k) {
    json.beginInlineObject();
    json.member("values", r.phases[k].values.text());
    json.member("conductivity", r.phases[k].conductivity);
    json.member("fraction", r.fraction(k));
    json.endObject();
  }
  json.endArray();
  json.member("arithmetic_bound", r.arithmeticBound());
  json.member("harmonic_bound", r.harmonicBound());
  json.member("percolating_fraction", r.percolatingFraction());
  json.member("relative_conductivity", r.sigma());
  json.member("formation_factor", r.formationFactor());  // infinite, so null, when nothing percolates
  json.member("tortuosity_factor", r.tortuosityFactor());
  json.member("current_0", r.last.current0);
  json.member("current_1", r.last.current1);
  json.member("current_difference", r.currentDifference());
  // Along an axis where nothing percolates, the error estimate and the residual are given as NAN
  // instead of the figures in r.last, so they cannot be mistaken for a very good solve.
  json.member("error_estimate", r.percolates ? r.last.errorEstimate : NAN);
  json.member("iterations", r.last.iteration);
  json.member("relative_residual", r.percolates ? r.last.residual : NAN);
  json.member("levels", static_cast<int>(r.hierarchy.size()));
  WriteHierarchy(json, r.hierarchy);
  // Percolation is asked first: an axis without it is "not percolating" whatever its converged
  // flag says, and that flag is still written as it is under "converged".
  json.member("status", !r.percolates ? "not percolating" : r.converged ? "converged" : "not converged");
  json.member("converged", r.converged);
  json.member("tolerance", r.tolerance);
  json.member("accuracy", r.accuracy);
  json.member("seconds", r.seconds);
  json.member("reading_seconds", r.readSeconds);
  json.member("clusters_seconds", r.clusterSeconds);
  json.member("setup_seconds", r.setupSeconds);
  json.member("peak_memory_bytes", static_cast<std::int64_t>(r.peakBytes));
  json.key("history");
  json.beginObject();
  // Writes the history by column, one array per quantity. Each series walks the same steps in the
  // same order, so entry i of all the arrays belongs to one step. A new quantity needs only one
  // more call.
  auto series = [&](const char* name, auto value) {
    json.key(name);
    json.beginInlineArray();
    for (const multigrid::Step& step : history) json.value(value(step));
    json.endArray();
  };
  series("iteration", [](const multigrid::Step& s) { return s.iteration; });
  series("residual", [](const multigrid::Step& s) { return s.residual; });
  series("current_0", [](const multigrid::Step& s) { return s.current0; });
  series("current_1", [](const multigrid::Step& s) { return s.current1; });
  series("error_estimate", [](const multigrid::Step& s) { return s.errorEstimate; });
  series("recomputed", [](const multigrid::Step& s) { return s.recomputed; });
  series("seconds", [](const multigrid::Step& s) { return s.seconds; });
  json.endObject();
  json.endObject();
}

// Call this after EndJson, since the text is taken as it stands. commit() comes last, so a write
// that throws never reaches it.
void StoreJson(const std::string& path, const JsonWriter& json) {
  imgio::OutputFile out(path);
  out.write(json.text().data(), json.text().size());
  out.commit();
}

}  // namespace study
