#!/usr/bin/env bash
# Builds what the demo runs, then runs the daemon with the demo device
# (config/wsd.conf: http://127.0.0.1:8080/, simulator on).  Extra arguments
# go to wsd, e.g. ./scripts/run.sh --listen 127.0.0.1:0
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  echo "run.sh: configuring the build in build/" >&2
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Only the daemon, its plug-in and wsd-event: tests and benchmarks are
# ./scripts/test.sh's.  Up to date, this does nothing; the build's progress
# goes to stderr, stdout stays the daemon's.
echo "run.sh: building wsd, its plug-in and wsd-event" >&2
cmake --build build -j"$(nproc)" --target wsd_daemon tev_service wsd-event >&2
exec build/platform/daemon/wsd --config config/wsd.conf "$@"
