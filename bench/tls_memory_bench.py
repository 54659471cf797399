#!/usr/bin/python3
"""What a TLS connection costs the daemon in memory, per connection, in
each state a crowd holds it in: connected and silent, a ClientHello begun
and never finished, a whole ClientHello and then silence (the daemon has
answered and waits), and idle after a finished handshake and one request;
the last two for the key exchange this machine's clients choose (their
system's groups) and for X25519, as OpenSSL's, BoringSSL's and NSS's
defaults choose, and idle with an ECDSA P-256 server key.  Also what a
closed TLS 1.2 connection of a client without session tickets leaves
behind (its session in the daemon's cache; over 3,000 of them), and a
plain HTTP connection idle after a request (what the front keeps of its
own).  Against the 16 KiB a connection may cost (the goal), for the
daemon of each build given, in one run: the builds' rounds alternate and
each figure is the median of its rounds.  bench_tls_allocations says
what the TLS library's part is made of.

Usage: bench/tls_memory_bench.py [--rounds N] [NAME=]BUILD [[NAME=]BUILD...]
Each build's daemon runs with the e2e harness's https listener (a CA made
for the run); its resident memory is read from /proc before and after
opening the connections.
"""

import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

import proc_figures

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTIONS = 400
WARM = 200
# Closed connections whose sessions the daemon may keep: more than it keeps.
CLOSED = 3000
GOAL_KIB = 16.0

rss_kib = proc_figures.rss_kib


# The clients' OpenSSL configuration for X25519 first; the daemon keeps
# the system's.
X25519_CONF = """openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = defaults
[defaults]
Groups = X25519:P-256:P-384:P-521
"""


def client_context(cafile=None):
    context = ssl.create_default_context(cafile=cafile)
    if cafile is None:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context


def client_hello():
    """The bytes of a real ClientHello, from an SSLObject that is never fed."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing, server_side=False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def measure(groups):
    """In a process of its own: @groups is what its OPENSSL_CONF asks the
    clients for ("" for the system's)."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import wsd_harness as h
    hello = client_hello()
    # OpenSSL has read its configuration; the daemons get the system's.
    os.environ.pop("OPENSSL_CONF", None)
    suffix = ", " + groups if groups else ""
    settings = {"Daemon": {
        "MaxConnections": "5000", "MaxConnectionsPerPeer": "5000", "MaxTLSHandshakes": "5000",
        "MaxTLSHandshakesPerPeer": "5000", "HeaderTimeout": "120", "IdleTimeout": "120"}}
    request = (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               b"application/soap+xml\r\nContent-Length: %d\r\n%s\r\n")
    envelope = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
                b' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetSystemDateAndTime/>'
                b'</s:Body></s:Envelope>')

    def silent(s, daemon):
        return s

    def hello_begun(s, daemon):
        s.sendall(hello[:40])
        return s

    def hello_whole(s, daemon):
        s.sendall(hello)
        return s

    def served(t, close):
        t.sendall(request % (len(envelope), b"Connection: close\r\n" if close else b"") + envelope)
        data = b""
        while b"</SOAP-ENV:Envelope>" not in data:
            chunk = t.recv(65536)
            if not chunk:
                break
            data += chunk
        return t

    def idle(s, daemon):
        context = client_context(daemon.ca_file)
        return served(context.wrap_socket(s, server_hostname="127.0.0.1"), False)

    def plain_idle(s, daemon):
        # What the front itself keeps for a connection, without TLS.
        s.close()
        return served(socket.create_connection(("127.0.0.1", daemon.port), timeout=10), False)

    def closed_tls12_no_tickets(s, daemon):
        # The daemon closes after the reply, with a close_notify: the
        # session stays in its cache; the client closes too.
        context = client_context(daemon.ca_file)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.options |= ssl.OP_NO_TICKET
        t = served(context.wrap_socket(s, server_hostname="127.0.0.1"), True)
        t.close()
        return t

    states = (("ClientHello whole, then silent" + suffix, hello_whole, {}),
              ("idle after the handshake" + suffix, idle, {}))
    if not groups:
        states = ((("connected, silent", silent, {}), ("ClientHello begun", hello_begun, {})) + states +
                  (("idle, ECDSA P-256 certificate", idle, {"tls_key": "ec:P-256"}),
                   ("closed, TLS 1.2 without tickets (%d)" % CLOSED, closed_tls12_no_tickets,
                    {"count": CLOSED}),
                   ("plain HTTP, idle after a request", plain_idle, {})))
    for name, shape, options in states:
        options = dict(options)
        count = options.pop("count", CONNECTIONS)
        # A daemon of its own for each state: memory freed by one is not
        # reused by the next.
        daemon = h.Daemon(tls=True, settings=settings, **options)
        daemon.start()
        try:
            # Some of the state first: what the first connections set up
            # once (the TLS library's tables, each front loop's request
            # context, 160 KiB) is not counted.  The kernel spreads the
            # connections over the loops at random: this many reach every
            # loop of a machine of 16 cores all but about one time in 20,000.
            warm = [shape(socket.create_connection(("127.0.0.1", daemon.https_port), timeout=10), daemon)
                    for _ in range(WARM)]
            time.sleep(0.5)
            before = rss_kib(daemon.proc.pid)
            held = [shape(socket.create_connection(("127.0.0.1", daemon.https_port), timeout=10), daemon)
                    for _ in range(count)]
            time.sleep(1.0)   # the daemon has read what there is
            after = rss_kib(daemon.proc.pid)
            print("%s\t%.1f" % (name, (after - before) / count), flush=True)
            for s in held + warm:
                s.close()
        finally:
            daemon.stop()
            daemon.cleanup()


def main():
    args = sys.argv[1:]
    if args and args[0] == "--measure":
        measure(args[1] if len(args) > 1 else "")
        return
    rounds = 3
    if len(args) >= 2 and args[0] == "--rounds":
        rounds = int(args[1])
        args = args[2:]
    if not args:
        sys.exit(__doc__)
    builds = []
    for arg in args:
        name, _, path = arg.rpartition("=")
        path = os.path.abspath(path)
        builds.append((name or os.path.basename(path), path))
    figures = {}   # (build, state) -> [KiB of each round]
    states = []
    for _ in range(rounds):
        for name, build in builds:
            env = dict(os.environ, WSD_BUILD_DIR=build, WSD_BIN=os.path.join(build, "platform", "daemon", "wsd"),
                       WSD_EVENT_BIN=os.path.join(build, "tools", "wsd-event"),
                       WSD_PLUGIN=os.path.join(build, "libtev_service.so"))
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"], env=env,
                                 capture_output=True, text=True, check=True).stdout
            with tempfile.NamedTemporaryFile("w", suffix=".cnf") as conf:
                conf.write(X25519_CONF)
                conf.flush()
                out += subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", "X25519"],
                                      env=dict(env, OPENSSL_CONF=conf.name), capture_output=True, text=True,
                                      check=True).stdout
            for line in out.strip().splitlines():
                state, kib = line.split("\t")
                if state not in states:
                    states.append(state)
                figures.setdefault((name, state), []).append(float(kib))
    print("   KiB of resident memory per TLS connection, %d connections, median of %d rounds (goal: %.0f KiB)"
          % (CONNECTIONS, rounds, GOAL_KIB))
    print("   %-38s" % "state" + "".join("%12s" % name[-12:] for name, _ in builds)
          + ("    last/first" if len(builds) > 1 else ""))
    for state in states:
        values = [statistics.median(figures[(name, state)]) for name, _ in builds]
        ratio = "   %8.2f x" % (values[-1] / values[0]) if len(values) > 1 and values[0] > 0 else ""
        print("   %-38s" % state + "".join("%12.1f" % v for v in values) + ratio)


if __name__ == "__main__":
    main()
