// vorn_mpi: vorn's study of a sample, on MPI ranks that each hold a slab of
// the stack's slices.
#include <cstdio>
#include <string>

#include "ranks.h"
#include "slab.h"
#include "slab_clusters.h"
#include "solver.h"

namespace {

distributed::Ranks* g_ranks = nullptr;

int Main(int argc, char** argv) {
  const distributed::Ranks& ranks = *g_ranks;
  try {
    std::string sample, slices = "-";
    ranks.Together([&] {
      for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--quiet") continue;
        if (arg == "--slices" && k + 1 < argc) slices = argv[++k];
        else if (arg.size() > 1 && arg[0] == '-') imgio::Error("vorn_mpi: unknown option " + arg);
        else sample = arg;
      }
      if (sample.empty()) imgio::Error("vorn_mpi: no sample given (vorn_mpi --help lists the options)");
    });
    distributed::Slab slab = distributed::ReadSlab(ranks, sample, slices);
    multigrid::ClusterCensus census = distributed::SortSlabClusters(slab.mask, ranks);
    if (ranks.root()) {
      double cells = static_cast<double>(slab.mask.nx) * slab.mask.ny * slab.planes;
      std::printf("axis x\n");
      std::printf("  %-24s%.6f\n", "porosity", census.pore / cells);
      std::printf("  %-24s%.6f\n", "percolating fraction",
                  census.pore ? static_cast<double>(census.conducting) / census.pore : 0.0);
    }
  } catch (const distributed::Stopped&) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  distributed::Ranks ranks(&argc, &argv);
  g_ranks = &ranks;
  return imgio::RunTool(Main, argc, argv);
}
