#include "error.h"

#include <csignal>
#include <cstdio>
#include <new>

namespace imgio {
namespace {

// Paths in messages come from users and directories: a newline or another
// control byte in one must not split the line or reach the terminal raw.  A
// tab keeps the line whole and stays as it is.
std::string OneLine(const std::string& text) {
  std::string line;
  for (unsigned char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      line += escape;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

}  // namespace

void Error(const std::string& message) { throw Failure(OneLine(message)); }

void Warn(const std::string& text) { std::fprintf(stderr, "%s (warning).\n", OneLine(text).c_str()); }

int RunTool(int (*body)(int, char**), int argc, char** argv) {
  // Both signals would end the tool silently; ignored, the write that raised
  // them fails instead (EFBIG, EPIPE) and the tool reports it like any other.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  int status;
  try {
    status = body(argc, argv);
  } catch (const Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "memory allocation error.\n");
    return 1;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "standard output : write error.\n");
    return 1;
  }
  return status;
}

}  // namespace imgio
