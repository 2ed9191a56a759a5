// Which pore cells carry current.
//
// A pore cluster (face-connected: 6 neighbours in 3D, 4 in 2D) that does not
// join both electrode faces carries no current: at equilibrium it sits at
// the potential of the one electrode it touches, or at no defined potential
// when it touches none.  Only the clusters that join both faces enter the
// solve; leaving the others out keeps every coarse operator nonsingular.
#pragma once

#include <cstdint>

#include "volume.h"

namespace multigrid {

// The role of a cell once the clusters are sorted out.
enum Role : std::uint8_t {
  kIdle = 0,        // solid, or pore at potential 0 (joins only the first face, or neither)
  kConducting = 1,  // pore of a cluster that joins both faces: solved for
  kAtOne = 2,       // pore of a cluster that joins only the last face: potential 1
};

struct ClusterCensus {
  std::int64_t pore = 0;        // nonzero cells of the mask
  std::int64_t conducting = 0;  // of which in clusters joining both faces
};

// Replaces every cell of `volume` (nonzero = pore) by its Role.  The faces
// are the first and the last column (x = 0 and x = nx - 1).  Labels runs of
// pore cells along x and joins overlapping runs of neighbouring lines with a
// union-find; the run tables (about 12 bytes per run) are freed on return.
ClusterCensus SortClusters(Volume& volume);

}  // namespace multigrid
