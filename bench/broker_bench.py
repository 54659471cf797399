#!/usr/bin/python3
"""The MQTT event broker's publishing path: events raised through the
control socket (one `wsd-event -` run), published by the daemon to a real
mosquitto, received by one subscriber (python3-paho-mqtt, QoS 2).

Baseline, same run, same broker, same subscriber: a bare publisher of the
same MQTT library (bench_mqtt_bare_publisher, Paho C) sending the same
number of messages of the same payload shape.  Figures: messages per second
from the first raise (or send) to the last receipt, and the latency from the
time stamp in the payload (the event's UtcTime, stamped when the framework
took the raise; the bare publisher's send time) to the receipt, as ratios
device / bare, for QoS 0 and 1.

Runs in a network namespace of its own with mosquitto, as the end-to-end
broker tests do (it uses their fixture).  Set WSD_BUILD_DIR to the build
folder.  Bounded: each pass waits at most DEADLINE seconds.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_broker  # noqa: E402  (enters the network namespace)
import wsd_harness  # noqa: E402

EVENTS = 5000
DEADLINE = 60.0
BUILD_DIR = wsd_harness.BUILD_DIR
BARE = os.path.join(BUILD_DIR, "bench", "bench_mqtt_bare_publisher")


def utc_seconds(text):
    import datetime
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Recorder(test_broker.Subscriber):
    """The subscriber, also noting the wall time of each receipt."""

    def __init__(self, pattern):
        self.received_at = []
        super().__init__(pattern)

    def _on_message(self, client, userdata, message):
        now = time.time()
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), message.qos, bool(message.retain)))
            self.received_at.append(now)


def measure(recorder, start, count):
    wsd_harness.wait_until(lambda: len(recorder.messages) >= count, timeout=DEADLINE, step=0.01)
    with recorder.lock:
        got = list(zip(recorder.messages, recorder.received_at))
    if len(got) < count:
        raise RuntimeError("only %d of %d messages arrived" % (len(got), count))
    last = max(t for _, t in got)
    rate = count / (last - start)
    latencies = sorted(t - utc_seconds(test_broker.json.loads(m[1])["UtcTime"]) for m, t in got)
    return rate, latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)]


def device_pass(daemon, qos):
    address = test_broker.ADDRESSES["mqtt"]
    service = test_broker.broker_service(daemon)
    prefix = "bench-q%d" % qos
    service.AddEventBroker(EventBroker=test_broker.broker_config(address, prefix, qos=qos))
    wsd_harness.wait_until(lambda: service.GetEventBrokers(Address=address)[0].Status == "Connected",
                           timeout=wsd_harness.WAIT)
    recorder = Recorder(prefix + "/#")
    try:
        events = [("tnsorlan:Device/Tamper", {"Source": "b%d" % i, "Reason": "bench"}) for i in range(EVENTS)]
        start = time.time()
        daemon.raise_many(events)
        return measure(recorder, start, EVENTS)
    finally:
        recorder.close()
        service.DeleteEventBroker(Address=address)


def bare_pass(qos):
    topic = "bare-q%d/onvif-ej/tnsorlan:Device/Tamper" % qos
    recorder = Recorder(topic)
    try:
        start = time.time()
        subprocess.run([BARE, test_broker.ADDRESSES["mqtt"], test_broker.DEVICE_USER, test_broker.DEVICE_PASSWORD,
                        topic, str(EVENTS), str(qos)], check=True, timeout=DEADLINE)
        return measure(recorder, start, EVENTS)
    finally:
        recorder.close()


def main():
    if not os.path.exists(BARE):
        sys.exit("not built: " + BARE)
    broker = test_broker.Mosquitto()
    broker.start()
    state = os.path.join(broker.tmp, "event-brokers.conf")
    daemon = wsd_harness.Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": state,
                                                         "QueueLimit": str(10 * EVENTS)}})
    daemon.start()
    try:
        print("MQTT event broker: %d events raised through the control socket, one subscriber" % EVENTS)
        print("%-6s %14s %14s %8s   %22s %22s %8s" % ("QoS", "device msg/s", "bare msg/s", "ratio",
                                                    "device p50/p99 ms", "bare p50/p99 ms", "p50 ratio"))
        for qos in (0, 1):
            d_rate, d_p50, d_p99 = device_pass(daemon, qos)
            b_rate, b_p50, b_p99 = bare_pass(qos)
            print("%-6d %14.0f %14.0f %8.2f   %10.2f /%9.2f %10.2f /%9.2f %8.2f"
                  % (qos, d_rate, b_rate, d_rate / b_rate, d_p50 * 1e3, d_p99 * 1e3, b_p50 * 1e3, b_p99 * 1e3,
                     d_p50 / b_p50 if b_p50 > 0 else float("nan")))
        dropped = daemon.log_count("dropped")
        if dropped:
            print("warning: the daemon dropped events (%d warning lines)" % dropped)
    except Exception:
        print("\n".join(line for line in daemon.log_text().splitlines() if "event" in line)[-4000:])
        raise
    finally:
        daemon.stop()
        daemon.cleanup()
        broker.cleanup()


if __name__ == "__main__":
    main()
