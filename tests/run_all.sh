#!/bin/sh
# Installs what the tests need (Debian packages, only those missing), then
# builds and tests the suite twice: a Release build, and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; between them, each fuzz
# target runs for a minute.  Last, the kernel tests under ThreadSanitizer:
# the threaded sweeps must never read a row while another thread writes it.
set -eu
cd "$(dirname "$0")/.."

. scripts/need_packages.sh
need_packages $BUILD_PACKAGES libgtest-dev python3-numpy python3-scipy python3-tifffile python3-pytest \
  python3-pil libtiff-tools clang libclang-rt-14-dev libopenmpi-dev openmpi-bin

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

VORN_TESTS=build/tests fuzz/run.sh 60 build-fuzz

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Release -DVORN_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# ASLR off: ThreadSanitizer's memory layout does not fit every kernel's
# randomised mappings.
cmake -S . -B build-threads -DCMAKE_BUILD_TYPE=Release -DVORN_SANITIZE_THREADS=ON
cmake --build build-threads -j "$jobs" --target solver_kernels_test
setarch "$(uname -m)" -R build-threads/tests/solver_kernels_test --gtest_brief=1
