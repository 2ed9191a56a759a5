#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan), seeds each with
# make_corpus.py and runs it for SECONDS (default 60).  A finding stops the
# run with the log's end; its input lands in BUILD/found/.
#
#   fuzz/run.sh [SECONDS [BUILD]]    BUILD defaults to build-fuzz
#
# The seeds are written with the suite's own writer: $VORN_TESTS/imgio_probe
# (default build/tests) must exist.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
targets="tiff_reader slice_listing range_list vorn_path"
cmake --build "$build" -j "$(nproc)" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done) >/dev/null
/usr/bin/python3 fuzz/make_corpus.py "$build/corpus" "${VORN_TESTS:-build/tests}/imgio_probe"
mkdir -p "$build/found"
for target in $targets; do
  # Readers report refused allocations as failures, as in the suite's tests.
  if ! ASAN_OPTIONS=allocator_may_return_null=1 "$build/fuzz_$target" -max_total_time="$seconds" \
       -rss_limit_mb=2048 -artifact_prefix="$build/found/" "$build/corpus/$target" >"$build/$target.log" 2>&1; then
    grep -v "(warning)\.$" "$build/$target.log" | tail -40
    echo "fuzz_$target: finding in $build/found/"
    exit 1
  fi
  echo "fuzz_$target: $(grep -E '^Done [0-9]+ runs' "$build/$target.log")"
done
