// What a solve on slabs leaves to look at, as vorn stores it (study's
// fields.h): the potential and the current density of every cell, and the
// pictures of the middle slice, when each rank holds a slab of the turned
// sample.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fields.h"
#include "grid.h"
#include "ranks.h"
#include "slab.h"
#include "solver.h"
#include "volume.h"

namespace distributed {

// The current density of the cells of this rank's slab of the turned
// sample (study::CurrentDensity), which needs the roles, phases and
// potential of the neighbouring slabs' faces: these are exchanged once, at construction
// (every rank at once; the potential's halo planes receive them).  Then
// each call copies the three planes around its cell's plane, unless they
// are those of the last call, into a window that study::CurrentDensity
// reads: cells taken plane by plane cost a pass over the slab.
class SlabCurrents {
 public:
  SlabCurrents(const Ranks& ranks, const multigrid::Volume& roles, multigrid::Field<double>& potential,
               const multigrid::Network& network);
  double operator()(int x, int y, int z);
  // The first plane of the slab above: its roles and phases (null without).
  const std::uint8_t* rolesAbove() const { return above_.data(); }
  const std::uint8_t* phasesAbove() const { return phases_ ? phasesAbove_.data() : nullptr; }

 private:
  const multigrid::Volume& roles_;
  const multigrid::Field<double>& potential_;
  multigrid::Network network_;
  const multigrid::Volume* phases_;  // the network's, when it has phases
  std::vector<std::uint8_t> below_, above_;  // the neighbours' faces; solid beyond the sample's ends
  std::vector<std::uint8_t> phasesBelow_, phasesAbove_;
  multigrid::Volume window_, phaseWindow_;
  multigrid::Field<double> windowPotential_;
  int loaded_ = -2;  // the slab plane at the window's middle
};

// The sample's slabs and the turned sample's, for one axis.
struct Turning {
  int axis;
  const Slab& sample;  // its mask may be gone: sizes come from its listing
  std::vector<int> turnedBounds;
};

// study::StoreCells on slabs: `value(x, y, z)` of each cell of this rank's
// slab of the turned sample (`roles` gives its sizes), encoded as `format`
// asks, turned back to the sample's slabs (TurnSlab) and written by each
// rank, its own slices under vorn's names (numbered over the whole stack),
// into a directory that rank 0 puts in place whole once every rank has.  A
// failure on any rank ends every rank and leaves the old directory as it was.
void StoreSlabCells(const Ranks& ranks, const std::string& path, const Turning& turning,
                    const multigrid::Volume& roles, study::FieldFormat format,
                    const std::function<double(int x, int y, int z)>& value);

// study::SlicePictures on slabs: each rank notes its cells of the pictured
// plane (the sample's z = Nz / 2, or y = Ny / 2 for axis z) from the turned
// mask before its clusters are sorted out; store() gathers their kinds,
// potential and current density onto rank 0, which writes vorn's
// potential_<a>.png, current_<a>.png and convergence_<a>.svg.
class SlabPictures {
 public:
  SlabPictures(const multigrid::Volume& turnedMask, const Turning& turning, int rank);
  // `currents` is null when nothing percolates (then so is `potential`).
  void store(const Ranks& ranks, const std::string& directory, const multigrid::Volume& roles,
             const multigrid::Field<double>* potential, SlabCurrents* currents,
             const std::vector<multigrid::Step>& history, const multigrid::SolveOptions& aims) const;

 private:
  struct Cell {
    int px, py;   // in the picture
    int x, y, z;  // in this rank's slab of the turned sample
    bool pore;
  };
  study::PicturedPlane pictured_;
  std::vector<Cell> cells_;  // this rank's, plane by plane of the slab
};

}  // namespace distributed
