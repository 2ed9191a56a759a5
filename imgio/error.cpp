#include "error.h"

#include <cstdio>
#include <new>

namespace imgio {

void Error(const std::string& message) { throw Failure(message); }

void Warn(const std::string& text) { std::fprintf(stderr, "%s (warning).\n", text.c_str()); }

int RunTool(int (*body)(int, char**), int argc, char** argv) {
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
