#!/bin/sh
# The kernel's share of a kept-alive request: the daemon of two builds,
# each driven by wrk (bench/front_wrk.lua, GetServiceCapabilities) at
# CONNECTIONS connections while `perf trace -s` counts its system calls.
# Prints, for each build, the system calls per request by kind (with the
# failed ones) and the daemon's voluntary context switches per request
# (its threads going to sleep: a loop waiting in epoll_wait, a lock
# waited for), then the totals after/before.  The tracing slows both
# builds alike; the counts per request are what to read, not the rates.
# Needs wrk and perf (Debian: wrk, linux-perf).
# Usage: bench/compare_syscalls.sh BEFORE-BUILD AFTER-BUILD [CONNECTIONS] [SECONDS]
set -eu
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
connections=${3:-8}
seconds=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
out=$(mktemp -d)
trap 'kill $(cat "$out"/pid 2>/dev/null) 2>/dev/null; rm -rf "$out"' EXIT

. "$here/wrk_daemon.sh"

switches() { # voluntary context switches of every thread of $1
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

# count BUILD: prints "kind calls-per-request failed-per-request" lines,
# then "TOTAL n" and "SWITCHES n".
count() {
  build=$1
  port=$(port_of)
  printf '[Onvif]\nEventSubscriptionsLimit=64\nEventMessagesQueueLimit=64\n' >"$out/limits.conf"
  daemon_start "$build" "$port" "LimitsFile=$out/limits.conf
MaxKeepAlive=1000000"
  sleep 0.5
  perf trace -s -p "$pid" -o "$out/trace" 2>/dev/null &
  tracer=$!
  sleep 1
  switched=$(switches "$pid")
  threads=$((connections < 4 ? connections : 4))
  wrk -t "$threads" -c "$connections" -d "${seconds}s" -s "$here/front_wrk.lua" \
    "http://127.0.0.1:$port/" >"$out/wrk"
  switched=$(($(switches "$pid") - switched))
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  daemon_stop
  requests=$(sed -n 's/^RESULT requests=\([0-9]*\).*/\1/p' "$out/wrk")
  grep -q "errors=0 non2xx=0" "$out/wrk" || { echo "errors in the run of $build:" >&2; cat "$out/wrk" >&2; }
  # perf trace's summary: a table of "syscall calls errors ..." per thread.
  awk -v r="$requests" -v s="$switched" '
    /^ +[a-z_0-9]+ +[0-9]+ +[0-9]+ +[0-9.]+/ {calls[$1] += $2; failed[$1] += $3}
    END {
      for (k in calls) if (calls[k] / r >= 0.005) {printf "%s %.3f %.3f\n", k, calls[k] / r, failed[k] / r}
      for (k in calls) total += calls[k]
      printf "TOTAL %.3f\nSWITCHES %.3f\n", total / r, s / r
    }' "$out/trace" | sort -k2 -nr
}

count "$before" >"$out/b"
count "$after" >"$out/a"
echo "   system calls per kept-alive request, $connections connections (failed ones in brackets)"
echo "   call               before          after"
awk 'NR == FNR {b[$1] = $2; bf[$1] = $3; keys[$1] = 1; next} {a[$1] = $2; af[$1] = $3; keys[$1] = 1}
     END {
       for (k in keys) if (k != "TOTAL" && k != "SWITCHES")
         printf "   %-14s %6.3f (%5.3f) %6.3f (%5.3f)\n", k, b[k], bf[k], a[k], af[k]
       printf "   %-14s %6.3f         %6.3f          %.2f x\n", "all", b["TOTAL"], a["TOTAL"],
              b["TOTAL"] ? a["TOTAL"] / b["TOTAL"] : 0
       printf "   %-14s %6.3f         %6.3f          %.2f x\n", "sleeps (vcsw)", b["SWITCHES"], a["SWITCHES"],
              b["SWITCHES"] ? a["SWITCHES"] / b["SWITCHES"] : 0
     }' "$out/b" "$out/a"
