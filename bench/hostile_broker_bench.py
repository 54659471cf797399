#!/usr/bin/python3
"""What a hostile broker costs the device: for each kind of fake broker of
the end-to-end tests ("none": no broker entry, the baseline; never CONNACK, CONNACK then silent, never reads, a
huge packet announced, a close after every CONNACK, garbage), one daemon
with that broker as its only entry (QoS 1, QueueLimit 1000) takes RAISES
events (200,000 unless HOSTILE_RAISES says otherwise) after 20,000 that
fill its queue; its RSS is read before, halfway and after (a bounded
daemon grows no more in the second half), and how many connections it
made.

Side by side in one run: the daemon of this tree and, when
WSD_BEFORE_BUILD_DIR names another build (say of the main branch before
the broker was bounded), that one's, as ratios of their RSS growth.
With HOSTILE_CHURN_SECONDS (0 unless told), each kind then reconnects
for that long once a second (RetryMaxSeconds 1, ConnectTimeout 1), a few
raises every 5 s, the kinds of one build side by side: RSS per connection
attempt beyond the first few (what a back-off's attempt would leak), with
the threads and descriptors.
HOSTILE_ROUNDS rounds (3 unless told), each kind run by one build and
then the other within a round, so that the machine's load falls on both
alike; the medians are compared.  Settings common to both only.  Not part
of the test suite.
"""

import os
import statistics
import sys
import threading
import time

import proc_figures

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_broker_hostile as hostile  # noqa: E402  (enters the network namespace)
import wsd_harness as h  # noqa: E402

RAISES = int(os.environ.get("HOSTILE_RAISES", "200000"))
BATCH = 5000
ROUNDS = int(os.environ.get("HOSTILE_ROUNDS", "3"))
CHURN_SECONDS = int(os.environ.get("HOSTILE_CHURN_SECONDS", "0"))
KINDS = os.environ.get("HOSTILE_KINDS", "none never_connack silent never_read huge close_after_connack garbage").split()


def builds():
    out = [("this tree", h.WSD, h.WSD_EVENT, h.PLUGIN)]
    before = os.environ.get("WSD_BEFORE_BUILD_DIR")
    if before:
        plugin = None
        for root, _, files in os.walk(before):
            if "libtev_service.so" in files:
                plugin = os.path.join(root, "libtev_service.so")
        out.append(("before", os.path.join(before, "platform", "daemon", "wsd"),
                    os.path.join(before, "tools", "wsd-event"), plugin))
    return out


def run(kind):
    fake = hostile.FakeBroker("silent" if kind == "none" else kind)
    daemon = h.Daemon(settings={"EventBroker": {"Enabled": "true", "QueueLimit": "1000", "RetryMaxSeconds": "4",
                                                "ConnectTimeout": "2"}})
    daemon.start()
    try:
        if kind != "none":
            status, reply = hostile.broker_call(daemon, hostile.add_body(fake.address, "fake", qos=1))
            if status != 200:
                raise RuntimeError(reply)
            h.wait_until(lambda: fake.count() >= 1)
        for _ in range(4):   # the queue full, the library's threads and the allocator warm
            hostile.HostileBrokers.raise_events(None, daemon, "warm", BATCH)
        time.sleep(0.5)   # every reading at rest, as the later ones
        before = hostile.rss_kib(daemon.proc.pid)
        started = time.monotonic()
        half = before
        for n in range(RAISES // BATCH):
            hostile.HostileBrokers.raise_events(None, daemon, "run", BATCH)
            if n + 1 == RAISES // BATCH // 2:
                time.sleep(0.5)
                half = hostile.rss_kib(daemon.proc.pid)
        time.sleep(0.5)
        after = hostile.rss_kib(daemon.proc.pid)
        return before, half, after, time.monotonic() - started, fake.count()
    finally:
        daemon.stop()
        daemon.cleanup()
        fake.close()


def process_counts(pid):
    return proc_figures.threads(pid), proc_figures.descriptors(pid)


def churn(kind):
    """(RSS growth KiB, connection attempts, threads and descriptors at the start and at the end)."""
    fake = hostile.FakeBroker(kind)
    daemon = h.Daemon(settings={"EventBroker": {"Enabled": "true", "QueueLimit": "1000", "RetryMaxSeconds": "1",
                                                "ConnectTimeout": "1", "KeepAlive": "5",
                                                "BackoffResetSeconds": "3600"}})
    daemon.start()
    try:
        status, reply = hostile.broker_call(daemon, hostile.add_body(fake.address, "fake", qos=1))
        if status != 200:
            raise RuntimeError(reply)
        h.wait_until(lambda: fake.count() >= 5, timeout=60)
        pid = daemon.proc.pid

        def at_rest():   # after a burst, once the daemon is quiet (readings alike at both ends)
            hostile.HostileBrokers.raise_events(None, daemon, "churn", BATCH)
            time.sleep(1)
            return hostile.rss_kib(pid)
        at_rest()   # the first of everything (threads, caches, the queue) made
        before, first, counts = at_rest(), fake.count(), process_counts(pid)
        started = time.monotonic()
        while time.monotonic() - started < CHURN_SECONDS:
            hostile.HostileBrokers.raise_events(None, daemon, "churn", 100)
            time.sleep(5)
        return at_rest() - before, fake.count() - first, counts, process_counts(pid)
    finally:
        daemon.stop()
        daemon.cleanup()
        fake.close()


def use(build):
    name, wsd, wsd_event, plugin = build
    h.WSD, h.WSD_EVENT, h.PLUGIN = wsd, wsd_event, plugin
    hostile.Daemon = h.Daemon


def main():
    both = builds()
    growth = {}   # (build, kind) -> [KiB, one per round]
    for round_ in range(ROUNDS):
        for kind in KINDS:
            for build in both:
                use(build)
                name = build[0]
                before, half, after, seconds, connections = run(kind)
                growth.setdefault((name, kind), []).append(after - before)
                print("%d %-10s %-20s RSS %7d -> %7d KiB (%+8d KiB; %+7d KiB in the second half) over %d raises "
                      "in %.1f s, %d connection(s)" % (round_ + 1, name, kind, before, after, after - before,
                                                       after - half, RAISES, seconds, connections), flush=True)
    median = {key: statistics.median(values) for key, values in growth.items()}
    names = [build[0] for build in both]
    print("RSS growth beyond a daemon without a broker (\"none\"), median of %d round(s), KiB:" % ROUNDS)
    for kind in KINDS[1:]:
        beyond = {name: median[(name, kind)] - median[(name, "none")] for name in names}
        line = "  %-20s this tree %+7d" % (kind, beyond["this tree"])
        if "before" in beyond:
            line += "   before %+7d" % beyond["before"]
            if beyond["this tree"] > 256:
                line += "   before / this tree %.1f" % (beyond["before"] / beyond["this tree"])
        print(line)
    if CHURN_SECONDS:
        print("Reconnecting for %d s, once a second:" % CHURN_SECONDS)
        for build in both:   # the kinds of one build side by side, each its own daemon
            use(build)
            found = {}
            workers = [threading.Thread(target=lambda kind=kind: found.update({kind: churn(kind)}))
                       for kind in KINDS[1:]]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            for kind in KINDS[1:]:
                grown, attempts, start, end = found[kind]
                print("  %-10s %-20s RSS %+6d KiB over %3d attempts (%+.2f KiB each); threads %d -> %d, "
                      "descriptors %d -> %d" % (build[0], kind, grown, attempts, grown / max(attempts, 1),
                                                start[0], end[0], start[1], end[1]), flush=True)


if __name__ == "__main__":
    main()
