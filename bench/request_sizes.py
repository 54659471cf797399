#!/usr/bin/python3
"""The largest requests our clients send, against MaxRequestSize.

One daemon on loopback with a users file; python3-zeep sends its requests
with a WS-Security UsernameToken (a CreatePullPointSubscription and a
Subscribe whose topic filter holds as many alternatives as a filter may,
256), and the npm onvif client goes through its whole event path (connect,
pull point, pulls, renews) through a counting relay.  Prints each client's
largest request body as a ratio of the default MaxRequestSize (64 KiB)."""

import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_npm_client as npm  # noqa: E402
import wsd_harness as h  # noqa: E402

LIMIT = 65536
CELL = "tns1:RuleEngine/CellMotionDetector/Motion"


class CountingRelay:
    """Relays loopback connections to the daemon; records each request's Content-Length."""

    def __init__(self, port):
        self.target = port
        self.lengths = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.server.accept()
            upstream = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, False), daemon=True).start()

    def _pipe(self, src, dst, count):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if count:
                self.lengths += [int(m) for m in re.findall(rb"[Cc]ontent-[Ll]ength: *(\d+)", data)]
            dst.sendall(data)


def main():
    daemon = h.Daemon(users={"admin": ("Administrator", "size-bench-pw")})
    daemon.start()
    try:
        onvif = h.Onvif(daemon)
        token = lambda: h.digest_token("admin", "size-bench-pw")  # noqa: E731
        capture = h.Capture()
        full = h.topic_filter("|".join([CELL] * 256))
        onvif.device(capture, wsse=token()).GetServices(IncludeCapability=True)
        onvif.events(capture, wsse=token()).CreatePullPointSubscription(
            Filter=full, InitialTerminationTime="PT60S")
        onvif.producer(capture, wsse=token()).Subscribe(
            ConsumerReference={"Address": "http://127.0.0.1:9/consumer"}, Filter=full,
            InitialTerminationTime="PT60S")
        zeep_sizes = [len(e) for e in capture.sent]

        relay = CountingRelay(daemon.port)
        client = npm.NodeClient(relay.port, ("admin", "size-bench-pw"))
        client.next("connected", timeout=20)
        end = time.monotonic() + 10
        while client.next("renew", timeout=1) is None and time.monotonic() < end:
            daemon.raise_event("tns1:VideoSource/MotionAlarm", Source="VideoSource_1", State="true")
        client.stop()
        npm_sizes = relay.lengths or [0]
    finally:
        daemon.stop()
        daemon.cleanup()

    print("== largest requests of our clients")
    print("   baseline: MaxRequestSize, %d bytes" % LIMIT)
    print("   zeep, Subscribe with 256 topic alternatives and a token   %8d B   %.3f x baseline"
          % (max(zeep_sizes), max(zeep_sizes) / LIMIT))
    print("   npm onvif, largest request of its event path              %8d B   %.3f x baseline"
          % (max(npm_sizes), max(npm_sizes) / LIMIT))


if __name__ == "__main__":
    main()
