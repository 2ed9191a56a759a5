// What a solve leaves to look at: the potential and the current density of
// every cell, as images other programs read, and pictures of one slice.
//
// The solver works on the turned sample (the applied potential along x,
// see Turned); these functions take the turned roles and potential and
// write everything in the sample's own orientation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "grid.h"
#include "pictures.h"
#include "volume.h"

namespace study {

// How a field is stored: the suite's 16-bit encoding (which the seed
// programs read), or 32-bit floats, plain or Deflate-compressed.
enum class FieldFormat { kSuite16, kFloat32, kFloat32Deflate };

// The potential of cell (x, y, z) of the turned sample: the solved value on
// conducting cells, 1 on cells of clusters joined to the electrode at 1
// only, 0 elsewhere.  `potential` may be null when nothing was solved.
double CellPotential(const multigrid::Volume& roles, const multigrid::Field<double>* potential, int x, int y, int z);

// The magnitude of the current density at conducting cell (x, y, z) of the
// turned sample, relative to that of a fully conducting sample: along each
// direction the mean of the current densities through the cell's two faces
// (the links to the electrodes beyond the first and last column included),
// the three combined as a vector; 0 on cells that do not conduct.  With
// cells of sizes D, a link along a conducts (DX / DA)^2 of one along x and
// its face is DX / DA of x's, so that a drop of potential across it makes
// DX / DA of the density; a uniform sample carries 1 / length (see Network).
double CurrentDensity(const multigrid::Volume& roles, const multigrid::Field<double>& potential,
                      const multigrid::Network& network, int x, int y, int z);

// Stores a value per cell, `value(x, y, z)` of the turned sample, in the
// sample's orientation: one image at `path` for a 2D sample, numbered slices
// in directory `path` for a stack, which is written whole or not at all
// (imgio::OutputDirectory: an old field there is replaced, slices and all).
// `roles` gives the turned geometry.
void StoreCells(const std::string& path, bool stack, const multigrid::Volume& roles, int axis, FieldFormat format,
                const std::function<double(int x, int y, int z)>& value);

// What a field directory may hold and lose when a new field replaces it:
// numbered slices, and the temporary files of a killed writer.
bool IsFieldEntry(std::string_view name);

// A value as a field of samples of type T stores it: the 16-bit code of the
// suite's field encoding, or the value as a float.
template <class T>
T Encoded(double value);
template <>
std::uint16_t Encoded<std::uint16_t>(double value);
template <>
float Encoded<float>(double value);

// Runs work.template operator()<T>() with T the sample type of `format`:
// std::uint16_t for the suite's encoding, float otherwise.
template <class Work>
void WithSampleType(FieldFormat format, Work&& work) {
  if (format == FieldFormat::kSuite16) work.template operator()<std::uint16_t>();
  else work.template operator()<float>();
}

// One slice of a field, nx x ny samples row by row: the suite's 16-bit codes,
// or numbers in float32 (`format` says whether Deflate-compressed).
void StoreFieldSlice(const std::string& path, int nx, int ny, const std::uint16_t* codes, FieldFormat format);
void StoreFieldSlice(const std::string& path, int nx, int ny, const float* numbers, FieldFormat format);

// The middle slice of a sample as pictured for `axis`: for axes x and y
// the plane z = Nz / 2 of the sample (the slice as a viewer shows it), for
// axis z the plane y = Ny / 2 (x across, z down), so that the current runs
// within the picture.  Made from the turned mask before its clusters are
// sorted out (pore cells start as pore without current); once solved,
// store() colours the conducting cells and writes potential_<a>.png,
// current_<a>.png and convergence_<a>.svg into `directory` (created when
// missing).
// The plane a slice picture of `axis` shows, of a sample of nx x ny x nz.
struct PicturedPlane {
  int axis, nx, ny, nz;
  int width() const { return nx; }
  int height() const { return axis == 2 ? nz : ny; }
  // The cell of the sample turned for the axis that pixel (px, py) shows.
  void cell(int px, int py, int& x, int& y, int& z) const;
  // ", axis x, slice z = 32" (no slice for a 2D sample), for the titles.
  std::string where() const;
};

class SlicePictures {
 public:
  SlicePictures(const multigrid::Volume& turnedMask, int axis);
  void store(const std::string& directory, const multigrid::Volume& roles, const multigrid::Field<double>* potential,
             const multigrid::Network& network, const std::vector<multigrid::Step>& history,
             const multigrid::SolveOptions& aims) const;

 private:
  PicturedPlane pictured_;
  Plane plane_;
};

// Writes potential_<a>.png, current_<a>.png and convergence_<a>.svg of the
// pictured plane's axis into `directory` (created when missing).
void StoreSlicePictures(const std::string& directory, const PicturedPlane& pictured, const Plane& potentials,
                        const Plane& currents, const std::vector<multigrid::Step>& history,
                        const multigrid::SolveOptions& aims);

// The names of those three files.
std::array<std::string, 3> SlicePictureNames(int axis);

// Creates directory `path` when missing; fails with "<path> : directory not
// created.".
void MakeDirectory(const std::string& path);

}  // namespace study
