#!/usr/bin/python3
"""End to end: the event store and Seek, with python3-zeep against the daemon.

With [EventStorage] on, GetServiceCapabilities (and GetServices) announce
PersistentNotificationStorage and tns1:EventBuffer/Begin is declared.  A
table of Seeks on events raised in three distinct seconds checks forward and
reverse replay, a filter applied to the replay, Begin delivered once where
the replay reaches the start of the buffer, a Seek to before the start and
after the end.  Then: what was queued and the initial states are dropped;
a pull point that Seeks while events keep arriving gets every event once, in
order; events outlive a restart; kill -9 in a burst leaves a database that
opens with every event older than CommitInterval; MaxAge and MaxSize drop
the oldest (Begin moves); a damaged file stops the start naming it.
Replies are checked against the official schemas."""

import datetime
import os
import re
import signal
import sqlite3
import threading
import time

import wsd_harness as h

INPUT = "tns1:Device/Trigger/DigitalInput"
BEGIN = "tns1:EventBuffer/Begin"
STORE_ON = {"EventStorage": {"Enabled": "true", "CommitInterval": "100"}}


def store_settings(**extra):
    settings = {"EventStorage": dict(STORE_ON["EventStorage"], **extra)}
    return settings


def raise_inputs(daemon, tokens, state="true"):
    daemon.raise_many([(INPUT, {"InputToken": t, "LogicalState": state}) for t in tokens])


def wait_next_second():
    """Waits (bounded) until the wall clock is in a second later than now."""
    now = int(time.time())
    h.wait_until(lambda: int(time.time()) > now, timeout=3, step=0.01)
    return int(time.time())


def drain(onvif, ref, want=None, timeout="PT0S"):
    """Pulls until a pull brings nothing (or @want messages came); returns
    [(topic, InputToken or None, UtcTime)]."""
    got = []
    end = time.monotonic() + h.WAIT
    while time.monotonic() < end:
        messages = h.messages_of(onvif.pull(ref, timeout=timeout, limit=500))
        for m in messages:
            got.append((h.topic_of(m), h.items_of(m, "Source").get("InputToken"), utc_of(m)))
        if want is not None and len(got) >= want:
            break
        if want is None and not messages:
            break
    return got


def utc_of(message):
    m = h.message_element(message)
    if hasattr(m, "get") and not hasattr(m, "UtcTime"):
        return m.get("UtcTime")
    value = m.UtcTime
    return value.isoformat() if hasattr(value, "isoformat") else str(value)


def at(second):
    return datetime.datetime.fromtimestamp(second, datetime.timezone.utc)


class Capabilities(h.DaemonTestCase):
    daemon_args = {"settings": STORE_ON}

    def test_storage_is_announced_and_begin_declared(self):
        cap = h.Capture()
        caps = self.onvif.events(cap).GetServiceCapabilities()
        h.assert_valid(self, cap.received[-1])
        self.assertTrue(caps.PersistentNotificationStorage)
        services = self.onvif.device().GetServices(IncludeCapability=True)
        event_service = [s for s in services if s.Namespace == h.NS["tev"]][0]
        text = h.etree.tostring(event_service.Capabilities._value_1).decode()
        self.assertIn('PersistentNotificationStorage="true"', text)
        cap = h.Capture()
        self.onvif.events(cap).GetEventProperties()
        topic_set = cap.last.find(".//{%s}TopicSet" % h.NS["wstop"])
        begin = topic_set.find("{%s}EventBuffer/Begin" % h.NS["tns1"])
        self.assertIsNotNone(begin)
        description = begin.find("{%s}MessageDescription" % h.NS["tt"])
        self.assertNotEqual(description.get("IsProperty"), "true")


    def test_the_operator_sees_the_store(self):
        raise_inputs(self.daemon, ["op0", "op1", "op2"])

        def status():
            return dict(word.split("=", 1) for word in self.daemon.wsd_event("storage").split()
                        if "=" in word)
        self.assertTrue(h.wait_until(lambda: int(status()["written"]) >= 3))
        got = status()
        self.assertEqual(got["path"], os.path.join(self.daemon.tmp, "events.db"))
        self.assertEqual((got["lost"], got["failed_commits"], got["waiting"]), ("0", "0", "0"))
        self.assertRegex(got["oldest"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


class SeekTable(h.DaemonTestCase):
    """Three groups of events, each in a second of its own: a0 a1 | b0 b1 | c0 c1."""

    daemon_args = {"settings": STORE_ON, "limits": {"EventMessagesQueueLimit": 100000}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.seconds = []
        for group in "abc":
            cls.seconds.append(wait_next_second())
            raise_inputs(cls.daemon, [group + "0", group + "1"])
        # Each raise is stamped in the second it was taken.
        wait_next_second()

    def seek(self, ref, when, reverse=None):
        cap = h.Capture()
        pull_point = self.onvif.pull_point(ref, cap)
        if reverse is None:
            pull_point.Seek(UtcTime=when)
        else:
            pull_point.Seek(UtcTime=when, Reverse=reverse)
        h.assert_valid(self, cap.received[-1])

    def test_seek_table(self):
        a, b, c = self.seconds
        everything = ["a0", "a1", "b0", "b1", "c0", "c1"]
        cases = [
            # (name, filter, UtcTime, Reverse, what is delivered: tokens, "Begin")
            ("forward from the middle", None, at(b), None, ["b0", "b1", "c0", "c1"]),
            ("forward from the first second", None, at(a), False, ["Begin"] + everything),
            ("forward before the start", None, at(a - 3600), None, ["Begin"] + everything),
            ("forward after the end", None, at(c + 3600), None, []),
            ("reverse from the middle", None, at(c), True, ["b1", "b0", "a1", "a0", "Begin"]),
            ("reverse after the end", None, at(c + 3600), True, list(reversed(everything)) + ["Begin"]),
            ("reverse before the start", None, at(a - 3600), True, ["Begin"]),
            ("a filter applies to the replay", h.message_filter(
                "boolean(//tt:SimpleItem[@Name='InputToken' and @Value='b1'])"), at(a - 60), None, ["b1"]),
            ("a topic filter keeps Begin", h.topic_filter(INPUT + "|" + BEGIN), at(c), True,
             ["b1", "b0", "a1", "a0", "Begin"]),
        ]
        for name, filter, when, reverse, want in cases:
            with self.subTest(name):
                ref = self.onvif.create_pull_point(filter=filter).SubscriptionReference
                self.seek(ref, when, reverse)
                got = drain(self.onvif, ref)
                # Only the table's own events (others' tests raise more).
                seen = ["Begin" if topic == BEGIN else token for topic, token, _ in got
                        if topic == BEGIN or (token or "")[:1] in "abc"]
                self.assertEqual(seen, want)
                begins = [m for m in got if m[0] == BEGIN]
                if begins:
                    # Begin carries the oldest stored event's time.
                    first = [m for m in got if m[1] == "a0"]
                    if first:
                        self.assertEqual(begins[0][2], first[0][2])

    def test_utc_time_counts_to_the_microsecond(self):
        ref = self.onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
        self.seek(ref, at(self.seconds[0] - 60))
        times = {t: when for _, t, when in drain(self.onvif, ref)}
        b1 = datetime.datetime.fromisoformat(times["b1"].replace("Z", "+00:00"))
        cases = [
            ("forward from b1's own time", None, ["b1", "c0", "c1"]),
            ("reverse from b1's own time", True, ["b1", "b0", "a1", "a0"]),
        ]
        for name, reverse, want in cases:
            with self.subTest(name):
                ref = self.onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
                self.seek(ref, b1, reverse)
                self.assertEqual([t for _, t, _ in drain(self.onvif, ref) if (t or "")[:1] in "abc"], want)

    def test_seek_drops_what_was_queued_and_the_initial_states(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        raise_inputs(self.daemon, ["zqueued"])
        # The pull point has the initial states of a0..c1 and the live event.
        self.seek(ref, at(self.seconds[2] + 3600))
        raise_inputs(self.daemon, ["zafter"])
        got = drain(self.onvif, ref, want=1, timeout="PT2S")
        self.assertEqual([token for _, token, _ in got], ["zafter"])

    def test_a_waiting_pull_messages_is_answered_at_once_and_the_replay_follows(self):
        ref = self.onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
        drain(self.onvif, ref)   # the initial states
        waited = {}

        def waiting_pull():
            began = time.monotonic()
            response = self.onvif.pull(ref, timeout="PT30S")
            waited["seconds"] = time.monotonic() - began
            waited["messages"] = h.messages_of(response)

        puller = threading.Thread(target=waiting_pull)
        puller.start()
        # The pull waits (the live view shows its reader) before the Seek.
        sid = h.subscription_id(ref)

        def reading():
            return any(line.startswith("id=%s " % sid) and "reader=yes" in line
                       for line in self.daemon.wsd_event("subscriptions").splitlines())
        self.assertTrue(h.wait_until(reading))
        self.seek(ref, at(self.seconds[2]))
        puller.join(timeout=h.WAIT)
        self.assertFalse(puller.is_alive())
        self.assertLess(waited["seconds"], 10)
        self.assertEqual(waited["messages"], [])
        self.assertEqual([t for _, t, _ in drain(self.onvif, ref) if (t or "")[:1] in "abc"], ["c0", "c1"])

    def test_unknown_and_other_subscriptions_answer_as_pull_messages(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        body = "<tev:Seek><tev:UtcTime>2026-01-01T00:00:00Z</tev:UtcTime></tev:Seek>"
        url = h.address_of(ref).split("?")[0] + "?subscription=999999"
        status, reply = h.post(url, h.soap12(body, extra_ns=' xmlns:tev="%s"' % h.NS["tev"]))
        self.assertEqual(status, 400)
        self.assertIn("InvalidArgVal", h.raw_subcodes(h.etree.fromstring(reply)))


class SeekWhileEventsArrive(h.DaemonTestCase):
    daemon_args = {"settings": STORE_ON, "limits": {"EventMessagesQueueLimit": 100000}}

    def test_every_event_once_in_order(self):
        total = 600
        ref = self.onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
        start = at(int(time.time()) - 1)
        raised = [0]

        def burst():
            for chunk in range(0, total, 50):
                raise_inputs(self.daemon, ["n%04d" % i for i in range(chunk, chunk + 50)])
                raised[0] = chunk + 50

        raiser = threading.Thread(target=burst)
        raiser.start()
        # Somewhere in the burst: replay from before the first event, then live.
        h.wait_until(lambda: raised[0] >= 200, timeout=h.WAIT, step=0.001)
        self.onvif.pull_point(ref).Seek(UtcTime=start)
        raiser.join(timeout=60)
        got = [token for topic, token, _ in drain(self.onvif, ref, want=total, timeout="PT2S")
               if topic == INPUT]
        self.assertEqual(got, ["n%04d" % i for i in range(total)])


class Restart(h.DaemonTestCase):
    daemon_args = {"settings": STORE_ON}

    def test_events_outlive_a_restart(self):
        raise_inputs(self.daemon, ["before"])
        db = os.path.join(self.daemon.tmp, "events.db")
        # A second daemon on the same file, after the first stopped.
        self.assertEqual(self.daemon.stop(), 0)
        second = h.Daemon(settings=store_settings(Path=db))
        try:
            second.start()
            onvif = h.Onvif(second)
            raise_inputs(second, ["after"])
            ref = onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
            onvif.pull_point(ref).Seek(UtcTime=at(int(time.time()) - 3600))
            self.assertEqual([t for _, t, _ in drain(onvif, ref)], ["before", "after"])
        finally:
            second.stop()
            second.cleanup()
        self.daemon.start()


class Faults(h.DaemonTestCase):
    """Faults of the store that stop or spare the daemon."""

    def test_damaged_file_stops_the_start_naming_it(self):
        cases = [
            ("text", b"this is no database at all\n" * 100),
            ("torn header", b"SQLite format 3\x00" + b"\xff" * 4000),
        ]
        for name, content in cases:
            with self.subTest(name):
                daemon = h.Daemon(settings=store_settings())
                db = os.path.join(daemon.tmp, "events.db")
                with open(db, "wb") as f:
                    f.write(content)
                try:
                    with self.assertRaises(RuntimeError):
                        daemon.start()
                    self.assertEqual(daemon.proc, None)
                    text = daemon.log_text()
                    self.assertIn(db, text)
                    self.assertIn("damaged", text)
                    with open(db, "rb") as f:
                        self.assertEqual(f.read(), content)   # left as it was
                finally:
                    daemon.stop()
                    daemon.cleanup()

    def test_kill_during_a_burst_keeps_every_event_older_than_the_interval(self):
        daemon = h.Daemon(settings=store_settings())
        db = os.path.join(daemon.tmp, "events.db")
        try:
            daemon.start()
            # The framework's own witness of what it took, line by line.
            watch = h.subprocess.Popen([h.WSD_EVENT, "--socket", daemon.socket_path, "watch", INPUT],
                                       stdout=h.subprocess.PIPE, text=True)
            seen = []
            reader = threading.Thread(target=lambda: [seen.append(line) for line in watch.stdout])
            reader.start()
            stop = threading.Event()

            def burst():
                n = 0
                while not stop.is_set():
                    try:
                        raise_inputs(daemon, ["k%05d" % i for i in range(n, n + 100)])
                    except RuntimeError:
                        break   # the daemon is gone
                    n += 100

            raiser = threading.Thread(target=burst)
            raiser.start()
            # A burst that has gone on for a while (well over CommitInterval).
            began = time.time()
            h.wait_until(lambda: len(seen) > 2000 and time.time() > began + 1.5, timeout=h.WAIT)
            daemon.proc.send_signal(signal.SIGKILL)
            killed = time.time()
            stop.set()
            raiser.join(timeout=h.WAIT)
            daemon.proc.wait()
            watch.kill()
            reader.join(timeout=h.WAIT)
            # Every event the framework took more than CommitInterval (100 ms)
            # and a commit's fsync before the kill is in the database.
            older = []
            for line in seen:
                m = re.match(r"(\S+)Z \S+ InputToken=(\S+)", line)
                if m:
                    taken = datetime.datetime.fromisoformat(m.group(1)).replace(
                        tzinfo=datetime.timezone.utc).timestamp()
                    if taken < killed - 0.5:
                        older.append(m.group(2))
            self.assertGreater(len(older), 1000)
            conn = sqlite3.connect(db)
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            stored = {row[0] for row in conn.execute("SELECT items FROM events")}
            stored_tokens = set(re.findall(r"'InputToken', '(k\d+)'", " ".join(stored)))
            conn.close()
            missing = [t for t in older if t not in stored_tokens]
            self.assertEqual(missing, [])
        finally:
            daemon.stop()
            daemon.cleanup()

    def test_max_age_and_max_size_drop_the_oldest_and_begin_moves(self):
        cases = [
            ("MaxAge", {"MaxAge": "2"}, 20),
            ("MaxSize", {"MaxSize": "1"}, 12000),
        ]
        for name, extra, count in cases:
            with self.subTest(name):
                daemon = h.Daemon(settings=store_settings(**extra), limits={"EventMessagesQueueLimit": 100000})
                db = os.path.join(daemon.tmp, "events.db")
                try:
                    daemon.start()
                    onvif = h.Onvif(daemon)
                    first = time.time()
                    for chunk in range(0, count, 500):
                        raise_inputs(daemon, ["old%05d" % i for i in range(chunk, min(count, chunk + 500))])
                    if name == "MaxAge":
                        h.wait_until(lambda: time.time() > first + 4, timeout=6)
                    raise_inputs(daemon, ["new"])

                    def begin_time():
                        ref = onvif.create_pull_point(filter=h.topic_filter(BEGIN)).SubscriptionReference
                        onvif.pull_point(ref).Seek(UtcTime=at(int(first) - 3600))
                        got = drain(onvif, ref)
                        return got[0][2] if got else None

                    moved = lambda: begin_time() and datetime.datetime.fromisoformat(
                        begin_time().replace("Z", "+00:00")).timestamp() > first + 0.001
                    self.assertTrue(h.wait_until(moved, timeout=h.WAIT), name)
                    ref = onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
                    onvif.pull_point(ref).Seek(UtcTime=at(int(first) - 3600))
                    tokens = [t for _, t, _ in drain(onvif, ref)]
                    self.assertEqual(tokens[-1], "new")
                    self.assertNotIn("old00000", tokens)
                    if name == "MaxSize":
                        # The file (and its log) come back near the bound once trimmed.
                        def size():
                            return sum(os.path.getsize(db + s) for s in ("", "-wal") if os.path.exists(db + s))
                        self.assertTrue(h.wait_until(lambda: size() < 2 * 1048576), size())
                        self.assertGreater(len(tokens), 1000)
                finally:
                    daemon.stop()
                    daemon.cleanup()


if __name__ == "__main__":
    h.run_tests()
