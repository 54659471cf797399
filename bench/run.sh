#!/bin/sh
# Builds the benchmarks in an optimised build folder of their own and runs
# each, printing its figures.  Usage: bench/run.sh [build-dir]
# (default: build-bench beside this folder).  Not part of the test suite.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_intake bench_pull_latency bench_memory >/dev/null
for name in intake pull_latency memory; do
  "$build/bench/bench_$name"
done
