// Pictures a person looks at: a plane of the sample in colour with its
// colour scale (PNG), and the convergence of a solve (SVG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "solver.h"

namespace study {

// What a cell of a picture shows.
enum class CellKind : std::uint8_t {
  kSolid,     // insulating: neutral grey
  kDeadPore,  // pore that carries no current (its cluster misses an electrode): light grey
  kValue,     // coloured by its value
};

// A plane of cells, width x height, row 0 at the top.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<CellKind> kinds;
  std::vector<float> values;  // read where the kind is kValue

  Plane(int width_, int height_)
      : width(width_), height(height_), kinds(static_cast<std::size_t>(width_) * height_, CellKind::kSolid),
        values(static_cast<std::size_t>(width_) * height_, 0.0f) {}
  std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * width + x; }
};

// Perceptually uniform colour maps: viridis (dark blue to yellow) for the
// potential, inferno (black to pale yellow) for magnitudes from 0.
enum class ColourMap { kViridis, kInferno };

// Writes `plane` as an RGB PNG: the cells magnified to at least about 512
// pixels across (a whole number of pixels each, never shrunk), values from
// `low` to `high` in `map` (beyond either end: the end's colour), a colour
// bar with tick labels to the right, `title` above, and a key to the two
// greys below.  `title` may hold lower-case letters, digits, blanks and
// ".,-+=/()".  Written through OutputFile; fails with "<path> : file not
// stored." or std::bad_alloc.
void StorePicture(const std::string& path, const Plane& plane, ColourMap map, double low, double high,
                  const std::string& title);

// The upper end of a colour scale for magnitudes: the 99th percentile of the
// plane's values, so that a few hot spots in narrow throats do not leave the
// rest of the picture dark; 1 when every value is 0.
double ScaleTop(const Plane& plane);

// Writes the convergence of a solve as an SVG line chart: the relative
// residual, the relative difference of the two electrode currents,
// |I0 - I1| / ((I0 + I1) / 2), and the error estimate of σ, on a
// logarithmic axis against the iteration, with the tolerance and the
// accuracy as dashed lines.  Points that cannot stand on a logarithmic axis
// (zero, or currents still zero) are left out.
void StoreConvergence(const std::string& path, const std::vector<multigrid::Step>& history,
                      const multigrid::SolveOptions& aims, const std::string& title);

}  // namespace study
