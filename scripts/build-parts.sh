#!/usr/bin/env bash
# Builds the daemon once with each optional part left out
# (-DWSD_WITH_BROKER=OFF, -DWSD_WITH_DISCOVERY=OFF, -DWSD_WITH_SYSTEMD=OFF),
# into build-without-PART/, and runs the test that the daemon starts,
# serves a pull point and tells its capabilities truthfully without it
# (tests/e2e/test_build_parts.py).  Only the targets that test needs are
# built, unoptimised; the three builds run side by side.
#   scripts/build-parts.sh [PART...]     (default: broker discovery systemd)
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(broker discovery systemd)
jobs=${JOBS:-8}

build_without() {
  local part=$1 dir=build-without-$1 option
  option=WSD_WITH_$(echo "$part" | tr a-z A-Z)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "-D$option=OFF" >"$dir/parts.log" 2>&1 &&
    cmake --build "$dir" -j"$jobs" --target wsd_daemon tev_service wsd-event >>"$dir/parts.log" 2>&1 &&
    ctest --test-dir "$dir" -R '^e2e_build_parts$' --output-on-failure >>"$dir/parts.log" 2>&1
}

start=$(date +%s)
pids=()
for part in "${parts[@]}"; do
  mkdir -p "build-without-$part"
  build_without "$part" & pids+=($!)
done
failed=0
for i in "${!parts[@]}"; do
  if wait "${pids[$i]}"; then
    echo "without ${parts[$i]}: built, test passed"
  else
    echo "without ${parts[$i]}: FAILED (build-without-${parts[$i]}/parts.log):"
    tail -40 "build-without-${parts[$i]}/parts.log"
    failed=1
  fi
done
echo "build options: $(( $(date +%s) - start )) s"
exit $failed
