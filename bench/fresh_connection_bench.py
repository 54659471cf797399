#!/usr/bin/python3
"""What the daemon's CPU pays per GetSystemDateAndTime on plain HTTP: a
fresh connection per request (Connection: close) against one kept-alive
connection, for the first requests after the start (each front loop's
first request builds that loop's request context) and for many; and the
daemon's resident memory at rest.  For the daemon of each build given,
the builds alternating in one run.

Usage: bench/fresh_connection_bench.py BUILD [BUILD...]   (each a build folder)
CPU is the sum over the daemon's threads of their run time
(/proc/PID/task/*/schedstat), read before and after the requests.
"""

import os
import socket
import subprocess
import sys
import time

import proc_figures

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 3
FIRST = 15
MANY = 1000
ENVELOPE = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            b' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetSystemDateAndTime/>'
            b'</s:Body></s:Envelope>')


def request(close):
    return (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            b"application/soap+xml\r\n%sContent-Length: %d\r\n\r\n%s"
            % (b"Connection: close\r\n" if close else b"", len(ENVELOPE), ENVELOPE))


cpu_seconds = proc_figures.cpu_seconds
rss_kib = proc_figures.rss_kib


def fresh(port, count):
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request(True))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if b"GetSystemDateAndTimeResponse" not in data:
            raise RuntimeError("no answer: %r" % data[:200])


def kept(port, count):
    """Past MaxKeepAlive the daemon closes (its reply says so): a new
    connection then goes on."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    for _ in range(count):
        s.sendall(request(False))
        data = b""
        while b"</SOAP-ENV:Envelope>" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("closed")
            data += chunk
        if b"connection: close" in data.split(b"\r\n\r\n")[0].lower():
            s.close()
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.close()


def measure():
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import wsd_harness as h
    results = []
    for name, shape, count in (("fresh, first %d" % FIRST, fresh, FIRST), ("fresh, %d" % MANY, fresh, MANY),
                               ("kept-alive, %d" % MANY, kept, MANY)):
        daemon = h.Daemon()
        daemon.start()
        try:
            time.sleep(1.0)   # the loops have started
            rss = rss_kib(daemon.proc.pid)
            before = cpu_seconds(daemon.proc.pid)
            shape(daemon.port, count)
            results.append(("%s (ms/request)" % name, (cpu_seconds(daemon.proc.pid) - before) / count * 1000))
        finally:
            daemon.stop()
            daemon.cleanup()
    results.append(("at rest (KiB resident)", rss))
    for name, value in results:
        print("%s\t%.3f" % (name, value))


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--measure":
        measure()
        return
    builds = [os.path.abspath(b) for b in sys.argv[1:]]
    if not builds:
        sys.exit(__doc__)
    sums = {}
    names = []
    for _ in range(ROUNDS):
        for build in builds:
            env = dict(os.environ, WSD_BUILD_DIR=build,
                       WSD_BIN=os.path.join(build, "platform", "daemon", "wsd"),
                       WSD_EVENT_BIN=os.path.join(build, "tools", "wsd-event"),
                       WSD_PLUGIN=os.path.join(build, "libtev_service.so"))
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"], env=env,
                                 capture_output=True, text=True, check=True).stdout
            for line in out.strip().splitlines():
                name, value = line.split("\t")
                if name not in names:
                    names.append(name)
                sums.setdefault((build, name), []).append(float(value))
    print("   daemon CPU per request and memory at rest, mean of %d rounds" % ROUNDS)
    print("   %-34s" % "case" + "".join("%14s" % (os.path.basename(b))[-14:] for b in builds)
          + ("     last/first" if len(builds) > 1 else ""))
    for name in names:
        values = [sum(sums[(b, name)]) / len(sums[(b, name)]) for b in builds]
        ratio = "   %8.2f x" % (values[-1] / values[0]) if len(values) > 1 and values[0] > 0 else ""
        print("   %-34s" % name + "".join("%14.3f" % v for v in values) + ratio)


if __name__ == "__main__":
    main()
