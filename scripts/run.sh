#!/usr/bin/env bash
# Builds what is missing, then runs the daemon with the demo device
# (config/wsd.conf: http://127.0.0.1:8080/, simulator on).  Extra arguments
# go to wsd, e.g. ./scripts/run.sh --listen 127.0.0.1:0
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Always let the build bring itself up to date: it does nothing when it is.
cmake --build build -j"$(nproc)" >/dev/null
exec build/platform/host/daemon/wsd --config config/wsd.conf "$@"
