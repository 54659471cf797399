# The daemon as the wrk comparisons run it (compare_front.sh,
# compare_syscalls.sh): sourced, not run.  The sourcing script sets
# source_dir and out (its scratch folder, whose pid file its EXIT trap
# reads).

port_of() { # a free 127.0.0.1 port
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# daemon_start BUILD PORT [DAEMON-LINES]: the daemon of BUILD on PORT with
# the demo declarations, no simulator, DAEMON-LINES (newline-separated
# keys) added to its [Daemon] group; sets pid once it listens.
daemon_start() {
  cat >"$out/wsd.conf" <<CONF
[Daemon]
Listen=127.0.0.1:$2
Plugins=$1/libtev_service.so
AllowAnonymous=true
LogLevel=warning
${3:-}
[Events]
Declarations=$source_dir/config/declarations.conf
Simulator=false
CONF
  "$1/platform/daemon/wsd" --config "$out/wsd.conf" 2>"$out/log" &
  echo $! >"$out/pid"
  pid=$(cat "$out/pid")
  tries=0
  until python3 -c "import socket; socket.create_connection(('127.0.0.1',$2)).close()" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "daemon of $1 did not start" >&2; cat "$out/log" >&2; exit 1; }
    sleep 0.1
  done
}

# daemon_stop: ends the daemon daemon_start started.
daemon_stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$out/pid"
}
