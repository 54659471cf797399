#!/bin/sh
# The front from outside: kept-alive GetServiceCapabilities driven by wrk
# (bench/front_wrk.lua) against the daemon of two builds, at 1 and 8
# connections, the builds alternating in one run.  Prints requests per
# second and the daemon's CPU time per request (its user and system time
# from /proc) of each build, and after/before.
# Usage: bench/compare_front.sh BEFORE-BUILD AFTER-BUILD [SECONDS] [ROUNDS]
# (each build folder with the daemon and the plug-in built; the daemon of
# each build runs with its defaults, FrontThreads included).
set -eu
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
seconds=${3:-5}
rounds=${4:-2}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
out=$(mktemp -d)
trap 'kill $(cat "$out"/pid 2>/dev/null) 2>/dev/null; rm -rf "$out"' EXIT
tick=$(getconf CLK_TCK)

. "$here/wrk_daemon.sh"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run BUILD CONNECTIONS: prints "requests/s cpu-us-per-request"
run() {
  build=$1
  connections=$2
  port=$(port_of)
  daemon_start "$build" "$port"
  threads=$((connections < 4 ? connections : 4))
  # Whatever the daemon starts with settles before the count begins.
  sleep 0.5
  start=$(cpu_ticks "$pid")
  wrk -t "$threads" -c "$connections" -d "${seconds}s" -s "$here/front_wrk.lua" \
    "http://127.0.0.1:$port/" >"$out/wrk"
  end=$(cpu_ticks "$pid")
  daemon_stop
  requests=$(sed -n 's/^RESULT requests=\([0-9]*\).*/\1/p' "$out/wrk")
  grep -q "errors=0 non2xx=0" "$out/wrk" || { echo "errors in the run of $build:" >&2; cat "$out/wrk" >&2; }
  awk -v r="$requests" -v s="$seconds" -v c=$((end - start)) -v t="$tick" \
    'BEGIN {printf "%.0f %.2f\n", r / s, c / t * 1e6 / r}'
}

echo "   connections  build   requests/s  CPU us/request"
i=0
while [ "$i" -lt "$rounds" ]; do
  for c in 1 8; do
    set -- $(run "$before" "$c")
    b_rps=$1 b_cpu=$2
    set -- $(run "$after" "$c")
    a_rps=$1 a_cpu=$2
    printf "   %11s  before %11s %15s\n" "$c" "$b_rps" "$b_cpu"
    printf "   %11s  after  %11s %15s\n" "$c" "$a_rps" "$a_cpu"
    awk -v br="$b_rps" -v ar="$a_rps" -v bc="$b_cpu" -v ac="$a_cpu" \
      'BEGIN {printf "                after/before  %8.2f x %13.2f x\n", ar / br, ac / bc}'
  done
  i=$((i + 1))
done
