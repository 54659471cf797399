#!/usr/bin/python3
"""What a TLS connection costs the daemon in memory, per connection, in
each state a crowd holds it in: connected and silent, a ClientHello begun
and never finished, a whole ClientHello and then silence (the daemon has
answered and waits), and idle after a finished handshake and one request.
Against the 16 KiB a connection may cost (the goal), for the daemon of
each build given, in one run.

Usage: bench/tls_memory_bench.py BUILD [BUILD...]   (each a build folder)
Each build's daemon runs with the e2e harness's https listener (a CA made
for the run); its resident memory is read from /proc before and after
opening the connections.
"""

import os
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTIONS = 400
GOAL_KIB = 16.0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def client_hello():
    """The bytes of a real ClientHello, from an SSLObject that is never fed."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def measure():
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import wsd_harness as h
    hello = client_hello()
    settings = {"Daemon": {
        "MaxConnections": "5000", "MaxConnectionsPerPeer": "5000", "MaxTLSHandshakes": "5000",
        "MaxTLSHandshakesPerPeer": "5000", "HeaderTimeout": "120", "IdleTimeout": "120"}}
    request = (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               b"application/soap+xml\r\nContent-Length: %d\r\n\r\n")
    envelope = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
                b' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetSystemDateAndTime/>'
                b'</s:Body></s:Envelope>')
    context = None

    def silent(s):
        return s

    def hello_begun(s):
        s.sendall(hello[:40])
        return s

    def hello_whole(s):
        s.sendall(hello)
        return s

    def idle(s):
        t = context.wrap_socket(s, server_hostname="127.0.0.1")
        t.sendall(request % len(envelope) + envelope)
        data = b""
        while b"</SOAP-ENV:Envelope>" not in data:
            data += t.recv(65536)
        return t

    results = []
    for name, shape in (("connected, silent", silent), ("ClientHello begun", hello_begun),
                        ("ClientHello whole, then silent", hello_whole),
                        ("idle after the handshake", idle)):
        # A daemon of its own for each state: memory freed by one is not
        # reused by the next.
        daemon = h.Daemon(tls=True, settings=settings)
        daemon.start()
        context = ssl.create_default_context(cafile=daemon.ca_file)
        try:
            # Some of the state first: what the first connections set up
            # once (the TLS library's tables, each front loop's request
            # context) is not counted.
            warm = [shape(socket.create_connection(("127.0.0.1", daemon.https_port), timeout=10))
                    for _ in range(32)]
            time.sleep(0.5)
            before = rss_kib(daemon.proc.pid)
            held = [shape(socket.create_connection(("127.0.0.1", daemon.https_port), timeout=10))
                    for _ in range(CONNECTIONS)]
            time.sleep(1.0)   # the daemon has read what there is
            after = rss_kib(daemon.proc.pid)
            results.append((name, (after - before) / CONNECTIONS))
            for s in held + warm:
                s.close()
        finally:
            daemon.stop()
            daemon.cleanup()
    for name, kib in results:
        print("%s\t%.1f" % (name, kib))


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--measure":
        measure()
        return
    builds = [os.path.abspath(b) for b in sys.argv[1:]]
    if not builds:
        sys.exit(__doc__)
    figures = []
    for build in builds:
        env = dict(os.environ, WSD_BUILD_DIR=build, WSD_BIN=os.path.join(build, "platform", "daemon", "wsd"),
                   WSD_EVENT_BIN=os.path.join(build, "tools", "wsd-event"),
                   WSD_PLUGIN=os.path.join(build, "libtev_service.so"))
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"], env=env,
                             capture_output=True, text=True, check=True).stdout
        figures.append([line.split("\t") for line in out.strip().splitlines()])
    print("   KiB of resident memory per TLS connection, %d connections (goal: %.0f KiB)"
          % (CONNECTIONS, GOAL_KIB))
    print("   %-34s" % "state" + "".join("%14s" % os.path.basename(os.path.dirname(b) + "/" + os.path.basename(b))[-14:]
                                        for b in builds) + ("     last/first" if len(builds) > 1 else ""))
    for i, (name, _) in enumerate(figures[0]):
        values = [float(f[i][1]) for f in figures]
        ratio = "   %8.2f x" % (values[-1] / values[0]) if len(values) > 1 and values[0] > 0 else ""
        print("   %-34s" % name + "".join("%14.1f" % v for v in values) + ratio)


if __name__ == "__main__":
    main()
