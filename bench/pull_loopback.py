#!/usr/bin/python3
"""End-to-end pull path over loopback: the real `wsd` on a free 127.0.0.1
port, one `wsd-event -` run raising EVENTS events through the control socket
while a client on one kept-alive HTTP connection pulls them with
PullMessages until it has them all.

Baseline, same run and same connection: GetServiceCapabilities round trips
(the smallest SOAP request/response the daemon serves).  The ratio is the
wall time per delivered event against the time of one such round trip.

Uses the end-to-end tests' harness (tests/e2e/wsd_harness.py) for the
daemon; set WSD_BUILD_DIR to the build folder.  Bounded: it stops pulling
after DEADLINE seconds.
"""

import http.client
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import wsd_harness  # noqa: E402
from lxml import etree  # noqa: E402

EVENTS = 5000
ROUND_TRIPS = 1000
DEADLINE = 40.0
TOPIC = "tnsorlan:Device/Tamper"
NS = wsd_harness.NS


class Client:
    """One kept-alive HTTP/1.1 connection to the daemon."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.reconnects = 0

    def call(self, body, header=""):
        envelope = wsd_harness.soap12(body, header,
                                      ' xmlns:tev="%s" xmlns:wsnt="%s"' % (NS["tev"], NS["wsnt"]))
        for attempt in (0, 1):
            try:
                self.conn.request("POST", "/onvif/services", envelope.encode(),
                                  {"Content-Type": "application/soap+xml; charset=utf-8"})
                response = self.conn.getresponse()
                data = response.read()
                break
            except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
                # The daemon ends a kept-alive connection after a number of
                # requests; the next request opens a new one.
                self.conn.close()
                self.reconnects += 1
                if attempt:
                    raise
        if response.status != 200:
            raise RuntimeError("HTTP %d: %s" % (response.status, data[:500]))
        return etree.fromstring(data)


def figure(name, value, unit):
    print("   %-44s %14.3f %s" % (name, value, unit))


def main():
    daemon = wsd_harness.Daemon(limits={"EventMessagesQueueLimit": EVENTS + 1})
    daemon.start()
    try:
        client = Client(daemon.port)
        created = client.call("<tev:CreatePullPointSubscription>"
                              "<tev:InitialTerminationTime>PT120S</tev:InitialTerminationTime>"
                              "</tev:CreatePullPointSubscription>")
        parameters = created.find(".//tev:CreatePullPointSubscriptionResponse/tev:SubscriptionReference/"
                                  "wsa:ReferenceParameters", NS)
        header = "".join(etree.tostring(e).decode().replace(
            ">", ' xmlns:wsa="%s" wsa:IsReferenceParameter="true">' % NS["wsa"], 1) for e in parameters)

        # Baseline: bare round trips on the same connection.
        start = time.monotonic()
        for _ in range(ROUND_TRIPS):
            client.call("<tev:GetServiceCapabilities/>")
        round_trip = (time.monotonic() - start) / ROUND_TRIPS

        lines = "".join("raise %s Source=VS_%d Reason=r%d\n" % (TOPIC, i % 4, i) for i in range(EVENTS))
        raiser_time = []

        def raise_all():
            t0 = time.monotonic()
            subprocess.run([wsd_harness.WSD_EVENT, "--socket", daemon.socket_path, "-"], input=lines,
                           text=True, check=True, capture_output=True, timeout=DEADLINE)
            raiser_time.append(time.monotonic() - t0)

        pull = ("<tev:PullMessages><tev:Timeout>PT2S</tev:Timeout>"
                "<tev:MessageLimit>%d</tev:MessageLimit></tev:PullMessages>" % EVENTS)
        raiser = threading.Thread(target=raise_all)
        received = pulls = 0
        start = time.monotonic()
        raiser.start()
        while received < EVENTS and time.monotonic() - start < DEADLINE:
            reply = client.call(pull, header)
            received += len(reply.findall(".//wsnt:NotificationMessage", NS))
            pulls += 1
        elapsed = time.monotonic() - start
        raiser.join()

        print("\n== end to end: wsd-event - raising, PullMessages over loopback")
        print("   baseline: GetServiceCapabilities round trip on the same connection")
        print("   -- %d events, %d received in %d pulls (%d reconnects in the run)" % (
            EVENTS, received, pulls, client.reconnects))
        figure("events delivered per second", received / elapsed, "ev/s")
        if raiser_time:
            figure("events raised per second (wsd-event -)", EVENTS / raiser_time[0], "ev/s")
        figure("round trip", round_trip * 1e6, "us")
        if received:
            print("   %-44s %14.3f x baseline" % ("time per delivered event", elapsed / received / round_trip))
        if received < EVENTS:
            print("   !! %d events not received within %.0f s" % (EVENTS - received, DEADLINE))
    finally:
        daemon.stop()
        daemon.cleanup()


if __name__ == "__main__":
    main()
