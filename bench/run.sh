#!/bin/sh
# Builds the benchmarks in an optimised build folder of their own and runs
# each, printing its figures: the in-process ones (intake, PullMessages
# latency, memory), then the end-to-end pull path over loopback with the
# real daemon.  Usage: bench/run.sh [build-dir]  (default: build-bench
# beside this folder).  Not part of the test suite; each run is bounded
# (well under a minute each).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_intake bench_pull_latency bench_memory bench_fanout bench_round_trip \
  bench_subscribe_cost bench_front bench_live_view bench_event_store bench_tls_allocations wsd_daemon wsd-event tev_service bench_mqtt_bare_publisher >/dev/null
for name in intake pull_latency memory fanout round_trip subscribe_cost front live_view event_store tls_allocations; do
  "$build/bench/bench_$name"
done
WSD_SOURCE_DIR="$root" WSD_BUILD_DIR="$build" WSD_SHARED_DIR="$root/../shared" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/pull_loopback.py"
WSD_SOURCE_DIR="$root" WSD_BUILD_DIR="$build" WSD_SHARED_DIR="$root/../shared" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/broker_bench.py"
WSD_SOURCE_DIR="$root" WSD_BUILD_DIR="$build" WSD_SHARED_DIR="$root/../shared" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/request_sizes.py"
WSD_SOURCE_DIR="$root" WSD_BUILD_DIR="$build" WSD_SHARED_DIR="$root/../shared" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/console_streams.py"
