#!/bin/sh
# Builds the libFuzzer targets in a clang build folder of their own
# (ASan + UBSan, coverage on the whole tree) and runs each for a while.
# Usage: tests/fuzz/run.sh [seconds-per-target] [build-dir] [targets...]
# Working corpora go to the build folder; the seeds in corpus/<target>/
# are read only.  Crash inputs are written to the build folder's
# fuzz-findings/<target>/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}
if [ $# -gt 2 ]; then shift 2; targets=$*; else targets="duration date_time filter request"; fi
# clang and libFuzzer's runtime (Debian: clang, libclang-rt-dev), installed
# when missing; not in scripts/install-deps.sh, since CI does not fuzz.
have_clang() {
  command -v clang++ >/dev/null 2>&1 &&
    [ -f "$(clang++ -print-file-name=libclang_rt.fuzzer-"$(uname -m)".a)" ]
}
if ! have_clang; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "== installing clang and libFuzzer (clang libclang-rt-dev)"
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q clang libclang-rt-dev >/dev/null
  have_clang || { echo "clang++ or libFuzzer's runtime still missing" >&2; exit 1; }
fi
flags="-fsanitize=fuzzer-no-link -Wno-error=unused-variable"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTEV_FUZZ=ON -DTEV_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
for t in $targets; do
  cmake --build "$build" -j"$(nproc)" --target "fuzz_$t" >/dev/null
done
export UBSAN_OPTIONS="print_stacktrace=1"
status=0
for t in $targets; do
  work="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$t for ${seconds}s"
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -artifact_prefix="$findings/" "$work" "$here/corpus/$t" >"$build/fuzz-$t.log" 2>&1 || status=1
  tail -n 5 "$build/fuzz-$t.log"
done
# A target that stopped on a finding fails the run; the inputs are named.
for t in $targets; do
  for f in "$build/fuzz-findings/$t"/*; do
    [ -e "$f" ] && { echo "finding: $f" >&2; status=1; }
  done
done
exit $status
