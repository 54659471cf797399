#!/usr/bin/env bash
# The footprint table of the README: Release builds of this tree with every
# part, and with each optional part left out, and of a reference revision
# (default: where this branch left main), measured side by side by
# bench/footprint.py, ratios against the reference.
#   bench/footprint.sh [REFERENCE_REVISION]
# Builds go to build-footprint/ (only the daemon, the plug-in and wsd-event).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$root/build-footprint
mkdir -p "$out"
reference=${1:-$(git merge-base HEAD main 2>/dev/null || echo HEAD)}
jobs=${JOBS:-8}

build() {  # build DIR SOURCE [cmake options]
  local dir=$1 source=$2; shift 2
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWSD_BUILD_TESTS=OFF \
    -DTEV_SHARED_DIR="$root/../shared" "$@" >"$dir.log" 2>&1
  cmake --build "$dir" -j"$jobs" --target wsd_daemon tev_service wsd-event >>"$dir.log" 2>&1
}

# The reference's files, exported (the repository is left as it is).
rm -rf "$out/reference-src"
mkdir -p "$out/reference-src"
git archive "$reference" | tar -x -C "$out/reference-src"
build "$out/reference" "$out/reference-src"
build "$out/all" "$root"
for part in broker discovery systemd; do
  build "$out/without-$part" "$root" "-DWSD_WITH_$(echo $part | tr a-z A-Z)=OFF"
done
/usr/bin/python3 "$root/bench/footprint.py" "reference $(git rev-parse --short "$reference")=$out/reference" \
  "this tree=$out/all" "without broker=$out/without-broker" "without discovery=$out/without-discovery" \
  "without systemd=$out/without-systemd"
