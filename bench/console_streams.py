#!/usr/bin/python3
"""What the console's streams cost the event path: one `wsd-event -` run
raising EVENTS events while a pull point takes every one, with no stream
open, with STREAMS streams whose readers read everything, and with STREAMS
streams whose readers never read.  Printed side by side, as ratios to the
run without streams, in one daemon run; the readers' losses too.

Uses the end-to-end tests' harness (tests/e2e/wsd_harness.py) for the
daemon; set WSD_BUILD_DIR to the build folder.  Bounded (well under a
minute).
"""

import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import wsd_harness as h  # noqa: E402

EVENTS = 20000
STREAMS = 8
ROUNDS = 3
TOPIC = "tns1:Device/Trigger/DigitalInput"


def open_stream(port, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.settimeout(10)
    s.recv(1)
    return s


def drain(s, counts, index, stop):
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            data = s.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            return
        if not data:
            return
        counts[index] += data.count(b"event: event\n")


def run(daemon, onvif, pull, tag):
    events = [(TOPIC, {"InputToken": "DI_%s%d" % (tag, i % 64), "LogicalState": "true" if (i // 64) % 2 else "false"})
              for i in range(EVENTS)]
    started = time.monotonic()
    daemon.raise_many(events)
    raised = time.monotonic() - started
    got = 0
    while got < EVENTS and time.monotonic() - started < 60:
        got += len(onvif.pull(pull.SubscriptionReference, timeout="PT1S", limit=1000).NotificationMessage or [])
    return raised, time.monotonic() - started, got


def main():
    daemon = h.Daemon(settings={"Console": {"MaxStreams": str(2 * STREAMS)}},
                      limits={"EventMessagesQueueLimit": 2 * EVENTS})
    daemon.start()
    try:
        onvif = h.Onvif(daemon)
        pull = onvif.create_pull_point(termination="PT600S", filter=h.topic_filter("tns1:Device//."))
        results = {}
        for index, name in enumerate(("no stream", "%d reading streams" % STREAMS, "%d streams never read" % STREAMS)):
            streams, threads, stop = [], [], threading.Event()
            counts = [0] * STREAMS
            if name != "no stream":
                for i in range(STREAMS):
                    reading = name.endswith("reading streams")
                    s = open_stream(daemon.port, None if reading else 4096)
                    streams.append(s)
                    if reading:
                        t = threading.Thread(target=drain, args=(s, counts, i, stop), daemon=True)
                        t.start()
                        threads.append(t)
            # Tokens of their own: a property raised again with the value it
            # has would not reach the pull point.
            runs = [run(daemon, onvif, pull, "c%dr%d_" % (index, r)) for r in range(ROUNDS)]
            time.sleep(0.5)
            stop.set()
            for t in threads:
                t.join()
            for s in streams:
                s.close()
            time.sleep(1.2)   # the console reaps the closed streams
            raised = sorted(r[0] for r in runs)[ROUNDS // 2]
            delivered = sorted(r[1] for r in runs)[ROUNDS // 2]
            complete = all(r[2] == EVENTS for r in runs)
            results[name] = (raised, delivered, complete, sum(counts))
        base = results["no stream"]
        print("console streams: %d events raised through wsd-event while a pull point takes them all "
              "(median of %d)" % (EVENTS, ROUNDS))
        for name, (raised, delivered, complete, seen) in results.items():
            print("  %-24s raise %.3f s (%.2fx)  all pulled %.3f s (%.2fx)  every event pulled: %s%s"
                  % (name, raised, raised / base[0], delivered, delivered / base[1], "yes" if complete else "NO",
                     ("  events the readers got: %d" % seen) if seen else ""))
    finally:
        daemon.stop()
        daemon.cleanup()


if __name__ == "__main__":
    main()
