/*
 * Turns a solved slab into stored fields and pictures. SlabCurrents fetches the neighbours' faces
 * once and then computes current densities through a window of three planes. StoreSlabCells
 * evaluates a function for every cell, turns the result back to the sample's own slabs and lets
 * each rank write its slices. SlabPictures notes its pixels while the mask still tells pore from
 * solid, and later gathers their values on rank 0. Constructing SlabCurrents and both ways of
 * storing exchange messages, so every rank must take part, in the same order, even one that holds
 * no pixel.
 */
#include "slab_fields.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "clusters.h"
#include "csi.h"
#include "output_file.h"
#include "pictures.h"
#include "sample.h"
#include "slab_turn.h"

namespace distributed {
namespace {

using multigrid::Volume;

// Works in two layouts: `turned` follows this rank's slab of the turned sample, `cells` its slab
// of the sample as listed. TurnSlab moves the values between them and is called by every rank,
// outside Together.
template <class T>
void StoreAs(const Ranks& ranks, const std::string& path, const Turning& turning, const Volume& roles,
             study::FieldFormat format, const std::function<double(int x, int y, int z)>& value) {
  const Slab& sample = turning.sample;
  const int nx = sample.listing.width, ny = sample.listing.height, rank = ranks.rank();
  const int depth = sample.end(rank) - sample.begin(rank);
  std::vector<T> turned, cells;
  ranks.Together([&] {
    turned.resize(roles.count());
    T* at = turned.data();
    // x runs fastest and z slowest, and `value` is called in that order, so a SlabCurrents behind
    // it loads its window once per plane.
    for (int z = 0; z < roles.nz; ++z)
      for (int y = 0; y < roles.ny; ++y)
        for (int x = 0; x < roles.nx; ++x) *at++ = study::Encoded<T>(value(x, y, z));
    cells.resize(static_cast<std::size_t>(nx) * ny * depth);
  });
  TurnSlab(ranks, turning.axis, roles.nx, roles.ny, turning.turnedBounds, sample.bounds, turned.data(), cells.data());
  turned = {};
  // Rank 0 makes the directory, every rank writes its slices into it, and
  // rank 0 puts it in place once all have (a failure anywhere removes it).
  std::optional<imgio::OutputDirectory> directory;
  // Without a stack no directory is made, and the single slice goes straight to `path`.
  ranks.Together([&] {
    if (ranks.root() && sample.listing.stack) directory.emplace(path, study::IsFieldEntry);
  });
  // Only rank 0 holds `directory`, so the others learn here where to write; all of them must join
  // the broadcast, stack or not.
  const std::string staging = ranks.Broadcast(directory ? directory->path() : "");
  ranks.Together([&] {
    for (int z = 0; z < depth; ++z)
      study::StoreFieldSlice(
          sample.listing.stack ? imgio::NumberedSliceName(staging, sample.begin(rank) + z, sample.planes) : path, nx,
          ny, cells.data() + static_cast<std::size_t>(z) * nx * ny, format);
  });
  // A step of its own, because a commit inside the one above could come while other ranks are
  // still writing.
  ranks.Together([&] {
    if (directory) directory->commit();
  });
}

// What a rank sends rank 0 of a pixel of a picture.
struct Pixel {
  // Sent as raw bytes and copied back with memcpy, so the members must stay plain values, without
  // pointers or strings.
  std::int32_t px, py;
  float potential, current;
  study::CellKind kind;
};

}  // namespace

// `potential` must hold its final values by now: its halo planes are filled here once, and a later
// change would leave them out of date.
SlabCurrents::SlabCurrents(const Ranks& ranks, const Volume& roles, multigrid::Field<double>& potential,
                           const multigrid::Network& network)
    : roles_(roles), potential_(potential), network_(network), phases_(network.phases) {
  const std::size_t plane = static_cast<std::size_t>(roles.nx) * roles.ny;
  ranks.Together([&] {
    // A slab at an end of the sample has no neighbour there unless the sides are periodic, and
    // this fill then stays in place.
    below_.assign(plane, multigrid::kAtZero);
    above_.assign(plane, multigrid::kAtZero);
    window_ = Volume::Zeros(roles.nx, roles.ny, 3);
    windowPotential_ = multigrid::Field<double>(multigrid::Layout(roles.nx, roles.ny, 3));
    if (phases_) {
      phasesBelow_.assign(plane, 0);
      phasesAbove_.assign(plane, 0);
      phaseWindow_ = Volume::Zeros(roles.nx, roles.ny, 3);
      // `network_` is this object's own copy. Its phases now point at the window, which is what
      // study::CurrentDensity is to read, while `phases_` still points at the slab's, from which
      // the window is filled.
      network_.phases = &phaseWindow_;
    }
  });
  const bool ring = network.periodicSides;
  ranks.ExchangeFaces(roles.line(0, 0), roles.line(0, roles.nz - 1), below_.data(), above_.data(), plane, ring);
  if (phases_)
    ranks.ExchangeFaces(phases_->line(0, 0), phases_->line(0, roles.nz - 1), phasesBelow_.data(),
                        phasesAbove_.data(), plane, ring);
  // Sized by the layout's plane and not by nx * ny, as whole planes of the field are exchanged.
  ranks.ExchangeFaces(potential.plane(0), potential.plane(roles.nz - 1), potential.plane(-1),
                      potential.plane(roles.nz), potential.layout().plane * sizeof(double), ring);
}

double SlabCurrents::operator()(int x, int y, int z) {
  // `loaded_` starts at -2, which is no plane of the slab, so the first call fills the window.
  if (z != loaded_) {
    const std::size_t plane = static_cast<std::size_t>(roles_.nx) * roles_.ny;
    for (int k = 0; k < 3; ++k) {
      // With 4 planes and z = 3 this runs over 2, 3 and 4; plane 4 equals nz, so its roles come
      // from `above_`. For z = 0 it starts at -1, and they come from `below_`.
      const int from = z - 1 + k;  // the potential's halo planes hold the neighbours' faces
      const std::uint8_t* roles = from < 0 ? below_.data() : from == roles_.nz ? above_.data() : roles_.line(0, from);
      std::memcpy(window_.line(0, k), roles, plane);
      if (phases_)
        std::memcpy(phaseWindow_.line(0, k),
                    from < 0 ? phasesBelow_.data() : from == roles_.nz ? phasesAbove_.data() : phases_->line(0, from),
                    plane);
      // Copied row by row, since the field's layout is not the plain nx * ny of the roles.
      for (int row = 0; row < roles_.ny; ++row)
        std::memcpy(windowPotential_.line(k, row), potential_.line(from, row), roles_.nx * sizeof(double));
    }
    loaded_ = z;
  }
  // The cell's own plane is the middle one of the window, hence 1 whatever z is.
  return study::CurrentDensity(window_, windowPotential_, network_, x, y, 1);
}

void StoreSlabCells(const Ranks& ranks, const std::string& path, const Turning& turning, const Volume& roles,
                    study::FieldFormat format, const std::function<double(int x, int y, int z)>& value) {
  // The format is known only at run time; WithSampleType picks the matching sample type T, and
  // StoreAs is compiled for each.
  study::WithSampleType(format, [&]<class T>() { StoreAs<T>(ranks, path, turning, roles, format, value); });
}

SlabPictures::SlabPictures(const Volume& turnedMask, const Turning& turning, int rank)
    : pictured_{turning.axis, turning.sample.listing.width, turning.sample.listing.height, turning.sample.planes} {
  const int begin = turning.turnedBounds[rank], end = turning.turnedBounds[rank + 1];
  for (int py = 0; py < pictured_.height(); ++py)
    for (int px = 0; px < pictured_.width(); ++px) {
      int x, y, z;
      pictured_.cell(px, py, x, y, z);
      // `z` counts through the whole turned sample. For a slab from 32 to 64, a pixel at z = 40 is
      // kept as plane 8, and one at 64 is left to the next rank.
      if (z < begin || z >= end) continue;
      // Whether the cell is pore is kept here, because the mask's cells are later replaced by
      // roles.
      cells_.push_back({px, py, x, y, z - begin, turnedMask.cells[turnedMask.index(x, y, z - begin)] != 0});
    }
  // Picture order may jump between planes at each pixel, and every jump would make SlabCurrents
  // copy three planes again. Sorted by z, each plane is loaded once.
  std::stable_sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) { return a.z < b.z; });
}

void SlabPictures::store(const Ranks& ranks, const std::string& directory, const Volume& roles,
                         const multigrid::Field<double>* potential, SlabCurrents* currents,
                         const std::vector<multigrid::Step>& history, const multigrid::SolveOptions& aims) const {
  std::vector<char> mine;
  ranks.Together([&] {
    mine.resize(cells_.size() * sizeof(Pixel));
    for (std::size_t k = 0; k < cells_.size(); ++k) {
      const Cell& c = cells_[k];
      Pixel pixel{c.px, c.py, 0, 0, c.pore ? study::CellKind::kDeadPore : study::CellKind::kSolid};
      // `currents` is used only when `potential` is given, so the two must be passed together.
      // Pore cells that do not conduct keep the kind kDeadPore and zero values.
      if (potential && roles.cells[roles.index(c.x, c.y, c.z)] == multigrid::kConducting) {
        pixel.kind = study::CellKind::kValue;
        pixel.potential = static_cast<float>(potential->line(c.z, c.y)[c.x]);
        pixel.current = static_cast<float>((*currents)(c.x, c.y, c.z));
      }
      std::memcpy(mine.data() + k * sizeof(Pixel), &pixel, sizeof(Pixel));
    }
  });
  const std::vector<char> all = ranks.Gather(mine);
  ranks.Together([&] {
    if (!ranks.root()) return;
    study::Plane potentials(pictured_.width(), pictured_.height()), currentPlane = potentials;
    // Each pixel carries its own place, so the order in which the ranks' parts arrive does not
    // matter. The slabs do not overlap, so no pixel comes twice.
    for (std::size_t at = 0; at < all.size(); at += sizeof(Pixel)) {
      Pixel pixel;
      std::memcpy(&pixel, all.data() + at, sizeof(Pixel));
      const std::size_t i = potentials.at(pixel.px, pixel.py);
      potentials.kinds[i] = currentPlane.kinds[i] = pixel.kind;
      potentials.values[i] = pixel.potential;
      currentPlane.values[i] = pixel.current;
    }
    study::StoreSlicePictures(directory, pictured_, potentials, currentPlane, history, aims);
  });
}

}  // namespace distributed
