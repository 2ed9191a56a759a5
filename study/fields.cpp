/*
 * Turns a solved potential into what can be looked at: a value per cell stored as an image or a
 * stack of slices, and colour pictures of one middle slice. Both routes walk the sample in its own
 * orientation and use Turn to find the matching cell of the turned volumes, where CellPotential
 * and CurrentDensity compute the values. SlicePictures works in two stages: it is built from the
 * mask before the clusters are sorted out, and its store() is called later with the roles and the
 * potential.
 */
#include "fields.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <vector>

#include "clusters.h"
#include "csi.h"
#include "error.h"
#include "field_tally.h"
#include "float_tiff.h"
#include "output_file.h"
#include "sample.h"
#include "sif.h"

namespace study {
namespace {

using multigrid::Volume;

// Coordinates outside the volume count as not conducting, and they are tested before the index is
// formed, so a caller may ask about a neighbour beyond a side wall.
bool Conducts(const Volume& roles, int x, int y, int z) {
  return x >= 0 && y >= 0 && z >= 0 && x < roles.nx && y < roles.ny && z < roles.nz &&
         roles.cells[roles.index(x, y, z)] == multigrid::kConducting;
}

}  // namespace

// Only the last component of the path is created. EEXIST is let through because another process
// may make the directory between the stat and the mkdir.
void MakeDirectory(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) imgio::Error(path + " : directory not created.");
}

// `potential` is read only for conducting cells, so it may be null as long as no cell has that
// role.
double CellPotential(const Volume& roles, const multigrid::Field<double>* potential, int x, int y, int z) {
  switch (roles.cells[roles.index(x, y, z)]) {
    case multigrid::kConducting: return potential->line(z, y)[x];
    case multigrid::kAtOne: return 1;
    default: return 0;
  }
}

double CurrentDensity(const Volume& roles, const multigrid::Field<double>& potential, const multigrid::Network& network,
                      int x, int y, int z) {
  if (!Conducts(roles, x, y, z)) return 0;
  const double here = potential.line(z, y)[x];
  // The potential difference across the link to neighbour (x+dx, y+dy,
  // z+dz), taken in the direction of increasing coordinate, in units of a
  // link along x (a link to an electrode conducts `electrode` of them); no
  // link, none.  Between phases, the link's conductance weighs it.
  auto conductivity = [&](int cx, int cy, int cz) {
    // The phases are looked up with the index of `roles`, so both volumes must have the same
    // layout.
    return network.phases ? network.conductivity[network.phases->cells[roles.index(cx, cy, cz)]] : 1.0;
  };
  const double k = conductivity(x, y, z);
  // A link to an electrode has no second cell to put in series, so this cell's conductivity alone
  // weighs it.
  const double electrode = network.electrode() * k;
  // A direction one cell thick does not wrap, as the neighbour across the seam would be the cell
  // itself. The x direction does not wrap either, since it ends at the electrodes.
  const bool wrapsY = network.periodicSides && roles.ny > 1, wrapsZ = network.periodicSides && roles.nz > 1;
  auto drop = [&](int dx, int dy, int dz) {
    const int nearX = x + dx;
    const int nearY = dy > 0 ? multigrid::Layout::After(y, roles.ny, wrapsY)
                      : dy < 0 ? multigrid::Layout::Before(y, roles.ny, wrapsY) : y;
    const int nearZ = dz > 0 ? multigrid::Layout::After(z, roles.nz, wrapsZ)
                      : dz < 0 ? multigrid::Layout::Before(z, roles.nz, wrapsZ) : z;
    if (nearX < 0) return electrode * here;             // the electrode at 0
    if (nearX == roles.nx) return electrode * (1 - here);  // the electrode at 1
    if (!Conducts(roles, nearX, nearY, nearZ)) return 0.0;
    const double link = network.phases ? multigrid::Network::Series(k, conductivity(nearX, nearY, nearZ)) : 1.0;
    // One of dx, dy, dz is 1 or -1 and the others are 0, so their sum turns a difference towards a
    // lower neighbour round. With 0.25, 0.375 and 0.5 in a row, the lower link gives (0.25 -
    // 0.375) * -1 = 0.125 and the upper one 0.5 - 0.375 = 0.125: both count as current the same
    // way.
    return (potential.line(nearZ, nearY)[nearX] - here) * (dx + dy + dz) * link;
  };
  // A missing link adds 0 but the sum is still halved: a cell with a drop of 0.2 on one face and
  // none on the other gets 0.1.
  double jx = (drop(-1, 0, 0) + drop(1, 0, 0)) / 2;
  // The root turns a ratio of conductances into a ratio of densities: for cells twice as long
  // along y as along x, a link along y conducts 0.25 of one along x, and its drop is weighed by
  // 0.5.
  double jy = std::sqrt(network.factor(1)) * ((drop(0, -1, 0) + drop(0, 1, 0)) / 2);
  double jz = std::sqrt(network.factor(2)) * ((drop(0, 0, -1) + drop(0, 0, 1)) / 2);
  // Multiplying by the length makes the result relative, so that a uniform sample, which carries 1
  // / length, comes out as 1.
  return std::sqrt(jx * jx + jy * jy + jz * jz) * network.length(roles.nx);
}

template <>
std::uint16_t Encoded<std::uint16_t>(double value) {
  return vorn::FieldSample(value, 65535);
}
template <>
float Encoded<float>(double value) {
  return static_cast<float>(value);
}

// Turn is used both ways here, first to bring the turned sizes back to the sample's and then to
// take each cell of the sample to the turned volume, so it must be its own inverse. One slice is
// held in memory at a time.
void StoreCells(const std::string& path, bool stack, const Volume& roles, int axis, FieldFormat format,
                const std::function<double(int x, int y, int z)>& value) {
  int nx = roles.nx, ny = roles.ny, nz = roles.nz;
  Turn(axis, nx, ny, nz);
  // Stays empty for an image, which is written straight to `path`. For a stack the slices go to
  // the path this object gives, and an error before the commit leaves them uncommitted.
  std::optional<imgio::OutputDirectory> directory;
  if (stack) directory.emplace(path, IsFieldEntry);
  WithSampleType(format, [&]<class T>() {
    std::vector<T> slice(static_cast<std::size_t>(nx) * ny);
    for (int z = 0; z < nz; ++z) {
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          int tx = x, ty = y, tz = z;
          Turn(axis, tx, ty, tz);
          slice[static_cast<std::size_t>(y) * nx + x] = Encoded<T>(value(tx, ty, tz));
        }
      StoreFieldSlice(stack ? imgio::NumberedSliceName(directory->path(), z, nz) : path, nx, ny, slice.data(), format);
    }
  });
  if (directory) directory->commit();
}

bool IsFieldEntry(std::string_view name) { return imgio::IsNumberedSliceName(name) || imgio::IsTemporaryName(name); }

void StoreFieldSlice(const std::string& path, int nx, int ny, const std::uint16_t* codes, FieldFormat) {
  std::vector<const std::uint16_t*> rows(ny);
  // The rows point into `codes` without copying, so the samples must stay in place until the image
  // is stored.
  for (int y = 0; y < ny; ++y) rows[y] = codes + static_cast<std::size_t>(y) * nx;
  imgio::StoreImageFile(path, nx, ny, 16, rows);
}

void StoreFieldSlice(const std::string& path, int nx, int ny, const float* numbers, FieldFormat format) {
  imgio::StoreFloatImageFile(path, nx, ny, numbers,
                             format == FieldFormat::kFloat32Deflate ? imgio::FloatCompression::kDeflate
                                                                    : imgio::FloatCompression::kNone);
}

// The pixel is first placed in the sample's own orientation and then turned. In a sample of 64 x
// 48 x 32, pixel (10, 5) is cell (10, 24, 5) for axis z and cell (10, 5, 16) for the other two,
// before Turn.
void PicturedPlane::cell(int px, int py, int& x, int& y, int& z) const {
  x = px;
  y = axis == 2 ? ny / 2 : py;
  z = axis == 2 ? py : nz / 2;
  Turn(axis, x, y, z);
}

std::string PicturedPlane::where() const {
  std::string where = std::string(", axis ") + kAxisNames[axis];
  if (nz > 1) where += axis == 2 ? ", slice y = " + std::to_string(ny / 2) : ", slice z = " + std::to_string(nz / 2);
  return where;
}

namespace {

PicturedPlane PlaneOf(const Volume& turnedMask, int axis) {
  int nx = turnedMask.nx, ny = turnedMask.ny, nz = turnedMask.nz;
  Turn(axis, nx, ny, nz);
  return {axis, nx, ny, nz};
}

}  // namespace

// The size of plane_ is taken from pictured_, so pictured_ must stay declared first in the class.
SlicePictures::SlicePictures(const Volume& turnedMask, int axis)
    : pictured_(PlaneOf(turnedMask, axis)), plane_(pictured_.width(), pictured_.height()) {
  for (int py = 0; py < plane_.height; ++py)
    for (int px = 0; px < plane_.width; ++px) {
      int x, y, z;
      pictured_.cell(px, py, x, y, z);
      // Pore starts as carrying no current. store() changes only the cells that conduct, so pore
      // off the conducting clusters keeps this kind.
      if (turnedMask.cells[turnedMask.index(x, y, z)]) plane_.kinds[plane_.at(px, py)] = CellKind::kDeadPore;
    }
}

void StoreSlicePictures(const std::string& directory, const PicturedPlane& pictured, const Plane& potentials,
                        const Plane& currents, const std::vector<multigrid::Step>& history,
                        const multigrid::SolveOptions& aims) {
  const std::string where = pictured.where();
  MakeDirectory(directory);
  const auto [potential, current, convergence] = SlicePictureNames(pictured.axis);
  // The potential has a fixed scale from 0 to 1, so pictures of different axes compare directly;
  // the scale of the current density is fitted to its own plane.
  StorePicture(directory + "/" + potential, potentials, ColourMap::kViridis, 0, 1, "potential" + where);
  StorePicture(directory + "/" + current, currents, ColourMap::kInferno, 0, ScaleTop(currents),
               "current density / uniform" + where);
  StoreConvergence(directory + "/" + convergence, history, aims,
                   std::string("convergence, axis ") + kAxisNames[pictured.axis]);
}

std::array<std::string, 3> SlicePictureNames(int axis) {
  const std::string letter(1, kAxisNames[axis]);
  return {"potential_" + letter + ".png", "current_" + letter + ".png", "convergence_" + letter + ".svg"};
}

void SlicePictures::store(const std::string& directory, const Volume& roles, const multigrid::Field<double>* potential,
                          const multigrid::Network& network, const std::vector<multigrid::Step>& history,
                          const multigrid::SolveOptions& aims) const {
  // Working on copies keeps plane_ as the constructor left it, which lets this method be const.
  // With a null potential the three files are still written, with all pore shown as without
  // current.
  Plane potentials = plane_, currents = plane_;
  if (potential)
    for (int py = 0; py < plane_.height; ++py)
      for (int px = 0; px < plane_.width; ++px) {
        int x, y, z;
        pictured_.cell(px, py, x, y, z);
        if (!Conducts(roles, x, y, z)) continue;
        std::size_t i = plane_.at(px, py);
        potentials.kinds[i] = currents.kinds[i] = CellKind::kValue;
        potentials.values[i] = static_cast<float>(potential->line(z, y)[x]);
        currents.values[i] = static_cast<float>(CurrentDensity(roles, *potential, network, x, y, z));
      }

  StoreSlicePictures(directory, pictured_, potentials, currents, history, aims);
}

}  // namespace study
