// The engine a user would otherwise pick for vorn_mpi's problem: hypre's
// BoomerAMG-preconditioned CG on the same resistor network, assembled as a
// sparse matrix.  Built and run by bench/mpi_scaling.py only (Debian's
// libhypre-dev), never part of the suite's build.
//
//     mpirun -np N hypre_network ROLES NX NY NZ TOLERANCE
//
// ROLES: NX * NY * NZ bytes, x fastest, 1 for a cell of a cluster that joins
// both electrode faces (x = 0 and x = NX - 1), 0 elsewhere; the clusters are
// sorted out by the caller, as vorn does before it solves.  Each rank
// assembles the rows of its slab of z planes.  Prints one line from rank 0:
//     setup_s solve_s iterations sigma peak_bytes_all_ranks
#include <HYPRE.h>
#include <HYPRE_krylov.h>
#include <HYPRE_parcsr_ls.h>
#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long PeakBytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long long kib = 0;
  char line[256];
  while (status && std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %lld", &kib) == 1) break;
  if (status) std::fclose(status);
  return kib * 1024;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  HYPRE_Init();
  int rank, ranks;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  if (argc != 6) {
    if (rank == 0) std::fprintf(stderr, "usage : hypre_network ROLES NX NY NZ TOLERANCE\n");
    MPI_Finalize();
    return 1;
  }
  const int nx = std::atoi(argv[2]), ny = std::atoi(argv[3]), nz = std::atoi(argv[4]);
  const double tolerance = std::atof(argv[5]);
  const std::int64_t plane = static_cast<std::int64_t>(nx) * ny;
  const int z0 = static_cast<int>(static_cast<std::int64_t>(nz) * rank / ranks);
  const int z1 = static_cast<int>(static_cast<std::int64_t>(nz) * (rank + 1) / ranks);

  // The slab and one plane either side, for the links that leave it.
  const int lo = z0 > 0 ? z0 - 1 : z0, hi = z1 < nz ? z1 + 1 : z1;
  std::vector<std::uint8_t> roles(plane * (hi - lo));
  FILE* file = std::fopen(argv[1], "rb");
  if (!file || std::fseek(file, plane * lo, SEEK_SET) != 0 ||
      std::fread(roles.data(), 1, roles.size(), file) != roles.size()) {
    std::fprintf(stderr, "%s : not read.\n", argv[1]);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  std::fclose(file);
  const double start = Now();
  // Debian builds hypre with 32-bit numbers; a hypre built with 64-bit ones takes them as well.
  const MPI_Datatype number = sizeof(HYPRE_BigInt) == 8 ? MPI_INT64_T : MPI_INT32_T;

  // Global row numbers: the cells in the solve, rank after rank, in storage order.
  std::vector<HYPRE_BigInt> row(roles.size(), -1);
  HYPRE_BigInt own = 0;
  for (std::int64_t i = plane * (z0 - lo); i < plane * (z1 - lo); ++i)
    if (roles[i]) row[i] = own++;
  HYPRE_BigInt first = 0;
  MPI_Exscan(&own, &first, 1, number, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0) first = 0;
  for (auto& r : row)
    if (r >= 0) r += first;
  // The neighbours' numbers for the halo planes.
  const int below = rank > 0 ? rank - 1 : MPI_PROC_NULL, above = rank + 1 < ranks ? rank + 1 : MPI_PROC_NULL;
  HYPRE_BigInt* bottom = row.data() + plane * (z0 - lo);
  HYPRE_BigInt* top = row.data() + plane * (z1 - 1 - lo);
  MPI_Sendrecv(top, static_cast<int>(plane), number, above, 0, row.data(), static_cast<int>(plane), number,
               below, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Sendrecv(bottom, static_cast<int>(plane), number, below, 1, top + plane, static_cast<int>(plane),
               number, above, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

  HYPRE_IJMatrix matrix;
  HYPRE_IJVector rhs, solution;
  HYPRE_IJMatrixCreate(MPI_COMM_WORLD, first, first + own - 1, first, first + own - 1, &matrix);
  HYPRE_IJMatrixSetObjectType(matrix, HYPRE_PARCSR);
  HYPRE_IJMatrixInitialize(matrix);
  HYPRE_IJVectorCreate(MPI_COMM_WORLD, first, first + own - 1, &rhs);
  HYPRE_IJVectorSetObjectType(rhs, HYPRE_PARCSR);
  HYPRE_IJVectorInitialize(rhs);
  HYPRE_IJVectorCreate(MPI_COMM_WORLD, first, first + own - 1, &solution);
  HYPRE_IJVectorSetObjectType(solution, HYPRE_PARCSR);
  HYPRE_IJVectorInitialize(solution);
  for (int z = z0; z < z1; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const std::int64_t i = (z - lo) * plane + static_cast<std::int64_t>(y) * nx + x;
        if (row[i] < 0) continue;
        HYPRE_BigInt columns[7];
        double values[7];
        int n = 1;
        double diagonal = (x == 0) + (x == nx - 1);
        auto link = [&](bool inside, std::int64_t j) {
          if (!inside || row[j] < 0) return;
          columns[n] = row[j];
          values[n++] = -1;
          diagonal += 1;
        };
        link(x > 0, i - 1);
        link(x < nx - 1, i + 1);
        link(y > 0, i - nx);
        link(y < ny - 1, i + nx);
        link(z > 0, i - plane);
        link(z < nz - 1, i + plane);
        columns[0] = row[i];
        values[0] = diagonal;
        HYPRE_IJMatrixSetValues(matrix, 1, &n, &row[i], columns, values);
        double b = x == nx - 1 ? 1.0 : 0.0, guess = (x + 1.0) / (nx + 1);
        HYPRE_IJVectorSetValues(rhs, 1, &row[i], &b);
        HYPRE_IJVectorSetValues(solution, 1, &row[i], &guess);
      }
  HYPRE_IJMatrixAssemble(matrix);
  HYPRE_IJVectorAssemble(rhs);
  HYPRE_IJVectorAssemble(solution);
  HYPRE_ParCSRMatrix A;
  HYPRE_ParVector b, x;
  HYPRE_IJMatrixGetObject(matrix, reinterpret_cast<void**>(&A));
  HYPRE_IJVectorGetObject(rhs, reinterpret_cast<void**>(&b));
  HYPRE_IJVectorGetObject(solution, reinterpret_cast<void**>(&x));

  HYPRE_Solver pcg, amg;
  HYPRE_ParCSRPCGCreate(MPI_COMM_WORLD, &pcg);
  HYPRE_PCGSetTol(pcg, tolerance);
  HYPRE_PCGSetMaxIter(pcg, 1000);
  HYPRE_PCGSetTwoNorm(pcg, 1);
  HYPRE_BoomerAMGCreate(&amg);
  HYPRE_BoomerAMGSetMaxIter(amg, 1);
  HYPRE_BoomerAMGSetTol(amg, 0.0);
  HYPRE_BoomerAMGSetCoarsenType(amg, 10);  // HMIS
  HYPRE_BoomerAMGSetInterpType(amg, 6);    // extended+i
  HYPRE_BoomerAMGSetPMaxElmts(amg, 4);
  HYPRE_BoomerAMGSetAggNumLevels(amg, 1);
  HYPRE_BoomerAMGSetStrongThreshold(amg, 0.5);
  HYPRE_BoomerAMGSetRelaxType(amg, 8);  // symmetric hybrid Gauss-Seidel
  HYPRE_PCGSetPrecond(pcg, reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSolve),
                      reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSetup), amg);
  HYPRE_ParCSRPCGSetup(pcg, A, b, x);
  const double setup = Now() - start;
  HYPRE_ParCSRPCGSolve(pcg, A, b, x);
  const double solve = Now() - start - setup;
  HYPRE_Int iterations;
  HYPRE_PCGGetNumIterations(pcg, &iterations);

  // The current into the electrode at 0: the first column's potentials.
  double current = 0;
  for (int z = z0; z < z1; ++z)
    for (int y = 0; y < ny; ++y) {
      const std::int64_t i = (z - lo) * plane + static_cast<std::int64_t>(y) * nx;
      double v;
      if (row[i] >= 0 && HYPRE_IJVectorGetValues(solution, 1, &row[i], &v) == 0) current += v;
    }
  MPI_Allreduce(MPI_IN_PLACE, &current, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  long long peak = PeakBytes();
  MPI_Allreduce(MPI_IN_PLACE, &peak, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0)
    std::printf("%.3f %.3f %d %.8e %lld\n", setup, solve, static_cast<int>(iterations),
                current / (static_cast<double>(ny) * nz / (nx + 1)), peak);
  HYPRE_Finalize();
  MPI_Finalize();
  return 0;
}
