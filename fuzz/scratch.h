// A directory of the fuzz target's own for the files it makes of its inputs,
// in memory where the system has /dev/shm, made on first use.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

// `name` tells the targets' directories apart: "/dev/shm/fuzz-<name>-XXXXXX".
inline const std::string& ScratchDirectory(const char* name) {
  static const std::string root = [name] {
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/fuzz-") + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return root;
}
