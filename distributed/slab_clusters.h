// Which pore cells carry current, when each rank holds a slab of the sample.
#pragma once

#include "clusters.h"
#include "ranks.h"
#include "volume.h"

namespace distributed {

// multigrid::SortClusters for a sample split in slabs of whole planes,
// `slab` being this rank's (nonzero = pore): replaces each cell by its Role
// and returns the census of the whole sample, on every rank.
//
// Each rank labels its own slab; only the clusters that reach a face of the
// slab can continue on another rank.  Each rank hands the runs of its first
// plane down to the rank below, which finds where they overlap runs of its
// last plane: one pair of clusters to merge per overlap.  Rank 0 gathers the
// pairs and the electrode faces each such cluster touches, merges them with
// a union-find, and hands back to each rank the faces its clusters touch
// once merged.  The messages are bounded by the runs of two planes per rank.
// A failure on any rank ends the run through Ranks::Together.
// With `periodicSides`, the sides y and z join the opposite ones (z: the
// first slab's first plane and the last slab's last).  `threads` label the
// slab (multigrid::ClusterRuns).
multigrid::ClusterCensus SortSlabClusters(multigrid::Volume& slab, const Ranks& ranks, bool periodicSides = false,
                                          int threads = 1);

// multigrid::SortCellClusters on slabs: each rank joins its clusters across
// the side x keeping their periods (multigrid::PeriodForest), and rank 0
// merges the face clusters with their periods as above, the overlaps
// across slab faces being of one period; a set that meets itself a period
// away crosses the cell.
multigrid::ClusterCensus SortSlabCellClusters(multigrid::Volume& slab, const Ranks& ranks, int threads = 1);

}  // namespace distributed
