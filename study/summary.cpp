/*
 * Formats the results of one axis as aligned lines on standard output, parses numeric options
 * strictly, and rations progress lines on standard error. While a solve runs its steps come
 * through step(), and its last one through finish(); both go to print(), whose record of axis,
 * time and iteration decides whether the next line is due or a repeat. Notes keep a separate time,
 * measured from the object's creation, while steps go by the seconds they carry.
 */
#include "summary.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "error.h"

namespace study {

// Needs at least one phase, since phases[0] is read unconditionally, and a nonzero cell count to
// divide by.
void PrintSummary(const AxisResult& r) {
  auto line = [](const char* name, const std::string& value) { std::printf("  %-24s%s\n", name, value.c_str()); };
  auto format = [](const char* f, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, f, values...);
    return std::string(text);
  };
  std::printf("axis %c\n", r.axis);
  line("size", r.stack ? format("%d x %d x %d", r.nx, r.ny, r.nz) : format("%d x %d", r.nx, r.ny));
  if (!r.slices.empty()) line("slices", r.slices);
  if (!r.ranks.empty()) line("ranks", r.ranks);
  const auto& d = r.voxelSize;
  line("voxel size", (r.stack ? format("%g x %g x %g", d[0], d[1], d[2]) : format("%g x %g", d[0], d[1])) +
                         (r.voxelUnit.empty() ? "" : " " + r.voxelUnit) + " (" + r.voxelSource + ")");
  line("electrodes", r.faceElectrodes ? "on the faces (length Nx)" : "a cell outside (length Nx + 1)");
  if (r.periodicSides) line("sides", "periodic");
  // A mask of one phase of conductivity 1 is described by its porosity; a
  // sample of phases by each one's values, conductivity and share.
  const bool phased = r.phases.size() > 1 || r.phases[0].conductivity != 1;
  for (std::size_t k = 0; phased && k < r.phases.size(); ++k)
    line(format("phase %zu", k + 1).c_str(), format("values %s, conductivity %g, fraction %.6f",
                                                   r.phases[k].values.text().c_str(), r.phases[k].conductivity,
                                                   r.fraction(k)));
  line(phased ? "conducting fraction" : "porosity", format("%.6f", r.porosity()));
  line("percolating fraction", format("%.6f", r.percolatingFraction()));
  // sigma() is 0 when nothing percolates, so "inf" is written out instead of dividing by it; with
  // no conducting cell at all the tortuosity would be 0 / 0, which is NaN.
  const bool finite = r.sigma() > 0;
  line("relative conductivity", format("%.8e", r.sigma()));
  if (phased) line("bounds", format("%.8e (harmonic) to %.8e (arithmetic)", r.harmonicBound(), r.arithmeticBound()));
  line("formation factor", finite ? format("%.6f", r.formationFactor()) : "inf");
  line("tortuosity factor", finite ? format("%.6f", r.tortuosityFactor()) : "inf");
  if (!r.percolates) {
    line("status", "not percolating: no pore cluster joins both electrodes");
  } else {
    line("current 0", format("%.8e", r.last.current0));
    line("current 1", format("%.8e", r.last.current1));
    line("current difference", format("%.2e relative", r.currentDifference()));
    line("error estimate", format("%.2e relative", r.last.errorEstimate));
    line("iterations", format("%d (relative residual %.2e, levels %zu)", r.last.iteration, r.last.residual,
                              r.hierarchy.size()));
    line("status", r.converged ? format("converged (tolerance %.1e, accuracy %.1e)", r.tolerance, r.accuracy)
                               : format("not converged within %d iterations", r.maxIterations));
  }
  line("seconds", format("%.3f (reading %.3f, clusters %.3f, setup %.3f)", r.seconds, r.readSeconds,
                         r.clusterSeconds, r.setupSeconds));
  line("peak memory",
       format("%lld bytes (%.1f per cell)", r.peakBytes, static_cast<double>(r.peakBytes) / r.cells));
}

// Linux gives the peak on the VmHWM line, in units of 1024 bytes. The result is 0 when the file
// cannot be opened or has no such line.
long long PeakMemory() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %lld", &kib) == 1) break;
  std::fclose(status);
  return kib * 1024;
}

double ParseNumber(const char* program, const std::string& option, const char* text, double low, double high) {
  char* end;
  double value = std::strtod(text, &end);
  // "12x" stops at the x and an empty text at its start, so both fail. The range test is negated
  // because strtod accepts "nan", for which both comparisons are false.
  if (end == text || *end != '\0' || !(value >= low && value <= high))
    imgio::Error(std::string(program) + ": bad number for " + option + ": " + text);
  return value;
}

int ParseCount(const char* program, const std::string& option, const char* text, int low, int high) {
  // Going through double lets "1e3" count as 1000 while 2.5 is refused, and the range check keeps
  // the cast to int within bounds.
  double value = ParseNumber(program, option, text, low, high);
  if (value != std::floor(value)) imgio::Error(std::string(program) + ": bad number for " + option + ": " + text);
  return static_cast<int>(value);
}

void Progress::note(const std::string& what, bool phase) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // A phase skips the spacing but not the opening quarter second. lastNote_ moves for phases too,
  // so a slice line soon after one is held back.
  if (quiet_ || seconds < kInterval || (!phase && seconds < lastNote_ + kInterval)) return;
  if (phase) std::fprintf(stderr, "%s: %s\n", program_, what.c_str());
  else std::fprintf(stderr, "%s: %s  %.2f s\n", program_, what.c_str(), seconds);
  lastNote_ = seconds;
}

void Progress::reading(int slice, int count, const std::string& suffix) {
  // The product is taken in 64 bits, as 100 * slice passes the int range from slice 21,474,837 on.
  // The count must not be 0.
  note("reading slice " + std::to_string(slice) + " of " + std::to_string(count) + suffix + " (" +
       std::to_string(100 * static_cast<std::int64_t>(slice) / count) + " %)");
}

void Progress::step(char axis, const multigrid::Step& step) {
  // axis_ starts at 0, which matches no axis letter, so the first step after a change of axis is
  // printed at once. A skipped step leaves lastStep_ alone.
  if (quiet_ || (axis == axis_ && step.seconds < lastStep_ + kInterval)) return;
  print(axis, step);
}

void Progress::finish(char axis, const multigrid::Step& step) {
  if (!quiet_ && (axis != axis_ || step.iteration != iteration_)) print(axis, step);
}

void Progress::print(char axis, const multigrid::Step& step) {
  std::fprintf(stderr, "%s: axis %c  iteration %4d  residual %.2e  currents %.9f %.9f  %.2f s\n", program_, axis,
               step.iteration, step.residual, step.current0, step.current1, step.seconds);
  axis_ = axis;
  lastStep_ = step.seconds;
  iteration_ = step.iteration;
}

}  // namespace study
