#!/usr/bin/env python3
"""/metrics read by the Prometheus project's own parser
(python3-prometheus-client): every family is there with its type, and each
moves with what the test does (raises, pull points and what they pull,
requests, a refused connection); the totals of deliveries keep what ended
subscriptions counted.  The families of a part (the event store,
discovery) are there only while it runs, and the store's follow what it
holds: taken, stored, trimmed by MaxAge and MaxSize against the rows in its
database, its bytes against its files.  MetricsAccess decides who may read
it once users exist.  The writer's escaping and numbers, parsed back from a
dump of odd shapes."""

import math
import os
import select
import socket
import sqlite3
import subprocess
import unittest

import requests
from requests.auth import HTTPDigestAuth
from prometheus_client.parser import text_string_to_metric_families

import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"

FAMILIES = {
    "wsd_events_raised": "counter", "wsd_subscriptions": "gauge", "wsd_deliveries": "counter",
    "wsd_messages_dropped": "counter", "wsd_notify_failures": "counter", "wsd_http_requests": "counter",
    "wsd_front_connections": "gauge", "wsd_front_refusals": "counter", "wsd_broker_connected": "gauge",
    "wsd_broker_publishes": "counter", "wsd_discovery_answers": "counter",
    "process_resident_memory_bytes": "gauge", "process_open_fds": "gauge", "process_cpu_seconds": "counter",
    "process_start_time_seconds": "gauge",
}

# The families of a part, there only while the part runs: the part's name
# and the family's type.
PART_FAMILIES = {
    "wsd_event_store_taken": ("store", "counter"), "wsd_event_store_stored": ("store", "counter"),
    "wsd_event_store_waiting": ("store", "gauge"), "wsd_event_store_lost": ("store", "counter"),
    "wsd_event_store_commit_failures": ("store", "counter"), "wsd_event_store_trimmed": ("store", "counter"),
    "wsd_event_store_bytes": ("store", "gauge"),
    "wsd_discovery_off_link": ("discovery", "counter"),   # moved in test_discovery.py, inside its namespace
}


def part_families(part):
    return {name: kind for name, (owner, kind) in PART_FAMILIES.items() if owner == part}


def scrape(daemon, auth=None):
    r = requests.get(daemon.base + "/metrics", auth=auth, timeout=10)
    r.raise_for_status()
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers["Content-Type"]
    return {f.name: f for f in text_string_to_metric_families(r.text)}


def value(families, family, sample=None, **labels):
    """The value of the sample of @family with @labels (0 when absent)."""
    f = families[family]
    name = sample or (f.name + "_total" if f.type == "counter" else f.name)
    for s in f.samples:
        if s.name == name and s.labels == labels:
            return s.value
    return 0


class Metrics(h.DaemonTestCase):
    daemon_args = {"settings": {"Daemon": {"MaxConnectionsPerPeer": "6"}},
                   "limits": {"EventMessagesQueueLimit": 8}}

    def test_every_family_with_its_type(self):
        families = scrape(self.daemon)
        for name, kind in FAMILIES.items():
            with self.subTest(name):
                self.assertIn(name, families)
                self.assertEqual(families[name].type, kind)
        self.assertGreater(value(families, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(families, "process_open_fds"), 3)
        started = value(families, "process_start_time_seconds")
        self.assertLess(abs(started - os.stat("/proc/%d" % self.daemon.proc.pid).st_mtime), 120)

    def test_the_families_of_parts_that_do_not_run_are_absent(self):
        # Neither the event store nor discovery is enabled here (and
        # discovery may not be built in at all).
        families = scrape(self.daemon)
        for name in PART_FAMILIES:
            with self.subTest(name):
                self.assertNotIn(name, families)

    def test_families_move_with_what_clients_do(self):
        before = scrape(self.daemon)
        pull = self.onvif.create_pull_point(filter=h.topic_filter("tns1:VideoSource//."))
        self.daemon.raise_many([(MOTION, {"Source": "VideoSource_m%d" % i, "State": "true"}) for i in range(12)])
        h.wait_until(lambda: value(scrape(self.daemon), "wsd_messages_dropped") >= 4)
        got = self.onvif.pull(pull.SubscriptionReference, timeout="PT1S", limit=100)
        self.assertEqual(len(got.NotificationMessage), 8)   # the queue keeps 8, 4 dropped
        during = scrape(self.daemon)
        self.assertEqual(value(during, "wsd_events_raised") - value(before, "wsd_events_raised"), 12)
        self.assertEqual(value(during, "wsd_subscriptions", kind="pull") - value(before, "wsd_subscriptions", kind="pull"), 1)
        self.assertEqual(value(during, "wsd_deliveries", kind="pull") - value(before, "wsd_deliveries", kind="pull"), 8)
        self.assertEqual(value(during, "wsd_messages_dropped") - value(before, "wsd_messages_dropped"), 4)
        for operation in ("CreatePullPointSubscription", "PullMessages"):
            with self.subTest(operation):
                self.assertEqual(value(during, "wsd_http_requests", operation=operation, code="200")
                                 - value(before, "wsd_http_requests", operation=operation, code="200"), 1)
        self.assertGreaterEqual(value(during, "wsd_http_requests", operation="metrics", code="200"), 2)

        # Ended, the subscription's deliveries stay in the total.
        self.onvif.manager(pull.SubscriptionReference).Unsubscribe()
        h.wait_until(lambda: value(scrape(self.daemon), "wsd_subscriptions", kind="pull")
                     == value(before, "wsd_subscriptions", kind="pull"))
        after = scrape(self.daemon)
        self.assertEqual(value(after, "wsd_deliveries", kind="pull"), value(during, "wsd_deliveries", kind="pull"))
        self.assertEqual(value(after, "wsd_messages_dropped"), value(during, "wsd_messages_dropped"))

        # A request for no service.
        h.post(self.daemon.base + "/nowhere", h.soap12("<x/>"))
        families = scrape(self.daemon)
        self.assertGreater(sum(s.value for s in families["wsd_http_requests"].samples
                               if s.labels["operation"] == "other"), 0)

    def test_refused_connection_and_open_connections(self):
        reason = "too many connections from this peer"
        before = scrape(self.daemon)
        sockets = []
        self.addCleanup(lambda: [s.close() for s in sockets])
        # Connections held open until the peer's limit (6) refuses one.
        refused = False
        for _ in range(12):
            s = socket.create_connection(("127.0.0.1", self.daemon.port))
            sockets.append(s)
            s.settimeout(0.3)
            try:
                refused = b"503" in s.recv(4096)
            except socket.timeout:
                continue
            if refused:
                break
        self.assertTrue(refused, "no connection was refused")
        # On a loaded machine an earlier refusal may have come after its
        # wait: every connection answered 503 counts.
        readable, _, _ = select.select(sockets[:-1], [], [], 0.5)
        late = 0
        for s in readable:
            try:
                late += b"503" in s.recv(4096)
            except OSError:
                pass
        held = len(sockets) - 1 - late
        self.assertGreaterEqual(held, 1)
        # While they are open the gauge counts them (room made for the scrape).
        for _ in range(3):
            sockets.pop().close()

        turned_away = 0   # scrapes of this test refused while closed ones were still counted

        def connections():
            nonlocal turned_away
            try:
                return value(scrape(self.daemon), "wsd_front_connections")
            except requests.HTTPError as e:   # a closed one still counted: no room yet
                turned_away += e.response.status_code == 503
                return None
        self.assertTrue(h.wait_until(lambda: (connections() or 0) >= held - 2))
        for s in sockets:
            s.close()
        sockets.clear()

        def settled():
            n = connections()
            return n is not None and n <= 2
        self.assertTrue(h.wait_until(settled))
        after = scrape(self.daemon)
        counted = value(after, "wsd_front_refusals", reason=reason) - value(before, "wsd_front_refusals", reason=reason)
        self.assertGreaterEqual(counted, 1 + late)
        self.assertLessEqual(counted, 1 + late + turned_away)


    @unittest.skipUnless("broker" in os.environ.get("WSD_PARTS", "broker"), "built without the event broker")
    def test_broker_families_and_the_console_s_delete(self):
        # A broker nobody answers at (loopback port 1): listed, not connected.
        address = "mqtt://127.0.0.1:1"
        body = ('<tev:AddEventBroker xmlns:tev="%s"><tev:EventBroker><tev:Address>%s</tev:Address>'
                '<tev:TopicPrefix>metrics</tev:TopicPrefix></tev:EventBroker></tev:AddEventBroker>' % (h.NS["tev"], address))
        status, reply = h.post(self.daemon.event_url, h.soap12(body))
        self.assertEqual(status, 200, reply)
        families = scrape(self.daemon)
        self.assertEqual([(s.labels, s.value) for s in families["wsd_broker_connected"].samples],
                         [({"address": address}, 0)])
        self.assertEqual(value(families, "wsd_broker_publishes", address=address), 0)
        self.assertIn({"address": address}, [s.labels for s in families["wsd_broker_publishes"].samples])
        # The console's action deletes it (on a worker: it reaches the broker).
        r = requests.post(self.daemon.base + "/console/api/delete-broker", data={"address": address},
                          headers={"X-Wsd-Console": "1"}, timeout=10)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(scrape(self.daemon)["wsd_broker_connected"].samples, [])
        r = requests.post(self.daemon.base + "/console/api/delete-broker", data={"address": address},
                          headers={"X-Wsd-Console": "1"}, timeout=10)
        self.assertEqual(r.status_code, 404)


class StoreMetrics(h.DaemonTestCase):
    """The store keeps at most 1 MiB, for 2 s: a burst is trimmed by
    MaxSize, and what stays goes by MaxAge soon after."""

    daemon_args = {"settings": {"EventStorage": {"Enabled": "true", "CommitInterval": "100",
                                                 "MaxSize": "1", "MaxAge": "2"}},
                   "limits": {"EventMessagesQueueLimit": 8}}

    def db(self):
        return os.path.join(self.daemon.tmp, "events.db")

    def rows(self):
        with sqlite3.connect("file:%s?mode=ro" % self.db(), uri=True, timeout=10) as db:
            return db.execute("SELECT count(*) FROM events").fetchone()[0]

    def files(self):
        return sum(os.path.getsize(self.db() + s) for s in ("", "-wal") if os.path.exists(self.db() + s))

    def consistent(self):
        """The store at rest: nothing waiting, and what was stored less
        what was trimmed is what the database holds."""
        f = scrape(self.daemon)
        trimmed = sum(s.value for s in f["wsd_event_store_trimmed"].samples)
        return (value(f, "wsd_event_store_waiting") == 0
                and value(f, "wsd_event_store_stored") - trimmed == self.rows()) and f

    def test_the_store_s_families_follow_what_it_holds(self):
        before = scrape(self.daemon)
        for name, kind in part_families("store").items():
            with self.subTest(name):
                self.assertIn(name, before)
                self.assertEqual(before[name].type, kind)
        self.assertEqual({s.labels["reason"] for s in before["wsd_event_store_trimmed"].samples},
                         {"max_age", "max_size"})
        burst = 12000
        for chunk in range(0, burst, 500):
            self.daemon.raise_many([("tns1:Device/Trigger/DigitalInput",
                                     {"InputToken": "m%05d" % i, "LogicalState": "true"})
                                    for i in range(chunk, chunk + 500)])
        after = h.wait_until(self.consistent, timeout=h.WAIT)
        self.assertTrue(after, scrape(self.daemon))
        delta = lambda f, name, **labels: value(f, name, **labels) - value(before, name, **labels)
        self.assertEqual(delta(after, "wsd_event_store_taken"), burst)
        self.assertEqual(delta(after, "wsd_event_store_taken"), delta(after, "wsd_events_raised"))
        self.assertEqual(delta(after, "wsd_event_store_stored"), burst)
        for name in ("wsd_event_store_lost", "wsd_event_store_commit_failures"):
            with self.subTest(name):
                self.assertEqual(value(after, name), 0)
        # More than 1 MiB of events: the oldest went for MaxSize, and the
        # file came back near the bound.
        self.assertGreater(delta(after, "wsd_event_store_trimmed", reason="max_size"), 0)
        self.assertTrue(h.wait_until(lambda: 0 < value(scrape(self.daemon), "wsd_event_store_bytes")
                                     == self.files() < 2 * 1048576), (self.files(), scrape(self.daemon)))
        # Two seconds on, the rest went for MaxAge.
        kept = self.rows()
        self.assertGreater(kept, 0)
        aged = h.wait_until(lambda: self.rows() == 0 and self.consistent(), timeout=h.WAIT)
        self.assertTrue(aged, self.rows())
        self.assertGreaterEqual(delta(aged, "wsd_event_store_trimmed", reason="max_age"), kept)
        self.assertEqual(delta(aged, "wsd_event_store_trimmed", reason="max_age")
                         + delta(aged, "wsd_event_store_trimmed", reason="max_size"), burst)


USERS = {"admin": ("Administrator", "admin-secret"), "viewer": ("User", "viewer-secret")}


class MetricsAccess(h.DaemonTestCase):
    daemon_args = {"users": USERS}

    def statuses(self, daemon):
        url = daemon.base + "/metrics"
        return (requests.get(url, timeout=10).status_code,
                requests.get(url, auth=HTTPDigestAuth("viewer", "viewer-secret"), timeout=10).status_code,
                requests.get(url, auth=HTTPDigestAuth("admin", "admin-secret"), timeout=10).status_code)

    def test_by_setting(self):
        # The default is administrator.
        self.assertEqual(self.statuses(self.daemon), (401, 403, 200))
        for setting, expected in (("user", (401, 200, 200)), ("anonymous", (200, 200, 200))):
            with self.subTest(setting):
                daemon = h.Daemon(users=USERS, settings={"Console": {"MetricsAccess": setting}})
                try:
                    daemon.start()
                    self.assertEqual(self.statuses(daemon), expected)
                finally:
                    daemon.stop()
                    daemon.cleanup()


class Writer(h.unittest.TestCase):
    def test_odd_shapes_parse_back(self):
        text = subprocess.run([os.environ.get("WSD_METRICS_DUMP", os.path.join(h.BUILD_DIR, "tests", "console",
                                                                               "metrics_writer_dump"))],
                              capture_output=True, text=True, check=True).stdout
        families = {f.name: f for f in text_string_to_metric_families(text)}
        requests_ = families["test_requests"]
        self.assertEqual(requests_.type, "counter")
        self.assertEqual(requests_.documentation, "Requests, with a \\ and a\nline feed.")
        got = {s.labels["operation"]: s.value for s in requests_.samples}
        self.assertEqual(got["quote \" back \\ feed \n end"], 3)
        self.assertEqual(got["Größe ✓"], 9007199254740993.0)
        self.assertEqual(got["bad \ufffd byte"], 1)
        self.assertEqual(families["test_empty"].samples, [])
        gauge = {s.labels["which"]: s.value for s in families["test_gauge"].samples}
        self.assertEqual(gauge["fraction"], 0.1)
        self.assertTrue(math.isnan(gauge["nan"]))
        self.assertEqual((gauge["inf"], gauge["-inf"]), (math.inf, -math.inf))
        self.assertEqual((gauge["big"], gauge["negative"]), (12345678901.0, -2.5))
        self.assertEqual(families["test_plain"].samples[0].value, 42)


if __name__ == "__main__":
    h.run_tests()
