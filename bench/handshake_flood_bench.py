#!/usr/bin/python3
"""Plain HTTP round trips while a crowd floods the https port with TLS
handshakes (processes that connect, finish a handshake and close, over
and over): the p50 and p99 of a kept-alive GetSystemDateAndTime on the
http port during the flood, against the same with no flood, for the daemon
of each build given, in one run.

Usage: bench/handshake_flood_bench.py BUILD [BUILD...]   (each a build folder)
"""

import multiprocessing
import os
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FLOODERS = 8
ROUND_TRIPS = 400
ENVELOPE = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            b' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetSystemDateAndTime/>'
            b'</s:Body></s:Envelope>')


def flood(port, ca_file, stop, count):
    context = ssl.create_default_context(cafile=ca_file)
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                    with count.get_lock():
                        count.value += 1
        except OSError:
            pass


def round_trips(port):
    request = (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               b"application/soap+xml\r\nContent-Length: %d\r\n\r\n" % len(ENVELOPE)) + ENVELOPE
    times = []
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        for _ in range(ROUND_TRIPS):
            start = time.perf_counter()
            s.sendall(request)
            data = b""
            while b"</SOAP-ENV:Envelope>" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    raise RuntimeError("the daemon closed the connection")
                data += chunk
            times.append(time.perf_counter() - start)
            time.sleep(0.002)
    times.sort()
    return times[len(times) // 2] * 1e3, times[int(len(times) * 0.99)] * 1e3


def measure():
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import wsd_harness as h
    daemon = h.Daemon(tls=True, settings={"Daemon": {"MaxConnectionsPerPeer": "1000",
                                                              "MaxKeepAlive": "1000000"}})
    daemon.start()
    try:
        quiet = round_trips(daemon.port)
        stop = multiprocessing.Event()
        count = multiprocessing.Value("i", 0)
        flooders = [multiprocessing.Process(target=flood, args=(daemon.https_port, daemon.ca_file, stop, count))
                    for _ in range(FLOODERS)]
        for p in flooders:
            p.start()
        time.sleep(1.0)
        start, before = time.monotonic(), count.value
        loud = round_trips(daemon.port)
        rate = (count.value - before) / (time.monotonic() - start)
        stop.set()
        for p in flooders:
            p.join()
    finally:
        daemon.stop()
        daemon.cleanup()
    print("%.3f %.3f %.3f %.3f %.0f" % (quiet + loud + (rate,)))


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--measure":
        measure()
        return
    builds = [os.path.abspath(b) for b in sys.argv[1:]]
    if not builds:
        sys.exit(__doc__)
    print("   plain round trips during a TLS handshake flood (%d processes), ms" % FLOODERS)
    print("   %-28s %8s %8s %8s %8s %12s %10s" % ("build", "p50", "p99", "p50 fl.", "p99 fl.", "handshakes/s",
                                                 "p99 ratio"))
    for build in builds:
        env = dict(os.environ, WSD_BUILD_DIR=build, WSD_BIN=os.path.join(build, "platform", "daemon", "wsd"),
                   WSD_EVENT_BIN=os.path.join(build, "tools", "wsd-event"),
                   WSD_PLUGIN=os.path.join(build, "libtev_service.so"))
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"], env=env,
                             capture_output=True, text=True, check=True).stdout.split()
        p50, p99, f50, f99, rate = (float(x) for x in out)
        print("   %-28s %8.3f %8.3f %8.3f %8.3f %12.0f %9.2fx" % (build[-28:], p50, p99, f50, f99, rate,
                                                                 f99 / p99))


if __name__ == "__main__":
    main()
