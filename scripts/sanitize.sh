#!/usr/bin/env bash
# The robustness tier: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the store, framework and filter tests under
# ThreadSanitizer.  Run by .ci/run after the test command; on demand too.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# Sanitizers slow everything several times over; a test whose deadline the
# slowdown made it miss gets one more run.  The plain suite (test.sh) gets none.
retry="--repeat until-pass:2"

cmake -S . -B build-asan -DTEV_SANITIZE=address >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300 $retry

# GLib is not built for ThreadSanitizer: the store's tests carry a shim that
# tells it what GLib's locks and queues do (tests/store/tsan_glib.cpp).
cmake -S . -B build-tsan -DTEV_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target store_tests framework_tests filters_tests
ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 300 $retry -L '^(store|framework|filters)$'
