#!/usr/bin/python3
"""Hostile and broken peers of the MQTT event broker, and a pulled plug.

Fake brokers: small MQTT servers on loopback written here, one per kind of
misbehaviour (never CONNACK, CONNACK then silence, never read, a huge
packet announced, a close after every CONNACK, garbage).  Each is driven by
raised events while the daemon's memory, status and log are watched; a
real broker (mosquitto) beside them must go on receiving everything.

The state file: AddEventBroker and DeleteEventBroker from several clients
while the daemon is killed with SIGKILL, again and again; each start must
load the whole previous or new state, remove what interrupted writes left,
and leave no password of a deleted entry behind.

Everything runs in a network namespace of its own with loopback alone.
"""

import os
import subprocess
import sys

if os.environ.get("WSD_BROKER_NETNS") != "1":
    env = dict(os.environ, WSD_BROKER_NETNS="1")
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    os.execvpe(unshare[0], unshare + ["--", sys.executable] + sys.argv, env)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

import random
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from wsd_harness import NS, Daemon, log, post, soap12, wait_until
from test_broker import ADDRESSES, DEVICE_PASSWORD, DEVICE_USER, Mosquitto, Subscriber

TEV = NS["tev"]


def add_body(address, prefix, password=None, qos=None):
    extra = "<tev:UserName>device</tev:UserName><tev:Password>%s</tev:Password>" % password if password else ""
    if qos is not None:
        extra += "<tev:QoS>%d</tev:QoS>" % qos
    return ("<tev:AddEventBroker><tev:EventBroker><tev:Address>%s</tev:Address><tev:TopicPrefix>%s</tev:TopicPrefix>"
            "%s</tev:EventBroker></tev:AddEventBroker>" % (address, prefix, extra))


def delete_body(address):
    return "<tev:DeleteEventBroker><tev:Address>%s</tev:Address></tev:DeleteEventBroker>" % address


def broker_call(daemon, body, timeout=10):
    return post(daemon.event_url, soap12(body, extra_ns=' xmlns:tev="%s"' % TEV), timeout=timeout)


def listed(daemon):
    """{Address: Status} of GetEventBrokers."""
    status, reply = broker_call(daemon, "<tev:GetEventBrokers/>")
    text = reply.decode("utf-8", "replace")
    out = {}
    for block in re.findall(r"<tev:EventBroker>(.*?)</tev:EventBroker>", text, re.S):
        address = re.search(r"<tev:Address>(.*?)</tev:Address>", block).group(1)
        found = re.search(r"<tev:Status>(.*?)</tev:Status>", block)
        out[address] = found.group(1) if found else None
    return out


def read_or_empty(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ------------------------------------------------------------ fake brokers

def read_packet(conn):
    """One MQTT packet: (type, flags, body), or None at the end."""
    first = conn.recv(1)
    if not first:
        return None
    length, shift = 0, 0
    while True:
        b = conn.recv(1)
        if not b:
            return None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return first[0] >> 4, first[0] & 0x0F, body


def publish_fields(flags, body):
    """(message id or None, payload) of a PUBLISH body."""
    n = int.from_bytes(body[:2], "big")
    rest = body[2 + n:]
    qos = (flags >> 1) & 3
    if qos:
        return int.from_bytes(rest[:2], "big"), rest[2:]
    return None, rest


CONNACK = bytes([0x20, 2, 0, 0])


class FakeBroker:
    """A broker on loopback that misbehaves as `kind` says:
    never_connack, silent (CONNACK, then nothing: no PUBACK, no PINGRESP),
    never_read (CONNACK, then it reads no more), huge (CONNACK, then a
    PUBLISH announced at 268,435,455 bytes, its body streamed), close_after_connack,
    garbage (random bytes instead of a CONNACK).  It records every connection
    and, per connection, the CONNECT's protocol level and the PUBLISH payloads."""

    def __init__(self, kind):
        self.kind = kind
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if kind == "never_read":
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.address = "mqtt://127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.connections = []       # per connection: {"levels": [...], "payloads": [...]}
        self.streamed = 0
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.server.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            record = {"levels": [], "payloads": []}
            with self.lock:
                self.connections.append(record)
            threading.Thread(target=self._serve, args=(conn, record), daemon=True).start()

    def _serve(self, conn, record):
        conn.settimeout(60)
        try:
            packet = read_packet(conn)
            if packet is None:
                return
            kind, flags, body = packet
            if kind == 1:   # CONNECT: protocol name, then its level
                n = int.from_bytes(body[:2], "big")
                record["levels"].append((body[2:2 + n].decode("latin-1"), body[2 + n]))
                record["connect"] = body
            if self.kind == "never_connack":
                while not self.stop.is_set() and read_packet(conn) is not None:
                    pass
                return
            if self.kind == "garbage":
                conn.sendall(bytes(random.Random(7).getrandbits(8) for _ in range(4096)))
                time.sleep(1)
                return
            conn.sendall(CONNACK)
            if self.kind == "close_after_connack":
                return
            if self.kind == "never_read":
                self.stop.wait()
                return
            if self.kind == "huge":
                conn.sendall(bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F]) + b"\x00\x01t")
                chunk = b"x" * 65536
                while not self.stop.is_set():
                    conn.sendall(chunk)
                    self.streamed += len(chunk)
                return
            while not self.stop.is_set():   # silent: takes everything, answers nothing
                packet = read_packet(conn)
                if packet is None:
                    return
                kind, flags, body = packet
                if kind == 3:
                    record["payloads"].append(publish_fields(flags, body)[1])
        except OSError:
            pass
        finally:
            conn.close()

    def count(self):
        with self.lock:
            return len(self.connections)

    def close(self):
        self.stop.set()
        self.server.close()


# ------------------------------------------------------------ the plug pulled

class KilledDuringWrites(unittest.TestCase):
    """SIGKILL while four clients add and delete entries, ten times over."""

    ROUNDS = 10

    def test_every_start_loads_a_whole_state_and_leaves_no_secret_behind(self):
        folder = tempfile.mkdtemp(prefix="wsd-kill-state-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "event-brokers.conf")
        # Nothing listens on these ports: the entries only try to connect.
        addresses = ["mqtt://127.0.0.1:%d" % (20000 + i) for i in range(8)]
        # A temporary of a write before this test: it must go at the first start.
        planted = path + ".Zz9Yx8"
        with open(planted, "w") as f:
            f.write("[Broker1]\nAddress=%s\nTopicPrefix=p\nPassword=planted-secret\n" % addresses[0])
        seen_temporaries = 0
        for round_ in range(self.ROUNDS):
            daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": path,
                                                      "RetryMaxSeconds": "30", "ConnectTimeout": "1"}})
            self.addCleanup(daemon.cleanup)
            daemon.start()
            left = [n for n in os.listdir(folder) if n != "event-brokers.conf"]
            self.assertEqual(left, [], "round %d: temporaries left after the start" % round_)
            current = listed(daemon)
            # Each live entry's password is in the file; no other password is anywhere in the folder.
            text = read_or_empty(path)
            self.assertEqual(set(current), set(re.findall(r"Address=(\S+)", text)))
            self.assertNotIn("planted-secret", text)

            stop = threading.Event()

            def churn(seed):
                rng = random.Random(seed)
                n = 0
                while not stop.is_set():
                    address = rng.choice(addresses)
                    n += 1
                    try:
                        if rng.random() < 0.6:
                            broker_call(daemon, add_body(address, "p%d" % n, password="pw-%d-%d-%d" % (round_, seed, n)),
                                        timeout=3)
                        else:
                            broker_call(daemon, delete_body(address), timeout=3)
                    except Exception:
                        return
            workers = [threading.Thread(target=churn, args=(i,), daemon=True) for i in range(4)]
            for w in workers:
                w.start()
            time.sleep(random.uniform(0.2, 0.8))
            daemon.proc.send_signal(signal.SIGKILL)
            daemon.proc.wait()
            stop.set()
            for w in workers:
                w.join(timeout=10)
            daemon.stop()
            seen_temporaries += sum(1 for n in os.listdir(folder) if n.startswith("event-brokers.conf."))

        daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": path, "ConnectTimeout": "1"}})
        self.addCleanup(daemon.cleanup)
        daemon.start()
        try:
            self.assertEqual([n for n in os.listdir(folder) if n != "event-brokers.conf"], [])
            text = read_or_empty(path)
            self.assertEqual(set(listed(daemon)), set(re.findall(r"Address=(\S+)", text)))
        finally:
            daemon.stop()
        log("kill -9 loop: %d round(s), %d temporaries found after the kills" % (self.ROUNDS, seen_temporaries))


class DeleteWhileConnecting(unittest.TestCase):
    """An entry deleted while its connection is being made (a refused port,
    a broker that never answers), at once or a moment after the add: the
    delete is answered at once, not after the library's connect timeout
    (10 s here), and the daemon stops cleanly."""

    def test_delete_is_not_held_up(self):
        fake = FakeBroker("never_connack")
        self.addCleanup(fake.close)
        daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "ConnectTimeout": "10"}})
        daemon.start()
        self.addCleanup(daemon.cleanup)
        for address in ("mqtt://127.0.0.1:1", fake.address):
            for pause in (0, 0.3):
                with self.subTest(address=address, pause=pause):
                    status, _ = broker_call(daemon, add_body(address, "gone"))
                    self.assertEqual(status, 200)
                    time.sleep(pause)
                    started = time.monotonic()
                    status, _ = broker_call(daemon, delete_body(address), timeout=30)
                    took = time.monotonic() - started
                    self.assertEqual(status, 200)
                    self.assertLess(took, 4.0, "the delete took %.1f s" % took)
        self.assertEqual(daemon.stop(), 0)


class StateFileAtStart(unittest.TestCase):
    """The daemon's start with its broker state file: one of the older form
    (no check) loads and is written again with its check; one cut short
    stops the start, naming it, and is left as it was."""

    def test_older_form_is_rewritten_and_a_cut_stops_the_start(self):
        folder = tempfile.mkdtemp(prefix="wsd-state-forms-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "event-brokers.conf")
        with open(path, "w") as f:
            f.write("[Broker1]\nAddress=mqtt://127.0.0.1:20001\nTopicPrefix=old\nUserName=u\nPassword=old-pw\n")
        settings = {"EventBroker": {"Enabled": "true", "StateFile": path, "ConnectTimeout": "1"}}
        daemon = Daemon(settings=settings)
        self.addCleanup(daemon.cleanup)
        daemon.start()
        try:
            self.assertEqual(list(listed(daemon)), ["mqtt://127.0.0.1:20001"])
        finally:
            daemon.stop()
        text = read_or_empty(path)
        self.assertTrue(text.startswith("# wsd state file"), text)
        self.assertRegex(text, r"\[Integrity\]\nSHA256=[0-9a-f]{64}\n$")
        self.assertIn("Password=old-pw", text)

        with open(path, "w") as f:
            f.write(text[:-1])
        cut = Daemon(settings=settings)
        self.addCleanup(cut.cleanup)
        with self.assertRaises(RuntimeError) as raised:
            cut.start()
        self.assertIn(path, str(raised.exception))
        self.assertIn("damaged", str(raised.exception))
        self.assertEqual(read_or_empty(path), text[:-1])


class HostileBrokers(unittest.TestCase):
    """Each kind of hostile broker beside a real one (mosquitto): the
    device's memory stays bounded over a stream of raised events, its status
    and log say what happened, and the real broker receives every event."""

    RAISES = 20000
    KEEP_ALIVE = 5
    # RSS growth allowed over the raises, from a warm start: generous, and
    # far below what an unbounded queue or packet costs (0.6 KiB a raise,
    # or the 256 MiB packet).
    GROWTH_KIB = 4096

    @classmethod
    def setUpClass(cls):
        cls.mosquitto = Mosquitto()
        cls.mosquitto.start()

    @classmethod
    def tearDownClass(cls):
        cls.mosquitto.cleanup()

    def daemon_with(self, fake, qos=1):
        daemon = Daemon(settings={"EventBroker": {
            "Enabled": "true", "QueueLimit": "1000", "KeepAlive": str(self.KEEP_ALIVE), "RetryMaxSeconds": "4",
            "ConnectTimeout": "2", "BackoffResetSeconds": "30", "CAFile": self.mosquitto.ca}})
        daemon.start()
        self.addCleanup(daemon.cleanup)
        # It stops cleanly (a sanitizer's findings fail it too), its hostile broker notwithstanding.
        self.addCleanup(lambda: self.assertEqual(daemon.stop(), 0, daemon.log_text()[-3000:]))
        for body in (add_body(fake.address, "fake", qos=qos),
                     add_body(ADDRESSES["mqtt"], "real", qos=1).replace(
                         "<tev:QoS>", "<tev:UserName>%s</tev:UserName><tev:Password>%s</tev:Password><tev:QoS>"
                         % (DEVICE_USER, DEVICE_PASSWORD))):
            status, reply = broker_call(daemon, body)
            self.assertEqual(status, 200, reply)
        self.assertTrue(wait_until(lambda: listed(daemon).get(ADDRESSES["mqtt"]) == "Connected"), listed(daemon))
        return daemon

    def raise_events(self, daemon, source, count):
        daemon.raise_many([("tnsorlan:Device/Tamper", {"Source": source, "Reason": "r%d" % i}) for i in range(count)])

    def run_kind(self, kind, expect):
        fake = FakeBroker(kind)
        self.addCleanup(fake.close)
        daemon = self.daemon_with(fake)
        subscriber = Subscriber("real/#")
        self.addCleanup(subscriber.close)
        self.assertTrue(wait_until(lambda: fake.count() >= 1), "the daemon never came")
        # In batches the real broker keeps up with, so that every event must reach it.
        def paced(source, count):
            topic = "real/onvif-ej/tnsorlan:Device/Tamper/&" + source
            for done in range(0, count, 500):
                self.raise_events(daemon, source, 500)
                got = subscriber.wait_for(topic, count=done + 500, timeout=20)
                if len(got) < done + 500:
                    break
            return got
        paced("warm", 2000)   # the hostile broker's queue full, the allocator warm
        before = rss_kib(daemon.proc.pid)
        started = time.monotonic()
        got = paced("run", self.RAISES)
        after = rss_kib(daemon.proc.pid)
        log("%s: RSS %d -> %d KiB over %d raises (%.1f s), %d connection(s) from the device"
            % (kind, before, after, self.RAISES, time.monotonic() - started, fake.count()))
        # A sanitizer's allocator holds what is freed for a while: RSS then
        # says nothing of the daemon's own bounds.
        if not os.environ.get("WSD_SANITIZE"):
            self.assertLess(after - before, self.GROWTH_KIB, "%s: RSS grew %d KiB" % (kind, after - before))
        self.assertEqual(len(got), self.RAISES, "the real broker missed events")
        self.assertEqual(daemon.log_count("127.0.0.1:1883: "), 1,
                         [l for l in daemon.log_text().splitlines() if "127.0.0.1:1883: " in l])
        # One MQTT version, asked for once per connection.
        with fake.lock:
            levels = [level for c in fake.connections for level in c["levels"]]
        self.assertTrue(all(level == ("MQTT", 4) for level in levels), levels)
        expect(self, daemon, fake)

    def test_never_connack(self):
        def expect(test, daemon, fake):
            test.assertNotEqual(listed(daemon)[fake.address], "Connected")
            test.assertLessEqual(daemon.log_count("event broker %s: connect failed" % fake.address), 1)
        self.run_kind("never_connack", expect)

    def test_connack_then_silent(self):
        def expect(test, daemon, fake):
            test.assertTrue(wait_until(lambda: fake.count() >= 2, timeout=self.KEEP_ALIVE + 10),
                            daemon.log_text()[-2000:])
            test.assertEqual(daemon.log_count_re(r"stopped acknowledging.*publication\(s\) in flight"), 1,
                             daemon.log_text()[-2000:])
            # What the first connection left unacknowledged (all it sent: up
            # to the window of 16; fewer when the events came in small
            # batches, as completions refill it) came again on the next, first.
            with fake.lock:
                first = list(fake.connections[0]["payloads"])
            test.assertTrue(1 <= len(first) <= 16, len(first))
            test.assertTrue(wait_until(lambda: len(fake.connections[1]["payloads"]) >= len(first), timeout=10))
            test.assertEqual(fake.connections[1]["payloads"][:len(first)], first)
        self.run_kind("silent", expect)

    def test_never_read(self):
        def expect(test, daemon, fake):
            test.assertTrue(wait_until(lambda: daemon.log_count("stopped acknowledging") >= 1,
                                       timeout=self.KEEP_ALIVE + 10), daemon.log_text()[-2000:])
        self.run_kind("never_read", expect)

    def test_huge_packet(self):
        def expect(test, daemon, fake):
            test.assertTrue(wait_until(lambda: daemon.log_count("more than the device takes") >= 1),
                            daemon.log_text()[-2000:])
            test.assertLess(fake.streamed, 64 << 20, "the device took %d bytes of it" % fake.streamed)
        self.run_kind("huge", expect)

    def test_close_after_every_connack(self):
        def expect(test, daemon, fake):
            first = fake.count()
            time.sleep(12)   # the back-off's own pace is what is measured
            # RetryMaxSeconds=4: 4 s apart at most three times in 12 s (each CONNACK used to reset it to 1 s).
            test.assertLessEqual(fake.count() - first, 4)
            test.assertEqual(daemon.log_count("event broker %s: connection lost" % fake.address), 1,
                             daemon.log_text()[-2000:])
            test.assertLessEqual(daemon.log_count("message: event broker %s: connected" % fake.address), 1)
            test.assertLessEqual(daemon.log_count("warning: event broker %s: " % fake.address), 3,
                                 daemon.log_text()[-2000:])
        self.run_kind("close_after_connack", expect)

    def test_garbage(self):
        def expect(test, daemon, fake):
            test.assertTrue(wait_until(lambda: fake.count() >= 2, timeout=15))
            test.assertNotEqual(listed(daemon)[fake.address], "Connected")
            test.assertLessEqual(daemon.log_count_re(r"event broker %s: .*fail" % re.escape(fake.address)), 2)
        self.run_kind("garbage", expect)


def connect_properties(body):
    """{identifier: raw value} of an MQTT 5 CONNECT's properties (the four-byte ones as ints)."""
    n = int.from_bytes(body[:2], "big")
    at = 2 + n + 1 + 1 + 2   # name, level, flags, keep-alive
    length, shift = 0, 0
    while True:
        b = body[at]
        at += 1
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    out, end = {}, at + length
    while at < end:
        identifier = body[at]
        at += 1
        if identifier in (0x11, 0x27):   # four-byte integers
            out[identifier] = int.from_bytes(body[at:at + 4], "big")
            at += 4
        elif identifier in (0x21, 0x22):
            out[identifier] = int.from_bytes(body[at:at + 2], "big")
            at += 2
        else:
            out[identifier] = body[at:end]
            break
    return out


class MqttVersion(unittest.TestCase):
    """MQTTVersion=5: the CONNECT is MQTT 5 alone, with the largest packet
    the device takes; a real broker gets the events.  3.1.1 (the default)
    is asked once, never followed by 3.1 (MQIsdp)."""

    def test_version_five_to_a_fake_and_a_real_broker(self):
        mosquitto = Mosquitto()
        mosquitto.start()
        self.addCleanup(mosquitto.cleanup)
        fake = FakeBroker("never_connack")
        self.addCleanup(fake.close)
        daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "MQTTVersion": "5", "ConnectTimeout": "2",
                                                  "RetryMaxSeconds": "2", "CAFile": mosquitto.ca}})
        daemon.start()
        self.addCleanup(daemon.cleanup)
        self.addCleanup(daemon.stop)
        subscriber = Subscriber("five/#")
        self.addCleanup(subscriber.close)
        broker_call(daemon, add_body(fake.address, "fake"))
        broker_call(daemon, add_body(ADDRESSES["mqtt"], "five", qos=1).replace(
            "<tev:QoS>", "<tev:UserName>%s</tev:UserName><tev:Password>%s</tev:Password><tev:QoS>"
            % (DEVICE_USER, DEVICE_PASSWORD)))
        def asked():
            with fake.lock:
                return [r for r in fake.connections if r["levels"]]
        self.assertTrue(wait_until(lambda: len(asked()) >= 2, timeout=15), "no second attempt")
        records = asked()
        self.assertEqual([r["levels"] for r in records[:2]], [[("MQTT", 5)], [("MQTT", 5)]])
        self.assertEqual(connect_properties(records[0]["connect"]).get(0x27), 4096)
        self.assertTrue(wait_until(lambda: listed(daemon).get(ADDRESSES["mqtt"]) == "Connected"), listed(daemon))
        daemon.raise_event("tnsorlan:Device/Tamper", Source="v5", Reason="r")
        got = subscriber.wait_for("five/onvif-ej/tnsorlan:Device/Tamper/&v5")
        self.assertEqual(len(got), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
