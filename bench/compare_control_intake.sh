#!/bin/sh
# Events raised through the control socket, `wsd-event -` reading raise
# lines, against the daemon and tool of two builds in one run: events per
# second from the first line sent to the last reply, and whether every
# event was taken (a `wsd-event watch` beside counts the events the
# framework took: the lines it shows, and those it says it could not show
# a reader too slow for the stream).
# Usage: bench/compare_control_intake.sh BEFORE-BUILD AFTER-BUILD [EVENTS] [ROUNDS]
set -eu
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
events=${3:-60000}
rounds=${4:-2}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
out=$(mktemp -d)
trap 'kill $(cat "$out"/pid "$out"/watch 2>/dev/null) 2>/dev/null; rm -rf "$out"' EXIT

awk -v n="$events" 'BEGIN {for (i = 0; i < n; i++)
  printf "raise tns1:VideoSource/MotionAlarm Source=VideoSource_%d State=%s\n", i % 4, (i % 2 ? "true" : "false")}' \
  >"$out/lines"

count_taken() {
  awk '/MotionAlarm/ {n++} /^# [0-9]+ events? not shown/ {n += $2} END {print n + 0}' "$out/watched"
}

# run BUILD: prints "events/s taken"
run() {
  build=$1
  rm -f "$out/control.sock"
  cat >"$out/wsd.conf" <<CONF
[Daemon]
Listen=127.0.0.1:0
Plugins=$build/libtev_service.so
AllowAnonymous=true
LogLevel=warning
[Events]
Declarations=$source_dir/config/declarations.conf
ControlSocket=$out/control.sock
Simulator=false
CONF
  "$build/platform/daemon/wsd" --config "$out/wsd.conf" 2>"$out/log" &
  echo $! >"$out/pid"
  tries=0
  until [ -S "$out/control.sock" ] && "$build/tools/wsd-event" --socket "$out/control.sock" list >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "daemon of $build did not start" >&2; cat "$out/log" >&2; exit 1; }
    sleep 0.1
  done
  "$build/tools/wsd-event" --socket "$out/control.sock" watch 'tns1:VideoSource//.' >"$out/watched" &
  echo $! >"$out/watch"
  until [ -s "$out/watched" ] || [ $tries -gt 200 ]; do tries=$((tries + 1)); sleep 0.05; done
  start=$(date +%s.%N)
  accepted=all
  "$build/tools/wsd-event" --socket "$out/control.sock" - <"$out/lines" >/dev/null 2>"$out/refused" || accepted=not-all
  end=$(date +%s.%N)
  # The watch lags the intake a little: wait for it to settle.
  last=-1
  taken=$(count_taken)
  while [ "$taken" != "$last" ]; do last=$taken; sleep 0.3; taken=$(count_taken); done
  kill "$(cat "$out/watch")" "$(cat "$out/pid")"
  wait 2>/dev/null || true
  rm -f "$out/pid" "$out/watch"
  awk -v n="$events" -v s="$start" -v e="$end" -v t="$taken" -v a="$accepted" \
    'BEGIN {printf "%.0f %d %s\n", n / (e - s), t, a}'
}

echo "   build   events/s  watched of $events  lines accepted"
i=0
while [ "$i" -lt "$rounds" ]; do
  set -- $(run "$before")
  b=$1 bt=$2 ba=$3
  set -- $(run "$after")
  a=$1 at=$2 aa=$3
  printf "   before %9s  %16s  %s\n   after  %9s  %16s  %s\n" "$b" "$bt" "$ba" "$a" "$at" "$aa"
  awk -v b="$b" -v a="$a" 'BEGIN {printf "   after/before %.2f x\n", a / b}'
  i=$((i + 1))
done
