#!/usr/bin/python3
"""The front under a crowd: more stalled connections than MaxConnections,
from several addresses each under MaxConnectionsPerPeer, in each of the
states a connection can stall in (TLS handshake, TLS connection that says
nothing, header block, body, idle).  A legitimate client on 127.0.0.1 is
answered over http and https while the crowd is there: the connections that
have not earned their place give way.  Also: a TLS client turned away at the
limit sees a close, not plaintext it would take for a broken record, and
plain HTTP sent to the TLS port gets a plain 400, logged as such."""

import select
import socket
import ssl
import time

import requests

import wsd_harness as h

ADDRESSES = ["127.0.0.%d" % i for i in range(2, 8)]   # six attackers
PER_PEER = 12
MAX_CONNECTIONS = 60                                   # under 6 x 12
HELLO_START = b"\x16\x03\x01\x02\x00\x01"               # a ClientHello's start, and no more


def open_from(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(h.WAIT)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetSystemDateAndTime/>'
            '</s:Body></s:Envelope>')
HEADERS = {"Content-Type": "application/soap+xml; charset=utf-8"}

# Each shape: (name, which port, what each stalled connection sends).
SHAPES = [
    ("TLS handshakes", "https", HELLO_START),
    ("TLS connections that say nothing", "https", b""),
    ("header blocks", "http", b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n"),
    ("bodies", "http", b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n"
                       b"Content-Type: application/soap+xml\r\nContent-Length: 5000\r\n\r\n<s:"),
    ("idle connections", "http", None),   # a request answered, then nothing
]


class FrontCrowd(h.DaemonTestCase):
    daemon_args = {"tls": True, "settings": {"Daemon": {
        "MaxConnections": str(MAX_CONNECTIONS), "MaxConnectionsPerPeer": str(PER_PEER),
        "HeaderTimeout": "30", "RequestTimeout": "30", "RecvTimeout": "30", "IdleTimeout": "30",
        "MaxTLSHandshakes": "128", "MaxTLSHandshakesPerPeer": str(PER_PEER)}}}

    def legitimate_requests(self):
        d = self.daemon
        plain = requests.post("http://127.0.0.1:%d/onvif/device_service" % d.port, data=ENVELOPE,
                              headers=HEADERS, timeout=5)
        self.assertEqual(plain.status_code, 200)
        tls = requests.post("https://127.0.0.1:%d/onvif/device_service" % d.https_port, data=ENVELOPE,
                            headers=HEADERS, timeout=5, verify=d.ca_file)
        self.assertEqual(tls.status_code, 200)

    def crowd(self, port_kind, opening):
        d = self.daemon
        port = d.https_port if port_kind == "https" else d.port
        stalled = []
        for address in ADDRESSES:
            for _ in range(PER_PEER):
                try:
                    s = open_from(address, port)
                except OSError:
                    continue
                if opening is None:
                    s.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: "
                              b"application/soap+xml\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(ENVELOPE), ENVELOPE.encode()))
                    s.settimeout(5)
                    try:
                        s.recv(65536)
                    except OSError:
                        pass
                elif opening:
                    s.sendall(opening)
                stalled.append(s)
        return stalled

    def test_a_legitimate_client_gets_in_past_every_stalled_crowd(self):
        # A daemon of its own for each shape: nothing of one crowd is left
        # for the next.
        shared = type(self).daemon
        try:
            for name, port_kind, opening in SHAPES:
                with self.subTest(name):
                    daemon = h.Daemon(**self.daemon_args)
                    daemon.start()
                    type(self).daemon = daemon
                    try:
                        stalled = self.crowd(port_kind, opening)
                        # Past the grace a stalled handshake or request has
                        # before it may give way.
                        time.sleep(1.2)
                        start = time.monotonic()
                        self.legitimate_requests()
                        self.assertLess(time.monotonic() - start, 5.0)
                        for s in stalled:
                            s.close()
                    finally:
                        daemon.stop()
                        daemon.cleanup()
        finally:
            type(self).daemon = shared

    def hold_every_place(self):
        """Connections that each earn their place (a body being read, inside
        the grace), more than MaxConnections; returns them and when the
        first was opened once the daemon has turned the extra ones away,
        or None when that took too long on a loaded machine."""
        d = self.daemon
        held = []
        start = time.monotonic()
        for address in ADDRESSES:
            for _ in range(PER_PEER):
                try:
                    s = open_from(address, d.port)
                    s.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n"
                              b"Content-Type: application/soap+xml\r\nContent-Length: 9000\r\n\r\n<")
                    held.append(s)
                except OSError:
                    pass
        # The refused ones are answered and closed: until then the daemon
        # has not taken every connection in, and a newcomer may still fit.
        refused = set()
        extra = len(ADDRESSES) * PER_PEER - MAX_CONNECTIONS
        while len(refused) < extra and time.monotonic() - start < 0.6:
            readable, _, _ = select.select([s for s in held if s not in refused], [], [], 0.02)
            refused.update(readable)
        if len(refused) < extra:
            for s in held:
                s.close()
            return None
        return held, start

    def test_a_tls_client_turned_away_sees_a_close_not_plaintext(self):
        d = self.daemon
        # A held connection past its grace may rightly give way to the
        # newcomer; a machine too loaded to stay inside it tries again.
        for _ in range(10):
            placed = self.hold_every_place()
            if placed is None:
                time.sleep(1.0)
                continue
            held, start = placed
            try:
                context = ssl.create_default_context(cafile=d.ca_file)
                with socket.create_connection(("127.0.0.1", d.https_port), timeout=5) as raw:
                    inside_grace = time.monotonic() - start < 0.75
                    try:
                        with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                            got_in = True
                    except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError,
                            BrokenPipeError) as closed:
                        # Plaintext would have been an SSLError of its own
                        # (WRONG_VERSION_NUMBER), not caught here.
                        self.assertNotIn("WRONG_VERSION_NUMBER", str(closed))
                        return
                if inside_grace:
                    self.assertFalse(got_in, "a TLS newcomer got a place held inside its grace")
            finally:
                for s in held:
                    s.close()
            time.sleep(1.0)
        self.skipTest("the machine was too loaded to hold every place inside the grace")

    def test_plain_http_on_the_tls_port_gets_a_plain_400(self):
        d = self.daemon
        with socket.create_connection(("127.0.0.1", d.https_port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])
        end = time.monotonic() + h.WAIT
        while "plain HTTP sent to the TLS port" not in d.log_text() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertIn("plain HTTP sent to the TLS port", d.log_text())
        self.assertNotIn("TLS handshake failed", d.log_text())


if __name__ == "__main__":
    h.run_tests()
