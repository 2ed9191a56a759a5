// tikmar: runs a command line through the command interpreter and reports on
// standard error how many seconds it took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/wait.h>

namespace {

// The command's own exit status, as a shell gives it: 128 + the signal for a
// command killed by one, 127 when no interpreter could be started.
int CommandStatus(int status) {
  if (status == -1) return 127;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage : tikmar command\n", stderr);
    return 1;
  }
  // Joined as they stand, unquoted: the interpreter splits the line again.
  std::string command;
  try {
    command = argv[1];
    for (int i = 2; i < argc; ++i) (command += ' ') += argv[i];
  } catch (const std::bad_alloc&) {
    std::fputs("memory allocation erorr.\n", stderr);
    return 1;
  }

  // A monotonic wall clock: the time spent in the command is not this
  // process's processor time, and the clock must not jump with the date.
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  int status = std::system(command.c_str());
  long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::fprintf(stderr, "%lf\n", static_cast<double>(elapsed) / 1000);
  return CommandStatus(status);
}
