#!/usr/bin/env bash
# The robustness tier: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every tier but the end to end and
# install ones under ThreadSanitizer.  Run by .ci/run after the test command; on demand too.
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

# ThreadSanitizer over the unit, in-process service, framework, filter,
# control, broker and daemon tiers.  GLib is not built for it: every test
# program (and the daemon) carries a shim that tells TSan what GLib's locks,
# queues, pools, references and sources do (tests/support/tsan_glib.cpp,
# with the few suppressions it needs).  A report ends the program that made
# it, so a race fails its test; a daemon's report fails the test driving it.
# The daemon's front takes its workers' replies from a locked queue woken by
# an eventfd, a hand-off TSan follows.
cmake -S . -B build-tsan -DTEV_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs"
G_SLICE=always-malloc ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 300 $retry \
    -LE '^(e2e|install)$'
