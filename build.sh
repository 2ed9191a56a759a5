#!/bin/sh
# Installs what the build needs (only the missing Debian packages), then
# builds the suite in Release into build/; every program lands in build/bin.
set -eu
cd "$(dirname "$0")"
. scripts/need_packages.sh
need_packages $BUILD_PACKAGES
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
