#!/usr/bin/python3
"""The MQTT event broker's publishing rate against a bare publisher of the
same MQTT library, into the same mosquitto, in one run.

Each round runs, in an order that turns from round to round, for QoS 0 and
then QoS 1:
  - device: EVENTS events raised through one control connection (one
    `wsd-event -` run, the pipelined intake), published by the daemon;
  - before (with --before BUILD_DIR): the same through a daemon of that
    build, running beside this one;
  - bare: bench_mqtt_bare_publisher (Paho C, MQTTAsync) sending EVENTS
    messages of the same payload to the same TOPICS topics.
Every pass publishes to TOPICS topics (Source b0 .. b(TOPICS-1), in turn),
payloads of the same length, not retained.

The receiver is mosquitto_sub (C) subscribed at QoS 0 and writing the
receipt time of each message to a file; its CPU share is printed, so that
one can see it is not what bounds the rate.  The broker logs no message
traffic, keeps nothing on disk (persistence false), lets 20 messages be in
flight to a client (max_inflight_messages) and queues up to 1,000,000 for
one (max_queued_messages), the same for every pass.

Figures: the rate of a pass is its messages over the time from the first
receipt to the last (the publisher's start-up and connect left out); also
the rate from the publisher's start, and the latency from the time stamp in
the payload (the event's UtcTime, stamped when the framework took the raise;
the bare publisher's send time) to the receipt.  Per QoS: the median rate of
each kind and the median, lowest and highest of the per-round ratios
device / bare (and before / bare, device / before).  CPU seconds of the
publisher, broker and receiver per pass, as shares of the pass's time.

Runs in a network namespace of its own with mosquitto, as the end-to-end
broker tests do (it uses their fixture).  Set WSD_BUILD_DIR to the build
folder.  Usage: broker_bench.py [--events N] [--rounds R] [--topics T]
[--before BUILD_DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_broker  # noqa: E402  (enters the network namespace)
import wsd_harness  # noqa: E402

DEADLINE = 120.0
BUILD_DIR = wsd_harness.BUILD_DIR
BARE = os.path.join(BUILD_DIR, "bench", "bench_mqtt_bare_publisher")
TICKS = os.sysconf("SC_CLK_TCK")


def utc_seconds(text):
    import datetime
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def cpu_seconds(pid):
    """User and system CPU seconds of @pid and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Receiver:
    """mosquitto_sub on @pattern at QoS 0, writing 'receipt-time topic
    payload' lines to a file; ready once a marker of its own came back."""

    def __init__(self, pattern, marker):
        self.out = tempfile.NamedTemporaryFile(prefix="wsd-bench-sub-", delete=False)
        self.marker = marker
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(test_broker.PORTS["mqtt"]), "-u",
             test_broker.WATCHER_USER, "-P", test_broker.WATCHER_PASSWORD, "-q", "0", "-t", pattern,
             "-F", "%U %t %p"], stdout=self.out, stderr=subprocess.DEVNULL, preexec_fn=wsd_harness._die_with_parent)
        self.offset = 0
        self.count = self.markers = 0
        self.tail = b""

        def marked():
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(test_broker.PORTS["mqtt"]), "-u",
                            test_broker.WATCHER_USER, "-P", test_broker.WATCHER_PASSWORD, "-t", marker, "-m", "x"],
                           check=True)
            self.lines_seen()
            return self.markers > 0
        if not wsd_harness.wait_until(marked, timeout=wsd_harness.WAIT, step=0.1):
            raise RuntimeError("the receiver did not subscribe")
        self.cpu_at_start = cpu_seconds(self.proc.pid)

    def lines_seen(self):
        with open(self.out.name, "rb") as f:
            f.seek(self.offset)
            data = self.tail + f.read()
        self.offset += len(data) - len(self.tail)
        lines = data.split(b"\n")
        self.tail = lines.pop()
        for line in lines:
            if line.split(b" ", 2)[1].decode() == self.marker:
                self.markers += 1
            else:
                self.count += 1
        return self.count

    def wait(self, count):
        wsd_harness.wait_until(lambda: self.lines_seen() >= count, timeout=DEADLINE, step=0.05)
        self.cpu = cpu_seconds(self.proc.pid) - self.cpu_at_start
        self.proc.terminate()
        self.proc.wait()
        with open(self.out.name, "rb") as f:
            got = []
            for line in f.read().split(b"\n"):
                if not line:
                    continue
                at, topic, payload = line.split(b" ", 2)
                if topic.decode() != self.marker:
                    got.append((float(at), payload))
        os.unlink(self.out.name)
        if len(got) < count:
            raise RuntimeError("only %d of %d messages arrived" % (len(got), count))
        return got


def figures(got, start):
    first = min(t for t, _ in got)
    last = max(t for t, _ in got)
    latencies = sorted(t - utc_seconds(test_broker.json.loads(p)["UtcTime"]) for t, p in got)
    return {"rate": (len(got) - 1) / (last - first), "rate_from_start": len(got) / (last - start),
            "p50": latencies[len(latencies) // 2], "p99": latencies[int(len(latencies) * 0.99)],
            "span": last - start}


class Device:
    """A daemon of one build, publishing to the broker while a pass runs."""

    def __init__(self, name, build_dir, broker_tmp):
        self.name = name
        self.wsd = os.path.join(build_dir, "platform", "daemon", "wsd")
        self.wsd_event = os.path.join(build_dir, "tools", "wsd-event")
        plugin = os.path.join(build_dir, "libtev_service.so")
        for path in (self.wsd, self.wsd_event, plugin):
            if not os.path.exists(path):
                sys.exit("not built: " + path)
        saved = (wsd_harness.WSD, wsd_harness.PLUGIN)
        wsd_harness.WSD, wsd_harness.PLUGIN = self.wsd, plugin
        try:
            state = os.path.join(broker_tmp, "event-brokers-%s.conf" % name)
            self.daemon = wsd_harness.Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": state,
                                                                      "QueueLimit": "1000000"}})
            self.daemon.start()
        finally:
            wsd_harness.WSD, wsd_harness.PLUGIN = saved
        self.service = test_broker.broker_service(self.daemon)

    def run(self, qos, events, topics):
        address = test_broker.ADDRESSES["mqtt"]
        prefix = "%s-q%d" % (self.name, qos)
        self.service.AddEventBroker(EventBroker=test_broker.broker_config(address, prefix, qos=qos))
        try:
            wsd_harness.wait_until(lambda: self.service.GetEventBrokers(Address=address)[0].Status == "Connected",
                                   timeout=wsd_harness.WAIT)
            receiver = Receiver(prefix + "/#", prefix + "/marker")
            text = "".join("raise tnsorlan:Device/Tamper Source=b%d Reason=bench\n" % (i % topics)
                           for i in range(events)).encode()
            pid = self.daemon.proc.pid
            cpu = cpu_seconds(pid)
            broker_cpu = cpu_seconds(self.broker_pid)
            start = time.time()
            feeder = subprocess.run([self.wsd_event, "--socket", self.daemon.socket_path, "-"], input=text,
                                    capture_output=True, timeout=DEADLINE)
            if feeder.returncode != 0:
                raise RuntimeError("wsd-event -: %s" % feeder.stderr.decode(errors="replace"))
            got = receiver.wait(events)
            result = figures(got, start)
            result["cpu"] = {"publisher": cpu_seconds(pid) - cpu, "broker": cpu_seconds(self.broker_pid) - broker_cpu,
                             "receiver": receiver.cpu}
            return result
        finally:
            self.service.DeleteEventBroker(Address=address)

    def stop(self):
        dropped = self.daemon.log_count("dropped")
        if dropped:
            print("warning: the %s daemon dropped events (%d warning lines)" % (self.name, dropped))
        self.daemon.stop()
        self.daemon.cleanup()


class Bare:
    name = "bare"

    def run(self, qos, events, topics):
        topic = "bare-q%d/onvif-ej/tnsorlan:Device/Tamper" % qos
        receiver = Receiver("bare-q%d/#" % qos, "bare-q%d/marker" % qos)
        broker_cpu = cpu_seconds(self.broker_pid)
        start = time.time()
        proc = subprocess.Popen([BARE, test_broker.ADDRESSES["mqtt"], test_broker.DEVICE_USER,
                                 test_broker.DEVICE_PASSWORD, topic, str(events), str(qos), str(topics)])
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise RuntimeError("the bare publisher failed (%d)" % proc.returncode)
        got = receiver.wait(events)
        result = figures(got, start)
        result["cpu"] = {"publisher": usage.ru_utime + usage.ru_stime,
                         "broker": cpu_seconds(self.broker_pid) - broker_cpu, "receiver": receiver.cpu}
        return result

    def stop(self):
        pass


def broker_config(broker):
    """The fixture's broker, logging no message traffic, with its queue
    limits said outright."""
    with open(broker.config) as f:
        text = f.read()
    text = text.replace("log_type all\n", "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n")
    text = text.replace("connection_messages true\n", "connection_messages false\n")
    text = "max_inflight_messages 20\nmax_queued_messages 1000000\n" + text
    with open(broker.config, "w") as f:
        f.write(text)


def spread(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--topics", type=int, default=100)
    parser.add_argument("--before", help="build folder of the tree to compare with")
    parser.add_argument("--qos", default="0,1")
    args = parser.parse_args()
    if not os.path.exists(BARE):
        sys.exit("not built: " + BARE)
    broker = test_broker.Mosquitto()
    broker_config(broker)
    broker.start()
    kinds = [Device("device", BUILD_DIR, broker.tmp)]
    if args.before:
        kinds.append(Device("before", args.before, broker.tmp))
    kinds.append(Bare())
    for kind in kinds:
        kind.broker_pid = broker.proc.pid
    qoses = [int(q) for q in args.qos.split(",")]
    results = {(k.name, q): [] for k in kinds for q in qoses}
    try:
        with open("/proc/loadavg") as f:
            print("load average at start: %s" % " ".join(f.read().split()[:3]))
        print("MQTT event broker: %d events a pass to %d topics, %d rounds; receiver mosquitto_sub at QoS 0"
              % (args.events, args.topics, args.rounds))
        print("%-5s %-3s %-7s %11s %11s %17s   %s" % ("round", "QoS", "kind", "msg/s", "from start",
                                                    "p50/p99 ms", "CPU share: publisher broker receiver"))
        for r in range(args.rounds):
            order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
            for qos in qoses:
                for kind in order:
                    f = kind.run(qos, args.events, args.topics)
                    results[(kind.name, qos)].append(f)
                    c = f["cpu"]
                    print("%-5d %-3d %-7s %11.0f %11.0f %8.1f /%7.1f   %.2f %.2f %.2f"
                          % (r + 1, qos, kind.name, f["rate"], f["rate_from_start"], f["p50"] * 1e3,
                             f["p99"] * 1e3, c["publisher"] / f["span"], c["broker"] / f["span"],
                             c["receiver"] / f["span"]), flush=True)
        with open("/proc/loadavg") as f:
            print("load average at end: %s" % " ".join(f.read().split()[:3]))
        print("\nmedians (lowest-highest) over %d rounds" % args.rounds)
        for qos in qoses:
            for kind in kinds:
                rates = [f["rate"] for f in results[(kind.name, qos)]]
                print("QoS %d %-7s msg/s %s" % (qos, kind.name, "%.0f (%.0f-%.0f)" % (
                    statistics.median(rates), min(rates), max(rates))))
            pairs = [(a.name, b.name) for a in kinds for b in kinds
                     if a is not b and (b.name == "bare" or (a.name == "device" and b.name == "before"))]
            for a, b in pairs:
                ratios = [x["rate"] / y["rate"] for x, y in zip(results[(a, qos)], results[(b, qos)])]
                print("QoS %d %s / %s rate ratio, per round: %s" % (qos, a, b, spread(ratios)))
    except Exception:
        for kind in kinds:
            if isinstance(kind, Device):
                print("\n".join(line for line in kind.daemon.log_text().splitlines() if "event" in line)[-4000:])
        raise
    finally:
        for kind in kinds:
            kind.stop()
        broker.cleanup()


if __name__ == "__main__":
    main()
