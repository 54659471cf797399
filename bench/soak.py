#!/usr/bin/python3
"""The soak: the daemon run for an hour (SOAK_SECONDS, 3600 unless set)
under a steady load of every kind at once, its resources sampled.

- events raised at a steady rate (SOAK_RATE a second, 50 unless set)
  through the control socket;
- two long-lived pull points, each pulled continuously (python3-zeep);
- two push subscriptions to HTTP consumers of the harness;
- a broker entry to a real mosquitto (QoS 1), with one subscriber counting
  what arrives, and a second entry to a broker that acknowledges nothing
  (the hostile kind the broker tests use), which must cost nothing that grows;
- subscriptions made and ended continuously: a pull point created, pulled
  once and unsubscribed, a push subscription made and unsubscribed, over
  and over.

Every SAMPLE seconds: RSS, open descriptors and threads of the daemon.  The
closing note gives the first, the last and the highest of each, the last
quarter against the first as ratios, and what every consumer received
against what was raised.  Not part of the test suite; runs in a network
namespace of its own with mosquitto (the end-to-end broker tests' fixture).
Set WSD_BUILD_DIR to the build folder.
"""

import os
import sys
import threading
import time

import proc_figures

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_broker  # noqa: E402  (enters the network namespace)
import test_broker_hostile  # noqa: E402
import wsd_harness as h  # noqa: E402

SECONDS = float(os.environ.get("SOAK_SECONDS", "3600"))
RATE = int(os.environ.get("SOAK_RATE", "50"))
SAMPLE = float(os.environ.get("SOAK_SAMPLE", "10"))
TOPIC = "tnsorlan:Device/Tamper"


def resources(pid):
    return proc_figures.rss_kib(pid), proc_figures.descriptors(pid), proc_figures.threads(pid)


def main():
    broker = test_broker.Mosquitto()
    broker.start()
    silent = test_broker_hostile.FakeBroker("silent")
    daemon = h.Daemon(
        limits={"EventMessagesQueueLimit": 1000, "EventSubscriptionsLimit": 64},
        settings={"EventBroker": {"Enabled": "true", "QueueLimit": "1000", "KeepAlive": "10",
                                  "RetryMaxSeconds": "8", "ConnectTimeout": "3", "CAFile": broker.ca}})
    daemon.start()
    stop = threading.Event()
    counts = {"raised": 0, "pulled": 0, "churned_pull": 0, "churned_push": 0, "errors": 0}
    lock = threading.Lock()

    def bump(key, n=1):
        with lock:
            counts[key] += n

    def failed(what, error):
        with lock:
            counts["errors"] += 1
            if counts["errors"] <= 3:
                print("soak: %s failed: %r" % (what, error), file=sys.stderr)
        stop.wait(0.5)

    try:
        for body in (test_broker_hostile.add_body(test_broker.ADDRESSES["mqtt"], "soak", qos=1).replace(
                         "<tev:QoS>", "<tev:UserName>%s</tev:UserName><tev:Password>%s</tev:Password><tev:QoS>"
                         % (test_broker.DEVICE_USER, test_broker.DEVICE_PASSWORD)),
                     test_broker_hostile.add_body(silent.address, "silent", qos=1)):
            status, reply = test_broker_hostile.broker_call(daemon, body)
            if status != 200:
                raise RuntimeError(reply)
        subscriber = test_broker.Subscriber("soak/#")
        onvif = h.Onvif(daemon)
        consumers = [h.Consumer() for _ in range(2)]
        for c in consumers:
            onvif.producer().Subscribe(ConsumerReference={"Address": c.url}, InitialTerminationTime="PT2H")
        pull_points = [onvif.create_pull_point("PT2H").SubscriptionReference for _ in range(2)]

        def raiser():
            batch = max(1, RATE // 10)
            n = 0
            next_at = time.monotonic()
            while not stop.is_set():
                daemon.raise_many([(TOPIC, {"Source": "soak", "Reason": "r%d" % (n + i)}) for i in range(batch)])
                n += batch
                bump("raised", batch)
                next_at += 0.1
                stop.wait(max(0.0, next_at - time.monotonic()))

        def puller(reference):
            while not stop.is_set():
                try:
                    r = onvif.pull(reference, timeout="PT1S", limit=1000)
                    bump("pulled", len(h.messages_of(r)))
                except Exception as error:
                    failed("PullMessages", error)

        def churn():
            while not stop.is_set():
                try:
                    ref = onvif.create_pull_point("PT60S").SubscriptionReference
                    onvif.pull(ref, timeout="PT0S")
                    onvif.manager(ref).Unsubscribe()
                    bump("churned_pull")
                    push = onvif.producer().Subscribe(ConsumerReference={"Address": consumers[0].url},
                                                      InitialTerminationTime="PT60S")
                    onvif.manager(push.SubscriptionReference).Unsubscribe()
                    bump("churned_push")
                except Exception as error:
                    failed("the churn", error)

        threads = [threading.Thread(target=raiser)] + [threading.Thread(target=puller, args=(p,)) for p in pull_points] \
            + [threading.Thread(target=churn)]
        for t in threads:
            t.start()
        samples = []
        started = time.monotonic()
        while time.monotonic() - started < SECONDS:
            samples.append((time.monotonic() - started,) + resources(daemon.proc.pid))
            time.sleep(min(SAMPLE, max(0.0, SECONDS - (time.monotonic() - started))))
        samples.append((time.monotonic() - started,) + resources(daemon.proc.pid))
        stop.set()
        for t in threads:
            t.join(timeout=30)
        time.sleep(2)

        raised = counts["raised"]
        quarter = max(1, len(samples) // 4)
        first, last = samples[:quarter], samples[-quarter:]
        print("soak: %.0f s, %d events raised (%d/s), %d samples" % (samples[-1][0], raised, RATE, len(samples)))
        for i, name, unit in ((1, "RSS", "KiB"), (2, "descriptors", ""), (3, "threads", "")):
            values = [s[i] for s in samples]
            mean_first = sum(s[i] for s in first) / len(first)
            mean_last = sum(s[i] for s in last) / len(last)
            print("  %-11s first %d, last %d, highest %d %s; last quarter / first quarter %.3f"
                  % (name, values[0], values[-1], max(values), unit, mean_last / mean_first))
        # The course over the run: every tenth of it.
        step = max(1, len(samples) // 10)
        print("  course (s: RSS KiB / descriptors / threads): " + ", ".join(
            "%.0f: %d/%d/%d" % s for s in samples[::step] + samples[-1:]))
        received = len(subscriber.on("soak/onvif-ej/%s/&soak" % TOPIC))
        print("  broker (mosquitto, QoS 1): %d of %d received (%.4f)" % (received, raised, received / max(1, raised)))
        for n, c in enumerate(consumers):
            print("  push consumer %d: %d notification posts" % (n + 1, c.count()))
        print("  pull points: %d messages pulled by two readers (%.4f of 2 x raised)"
              % (counts["pulled"], counts["pulled"] / max(1, 2 * raised)))
        print("  subscriptions made and ended: %d pull points, %d pushes; %d client errors"
              % (counts["churned_pull"], counts["churned_push"], counts["errors"]))
        print("  silent broker: %d connection(s) made by the device" % silent.count())
        print("  daemon log: %d warning(s): %d a full notification queue, %d events dropped by the real broker's "
              "entry, %d lines about the silent broker"
              % (daemon.log_count("warning"), daemon.log_count("queue for subscription"),
                 daemon.log_count("127.0.0.1:1883: ") - 1, daemon.log_count(silent.address)))
        subscriber.close()
        for c in consumers:
            c.stop()
    finally:
        stop.set()
        daemon.stop()
        daemon.cleanup()
        silent.close()
        broker.cleanup()


if __name__ == "__main__":
    main()
