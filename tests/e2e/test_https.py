#!/usr/bin/python3
"""End to end over TLS: an https listener next to the http one.

zeep and the npm onvif client speak to the daemon over https, trusting a CA
made for the test; the addresses the daemon hands out (XAddrs, subscription
addresses) carry the scheme and port the client came in on; client
certificates are asked for when a client CA is configured; and TLS
handshakes that stall hold no worker: the device still answers, and the
stalled connections are closed at their deadline."""

import os
import socket
import ssl
import subprocess
import time

import requests

import test_npm_client as npm
import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"


class Https(h.DaemonTestCase):
    daemon_args = {"tls": True, "settings": {"Daemon": {"HeaderTimeout": "3"}}}

    def test_addresses_carry_the_scheme_and_port_the_client_used(self):
        d = self.daemon
        capture = h.Capture()
        services = self.onvif.device(capture).GetServices(IncludeCapability=False)
        https_base = "https://127.0.0.1:%d/" % d.https_port
        self.assertTrue(services)
        for s in services:
            self.assertTrue(s.XAddr.startswith(https_base), s.XAddr)
        self.assertEqual(h.Schemas.get().check_envelope(capture.received[-1]), [])
        events = self.onvif.device().GetCapabilities(Category="Events").Events
        self.assertTrue(events.XAddr.startswith(https_base), events.XAddr)

        # The same daemon over plain http names http addresses.
        plain = h.wsdl_client("devicemgmt.wsdl").create_service(
            h.DEVICE_BINDING, "http://127.0.0.1:%d/onvif/device_service" % d.port)
        for s in plain.GetServices(IncludeCapability=False):
            self.assertTrue(s.XAddr.startswith("http://127.0.0.1:%d/" % d.port), s.XAddr)

    def test_pull_point_over_https(self):
        capture = h.Capture()
        created = self.onvif.create_pull_point(capture=capture)
        address = h.address_of(created.SubscriptionReference)
        self.assertTrue(address.startswith("https://127.0.0.1:%d/" % self.daemon.https_port), address)
        self.assertEqual(h.Schemas.get().check_envelope(capture.received[-1]), [])
        self.daemon.raise_event(MOTION, Source="VideoSource_tls", State="true")
        got = []
        end = time.monotonic() + h.WAIT
        while not got and time.monotonic() < end:
            reply = self.onvif.pull(created.SubscriptionReference, timeout="PT1S")
            got = [m for m in reply.NotificationMessage or [] if "VideoSource_tls" in str(m)]
        self.assertTrue(got, "no message pulled over https")

    def test_stalled_handshakes_hold_no_worker(self):
        stalled = []
        for i in range(40):
            s = socket.create_connection(("127.0.0.1", self.daemon.https_port), timeout=h.WAIT)
            if i % 2:
                s.sendall(b"\x16\x03\x01\x02\x00\x01")   # the start of a ClientHello, and no more
            stalled.append(s)
        # Served over TLS while the stalled handshakes wait.
        start = time.monotonic()
        self.onvif.device().GetSystemDateAndTime()
        self.assertLess(time.monotonic() - start, 3.0)
        # Each stalled one is closed at the handshake's deadline.
        for s in stalled:
            s.settimeout(15)
            try:
                self.assertEqual(s.recv(4096), b"")
            except ConnectionResetError:
                pass
            s.close()


    def test_tls_connections_of_every_front_loop_are_served_side_by_side(self):
        # Eight kept-alive https clients at once, one a thread: their
        # connections are spread over the front's loops, each does its own
        # handshake and requests, and every answer is its own request's.
        import threading
        d = self.daemon
        envelope = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
                    ' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body>'
                    '<tds:GetSystemDateAndTime/></s:Body></s:Envelope>')
        failures = []

        def client():
            with requests.Session() as session:
                for _ in range(25):
                    r = session.post("https://127.0.0.1:%d/onvif/device_service" % d.https_port,
                                     data=envelope, verify=d.ca_file, timeout=h.WAIT,
                                     headers={"Content-Type": "application/soap+xml; charset=utf-8"})
                    if r.status_code != 200 or "GetSystemDateAndTimeResponse" not in r.text:
                        failures.append((r.status_code, r.text[:200]))
                        return

        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

    def test_a_second_connection_resumes_the_first_ones_session(self):
        # Clients that resume (curl, node, browsers) do so from a TLS 1.3
        # or TLS 1.2 session ticket, or from the session ID a TLS 1.2
        # client without tickets is given, kept in the daemon's cache; the
        # first connection ends at the daemon's close (Connection: close).
        d = self.daemon
        envelope = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
                    b' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body>'
                    b'<tds:GetSystemDateAndTime/></s:Body></s:Envelope>')
        request = (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   b"Content-Type: application/soap+xml\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(envelope), envelope))
        cases = (("TLS 1.3 ticket", ssl.TLSVersion.TLSv1_3, True),
                 ("TLS 1.2 ticket", ssl.TLSVersion.TLSv1_2, True),
                 ("TLS 1.2 session ID", ssl.TLSVersion.TLSv1_2, False))
        for name, version, tickets in cases:
            with self.subTest(name):
                context = ssl.create_default_context(cafile=d.ca_file)
                context.minimum_version = context.maximum_version = version
                if not tickets:
                    context.options |= ssl.OP_NO_TICKET
                session = None
                for turn in ("first", "second"):
                    with socket.create_connection(("127.0.0.1", d.https_port), timeout=h.WAIT) as raw:
                        with context.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as tls:
                            tls.sendall(request)
                            reply = b""
                            while chunk := tls.recv(65536):
                                reply += chunk
                            self.assertIn(b"GetSystemDateAndTimeResponse", reply)
                            self.assertEqual(tls.session_reused, turn == "second", turn)
                            session = tls.session
        with self.subTest("curl"):
            # Two requests, each on a connection of its own: both answered,
            # the second on the first one's session (no certificate sent).
            url = "https://127.0.0.1:%d/onvif/device_service" % d.https_port
            each = ["-H", "Connection: close", "-H", "Content-Type: application/soap+xml",
                    "--data-binary", envelope.decode(), url, "-o", "/dev/null"]
            done = subprocess.run(["curl", "-sv", "--fail", "--cacert", d.ca_file] + each + ["--next", "--cacert",
                                  d.ca_file, "-sv", "--fail"] + each,
                                  capture_output=True, text=True, timeout=h.WAIT)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr.count("< HTTP/1.1 200"), 2, done.stderr)
            self.assertEqual(done.stderr.count("TLS handshake, Certificate (11)"), 1, done.stderr)


class HttpsClientCertificates(h.DaemonTestCase):
    daemon_args = {"tls": True, "client_ca": True}

    def test_a_client_needs_a_certificate_of_the_configured_ca(self):
        # zeep shows the client certificate the harness made.
        self.onvif.device().GetSystemDateAndTime()
        with self.assertRaises((requests.exceptions.SSLError, requests.exceptions.ConnectionError)):
            session = requests.Session()
            session.trust_env = False
            session.post(self.daemon.device_url, data=b"<x/>", verify=self.daemon.ca_file, timeout=h.WAIT)
        context = ssl.create_default_context(cafile=self.daemon.ca_file)
        with socket.create_connection(("127.0.0.1", self.daemon.https_port), timeout=h.WAIT) as raw:
            with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    tls.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                    tls.recv(1)


class NpmOverHttps(npm.NpmOnvif):
    """The npm client's whole event path (connect, pull, renew) over https."""
    daemon_args = {"tls": True}

    def setUp(self):
        if not os.path.isdir(npm.NODE_MODULES):
            self.fail("npm onvif is not installed in %s: run scripts/install-deps.sh" % npm.NODE_MODULES)
        self.client = npm.NodeClient(self.daemon.https_port, self.credentials, ca=self.daemon.ca_file)

    def test_cam_events_come_over_https(self):
        self.assertTrue(self.client.next("connected", timeout=20), "Cam did not connect: %s" % self.client.seen)
        # The event service address it was given is the https one.
        events = [o.get("events") for o in self.client.seen if "connected" in o][0]
        self.assertTrue(events and events.startswith("https://127.0.0.1:%d/" % self.daemon.https_port), events)


if __name__ == "__main__":
    h.run_tests()
