#!/usr/bin/env python3
"""The operator's console in a real browser (Debian's chromium, headless,
driven by chromium-driver through python3-selenium) against the daemon on
loopback: the page loads without an error in the browser's console, an
event raised with wsd-event shows within a second without a reload, a pull
point made by zeep shows in the subscriptions view and its End button
ends it, the plot draws; with users, the page needs an Administrator.
Plain HTTP cases check the access and same-origin rules of the actions, and
that client text in the console's JSON parses back exactly and is never raw
markup."""

import hashlib
import json
import os
import re
import socket
import time
import unittest

import requests
from requests.auth import HTTPDigestAuth
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"
CHROMEDRIVER = "/usr/bin/chromedriver"
SCREENSHOT = os.path.join(h.BUILD_DIR, "console-screenshot.png")


def browser():
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                "--no-proxy-server", "--disable-extensions", "--disable-background-networking"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def wait_for(predicate, timeout=h.WAIT, step=0.02):
    """The first true value @predicate gives within @timeout, else None."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except Exception:   # an element not there yet
            value = None
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class ConsoleCase(h.DaemonTestCase):
    """One browser for the class, on the daemon's console."""

    base_url = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        super().tearDownClass()

    def console_url(self):
        return self.daemon.base + "/console/"

    def open_console(self):
        d = self.driver
        d.get(self.console_url())
        live = wait_for(lambda: d.find_element(By.ID, "live").text == "live")
        self.assertTrue(live, "the page's stream did not open; browser log: %s" % d.get_log("browser"))

    def errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]


class OpenConsole(ConsoleCase):
    """A device open to everybody (AllowAnonymous, no users), as the demo."""

    def test_page_shows_raised_events_live_without_errors(self):
        self.open_console()
        self.assertEqual(self.errors(), [])
        d = self.driver
        started = time.monotonic()
        self.daemon.raise_event(MOTION, Source="VideoSource_console", State="true")
        row = wait_for(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#events tbody tr")
                                if "VideoSource_console" in r.text], timeout=2)
        elapsed = time.monotonic() - started
        h.log("the raised event showed in the page after %.3f s" % elapsed)
        self.assertTrue(row, "the raised event did not show")
        self.assertLess(elapsed, 1.0, "the event took %.2f s to show" % elapsed)
        cells = [c.text for c in row[0].find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[1:], [MOTION, "Initialized", "Source=VideoSource_console", "-", "State=true"])
        # The plot draws the topic's rate once the second has passed.
        line = wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#plot polyline[data-topic='%s']" % MOTION),
                        timeout=5)
        self.assertTrue(line, "no line for the topic in the plot")
        self.assertEqual(len(line.get_attribute("points").split()), 600)
        self.assertIn(MOTION, d.find_element(By.ID, "legend").text)
        self.assertEqual(self.errors(), [])
        d.save_screenshot(SCREENSHOT)

    def test_filter_keeps_other_topics_out(self):
        self.open_console()
        d = self.driver
        d.find_element(By.ID, "filter").send_keys("tns1:Device//.")
        d.find_element(By.CSS_SELECTOR, "#filter-form button").click()
        wait_for(lambda: d.find_element(By.ID, "live").text == "live")
        # The stream is in place once an event it matches shows.
        shown = None
        for attempt in range(50):
            self.daemon.raise_event("tns1:Device/Trigger/DigitalInput", InputToken="DI_console%d" % attempt,
                                    LogicalState="true")
            shown = wait_for(lambda: "DI_console" in d.find_element(By.ID, "events").text, timeout=0.2)
            if shown:
                break
        self.assertTrue(shown)
        self.daemon.raise_event(MOTION, Source="VideoSource_filtered", State="true")
        self.daemon.raise_event("tns1:Device/Trigger/DigitalInput", InputToken="DI_after", LogicalState="false")
        self.assertTrue(wait_for(lambda: "DI_after" in d.find_element(By.ID, "events").text))
        self.assertNotIn("VideoSource_filtered", d.find_element(By.ID, "events").text)
        # A filter the device refuses is named, and the stream stays.
        d.find_element(By.ID, "filter").clear()
        d.find_element(By.ID, "filter").send_keys("tns1:NoSuch//.")
        d.find_element(By.CSS_SELECTOR, "#filter-form button").click()
        self.assertTrue(wait_for(lambda: d.find_element(By.ID, "filter-error").text))

    def test_pull_point_shows_and_end_removes_it(self):
        self.open_console()
        d = self.driver
        pull = self.onvif.create_pull_point(termination="PT120S", filter=h.topic_filter("tns1:VideoSource//."))
        sid = h.subscription_id(pull.SubscriptionReference)
        row = wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#subscriptions tr[data-id='%s']" % sid))
        self.assertTrue(row, "the pull point did not show")
        cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[:4], [sid, "pull", "-", "topic(tns1:VideoSource//.)"])
        self.assertEqual(cells[10], "127.0.0.1")
        row.find_element(By.TAG_NAME, "button").click()
        gone = wait_for(lambda: not d.find_elements(By.CSS_SELECTOR, "#subscriptions tr[data-id='%s']" % sid)
                        and not [s for s in self.daemon.wsd_event("subscriptions").splitlines() if "id=%s " % sid in s])
        self.assertTrue(gone, "the subscription is still there")
        h.expect_fault(self, lambda: self.onvif.pull(pull.SubscriptionReference), "InvalidArgVal")
        self.assertEqual(self.errors(), [])

    def test_raise_form_raises_on_a_declared_topic(self):
        self.open_console()
        d = self.driver
        pull = self.onvif.create_pull_point(filter=h.topic_filter("tns1:VideoSource//."))
        inputs = wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#raise-items input"))
        self.assertTrue(inputs)
        for field in inputs:
            if field.get_attribute("name") == "Source":
                field.send_keys("VideoSource_form")
        d.find_element(By.CSS_SELECTOR, "#raise-form button").click()
        self.assertTrue(wait_for(lambda: d.find_element(By.ID, "raise-result").text == "raised"))
        got = self.onvif.pull(pull.SubscriptionReference, timeout="PT2S", limit=10)
        sources = [h.items_of(m, "Source") for m in h.messages_of(got)]
        self.assertIn({"Source": "VideoSource_form"}, sources)


class ConsoleActions(h.DaemonTestCase):
    """The actions over plain HTTP: what the page's script sends works, what a
    page of another site could send does not."""

    def post(self, path, data, headers=None):
        return requests.post(self.daemon.base + "/console/api/" + path, data=data, headers=headers or {}, timeout=10)

    def test_actions_need_the_page_s_own_request(self):
        data = {"topic": MOTION, "item": ["Source=VideoSource_csrf", "State=true"]}
        own = {"X-Wsd-Console": "1", "Origin": self.daemon.base, "Sec-Fetch-Site": "same-origin"}
        cases = [
            ("no console header (a plain form post)", {"Origin": self.daemon.base}, 403),
            ("another site's page", dict(own, **{"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}), 403),
            ("another origin, same site", dict(own, Origin="http://127.0.0.1:1"), 403),
            ("the console's page", own, 200),
        ]
        raised_before = self.raised()
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.post("raise", data, headers).status_code, status)
        self.assertEqual(self.raised(), raised_before + 1)

    def raised(self):
        text = requests.get(self.daemon.base + "/metrics", timeout=10).text
        return int([l for l in text.splitlines() if l.startswith("wsd_events_raised_total ")][0].split()[1])

    def test_action_errors(self):
        own = {"X-Wsd-Console": "1"}
        cases = [
            ("raise", {"topic": "tns1:Not/Declared"}, 400),
            ("raise", {"topic": MOTION, "item": "Source"}, 400),
            ("raise", {"topic": MOTION, "item": ["Source=x", "State=maybe"]}, 400),
            ("end", {"id": "999999"}, 404),
            ("delete-broker", {"address": "mqtt://127.0.0.1:1"}, 404),
            ("nothing", {}, 404),
        ]
        for path, data, status in cases:
            with self.subTest(path=path, data=data):
                r = self.post(path, data, own)
                self.assertEqual(r.status_code, status, r.text)
                self.assertIn("error", r.json())

    def test_every_reply_carries_the_policy(self):
        for path in ("/console/", "/console/console.js", "/console/console.css", "/console/nothing", "/metrics"):
            with self.subTest(path):
                r = requests.get(self.daemon.base + path, timeout=10)
                if path != "/metrics":
                    self.assertIn("default-src 'self'", r.headers["Content-Security-Policy"])
                self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
        r = requests.get(self.daemon.base + "/console", allow_redirects=False, timeout=10)
        self.assertEqual((r.status_code, r.headers["Location"]), (301, "/console/"))
        self.assertEqual(requests.put(self.daemon.base + "/console/", timeout=10).status_code, 405)
        page = requests.get(self.daemon.base + "/console/", timeout=10).text
        self.assertNotIn("<script>", page)   # no inline script
        self.assertNotIn("http://", page.replace("http://www.w3.org", ""))   # nothing from elsewhere


DIGITAL = "tns1:Device/Trigger/DigitalInput"


def open_stream(daemon, receive_buffer=None, path="/console/events"):
    """A raw stream request; returns the socket (its reply unread)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", daemon.port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, daemon.port)).encode())
    return s


def read_until(s, needle, limit=64 << 20, timeout=h.WAIT):
    """Reads @s until @needle came (returns what was read) or the time is up."""
    data = b""
    deadline = time.monotonic() + timeout
    while needle not in data and len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        data += chunk
    return data


class StreamReaders(h.DaemonTestCase):
    """Streams are the front's, not a worker's: one whose reader never reads
    loses its oldest messages, and nothing else waits for it."""
    daemon_args = {"settings": {"Console": {"StreamQueue": "16", "MaxStreams": "2"}},
                   "limits": {"EventMessagesQueueLimit": 20000}}

    EVENTS = 5000

    def raise_burst(self, tag):
        events = [(DIGITAL, {"InputToken": "DI_%s%d" % (tag, i % 50), "LogicalState": "true" if (i // 50) % 2 else "false"})
                  for i in range(self.EVENTS)]
        started = time.monotonic()
        self.daemon.raise_many(events)
        return time.monotonic() - started

    def pull_all(self, reference, expected):
        got = 0
        deadline = time.monotonic() + 60
        while got < expected and time.monotonic() < deadline:
            got += len(self.onvif.pull(reference, timeout="PT1S", limit=1000).NotificationMessage or [])
        return got

    def test_reader_that_never_reads_loses_lines_not_the_device(self):
        pull = self.onvif.create_pull_point(termination="PT300S", filter=h.topic_filter("tns1:Device//."))
        alone = self.raise_burst("alone")
        self.assertEqual(self.pull_all(pull.SubscriptionReference, self.EVENTS), self.EVENTS)

        stuck = open_stream(self.daemon, receive_buffer=4096)
        self.addCleanup(stuck.close)
        # Its first byte says the stream is open; the reader reads no more.
        stuck.settimeout(h.WAIT)
        self.assertEqual(stuck.recv(1), b"H")
        beside = self.raise_burst("stuck")
        self.assertEqual(self.pull_all(pull.SubscriptionReference, self.EVENTS), self.EVENTS)
        h.log("raising %d events: %.3f s alone, %.3f s beside a stream that is never read (%.2fx)"
              % (self.EVENTS, alone, beside, beside / alone))
        # The device answers meanwhile, on the front and on the workers.
        self.assertEqual(requests.get(self.daemon.base + "/metrics", timeout=5).status_code, 200)
        self.assertIn("PullMessages", requests.get(self.daemon.base + "/metrics", timeout=5).text)
        # The reader, reading at last, is told how many it lost.
        data = read_until(stuck, b"event: dropped\ndata: ")
        self.assertTrue(data.startswith(b"TTP/1.1 200 OK"), data[:100])
        self.assertIn(b"text/event-stream", data[:400])
        at = data.index(b"event: dropped\ndata: ") + len(b"event: dropped\ndata: ")
        lost = int(data[at:data.index(b"\n", at)])
        self.assertGreater(lost, 0)

    def test_streams_are_capped(self):
        # Wait for any stream of another test to be gone.
        def opened():
            s = open_stream(self.daemon)
            head = read_until(s, b"\r\n\r\n", timeout=5)
            return s, head
        streams = []
        self.addCleanup(lambda: [s.close() for s in streams])
        def two_open():
            for s in streams:
                s.close()
            streams.clear()
            for _ in range(2):
                s, head = opened()
                streams.append(s)
                if b"200 OK" not in head:
                    return False
            return True
        self.assertTrue(h.wait_until(two_open))
        third = open_stream(self.daemon)
        streams.append(third)
        refusal = read_until(third, b"}", timeout=5)
        self.assertIn(b"503", refusal.split(b"\r\n")[0])
        self.assertIn(b"too many console streams", refusal)
        # One gone, another may open (once the console has seen it go).
        streams[0].close()
        def another():
            s, head = opened()
            if b"200 OK" in head:
                streams.append(s)
                return True
            s.close()
            return False
        self.assertTrue(h.wait_until(another))


# What a client may put in the console's JSON, and what must come back.
CLIENT_TEXTS = [
    ("markup", '<img src=x onerror="alert(1)"></script>&amp;'),
    ("quote and backslash", 'a"b\\c\\"'),
    ("control characters", "x\x01\x08\x0c\x1b\x1f\x7fy"),
    ("line breaks and tab", "a\nb\r\nc\td"),
    ("non-ascii", "Gr\u00f6\u00dfe \u2713 \u2028\u2029 \U0001f4f7"),
]


def unsafe_bytes(raw):
    """What a JSON text of the console must not carry raw: markup characters
    (no client text may read as markup anywhere) and control characters."""
    return sorted({chr(b) for b in raw if b < 0x20 or chr(b) in "<>&"})


class ConsoleJsonTexts(h.DaemonTestCase):
    """Client text in the console's JSON (an event's items on the stream, an
    error reply naming the client's filter) parses back exactly with a strict
    parser, and nothing of it is raw markup or a raw control character."""

    def test_client_text_in_the_stream_and_in_errors(self):
        stream = open_stream(self.daemon)
        self.addCleanup(stream.close)
        self.assertIn(b"200 OK", read_until(stream, b"event: rates\n"))
        for name, text in CLIENT_TEXTS:
            with self.subTest(name):
                token = "VideoSource_%s" % name.replace(" ", "_")
                r = requests.post(self.daemon.base + "/console/api/raise",
                                  data={"topic": MOTION, "item": ["Source=" + token + text, "State=true"]},
                                  headers={"X-Wsd-Console": "1"}, timeout=10)
                self.assertEqual(r.status_code, 200, r.text)
                data = read_until(stream, token.encode())
                self.assertIn(token.encode(), data)
                if b"\n\n" not in data[data.index(token.encode()):]:
                    data += read_until(stream, b"\n\n")
                line = [l for l in data.split(b"\n") if token.encode() in l][0]
                self.assertTrue(line.startswith(b"data: "), line)
                self.assertEqual(unsafe_bytes(line[len(b"data: "):]), [])
                message = json.loads(line[len(b"data: "):].decode("utf-8"), strict=True)
                self.assertEqual(message["topic"], MOTION)
                self.assertEqual(message["source"], {"Source": token + text})
                self.assertEqual(message["data"], {"State": "true"})

                r = requests.get(self.daemon.base + "/console/events", params={"filter": "tns1:" + text + "//."},
                                 timeout=10)
                self.assertEqual(r.status_code, 400)
                self.assertEqual(r.headers["Content-Type"], "application/json")
                self.assertEqual(unsafe_bytes(r.content), [])
                error = json.loads(r.content.decode("utf-8"), strict=True)
                self.assertEqual(list(error), ["error"])
                self.assertIn('"tns1:%s//."' % text, error["error"])


USERS = {"admin": ("Administrator", "admin-secret"), "viewer": ("User", "viewer-secret")}


class ConsoleWithUsers(ConsoleCase):
    daemon_args = {"users": USERS}

    def console_url(self):
        return self.daemon.base.replace("http://", "http://admin:admin-secret@") + "/console/"

    def test_access_by_level(self):
        for path in ("/console/", "/console/console.js", "/console/events", "/metrics"):
            with self.subTest(path):
                url = self.daemon.base + path
                anonymous = requests.get(url, timeout=10)
                self.assertEqual(anonymous.status_code, 401)
                self.assertTrue(anonymous.headers["WWW-Authenticate"].startswith("Digest "))
                self.assertEqual(requests.get(url, auth=HTTPDigestAuth("viewer", "viewer-secret"),
                                              timeout=10).status_code, 403)
                self.assertEqual(requests.get(url, auth=HTTPDigestAuth("admin", "wrong"), timeout=10).status_code,
                                 401)
                r = requests.get(url, auth=HTTPDigestAuth("admin", "admin-secret"), timeout=10, stream=True)
                self.assertEqual(r.status_code, 200)
                r.close()

    def test_digest_counts_may_come_out_of_order_but_only_once(self):
        """A browser's requests on several connections carry increasing nonce
        counts but may be verified in another order: each count is taken
        once, in any order, and a count seen before is refused."""
        url = self.daemon.base + "/metrics"
        challenge = requests.get(url, timeout=10).headers["WWW-Authenticate"]
        fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge))

        def md5(text):
            return hashlib.md5(text.encode()).hexdigest()

        def get(nc, password="admin-secret"):
            cnonce = "c%d" % nc
            ha1 = md5("admin:%s:%s" % (fields["realm"], password))
            ha2 = md5("GET:/metrics")
            count = "%08x" % nc
            response = md5("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], count, cnonce, ha2))
            header = ('Digest username="admin", realm="%s", nonce="%s", uri="/metrics", qop=auth, nc=%s, '
                      'cnonce="%s", response="%s", opaque="%s", algorithm=MD5'
                      % (fields["realm"], fields["nonce"], count, cnonce, response, fields["opaque"]))
            return requests.get(url, headers={"Authorization": header}, timeout=10).status_code

        self.assertEqual([get(3), get(1), get(2), get(2), get(3), get(4, "wrong"), get(4)],
                         [200, 200, 200, 401, 401, 401, 200])

    def test_administrator_uses_the_page(self):
        self.open_console()
        d = self.driver
        self.daemon.raise_event(MOTION, Source="VideoSource_admin", State="true")
        self.assertTrue(wait_for(lambda: "VideoSource_admin" in d.find_element(By.ID, "events").text, timeout=2))
        pull = self.onvif.events(wsse=h.digest_token("admin", "admin-secret")).CreatePullPointSubscription(
            InitialTerminationTime="PT60S")
        sid = h.subscription_id(pull.SubscriptionReference)
        row = wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#subscriptions tr[data-id='%s']" % sid))
        self.assertTrue(row)
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[9].text, "admin")
        row.find_element(By.TAG_NAME, "button").click()
        self.assertTrue(wait_for(lambda: not d.find_elements(By.CSS_SELECTOR,
                                                             "#subscriptions tr[data-id='%s']" % sid)))
        self.assertEqual(self.errors(), [])


class ConsoleOverTls(h.DaemonTestCase):
    """The https listener serves the console as the http one: the page, its
    stream, and an action whose Origin is the https address."""
    daemon_args = {"tls": True}

    def test_page_stream_and_action(self):
        base = self.daemon.base
        self.assertTrue(base.startswith("https://"))
        page = requests.get(base + "/console/", verify=self.daemon.ca_file, timeout=10)
        self.assertEqual(page.status_code, 200)
        self.assertIn("default-src 'self'", page.headers["Content-Security-Policy"])
        with requests.get(base + "/console/events", verify=self.daemon.ca_file, stream=True, timeout=10) as stream:
            self.assertEqual(stream.headers["Content-Type"], "text/event-stream")
            seen = b""
            for chunk in stream.iter_content(chunk_size=64):
                seen += chunk
                if b"event: rates" in seen:
                    break
            self.assertIn(b"event: subscriptions", seen)
        r = requests.post(base + "/console/api/raise", data={"topic": MOTION, "item": ["Source=VideoSource_tls", "State=true"]},
                          headers={"X-Wsd-Console": "1", "Origin": base, "Sec-Fetch-Site": "same-origin"},
                          verify=self.daemon.ca_file, timeout=10)
        self.assertEqual(r.status_code, 200, r.text)
        plain = "http://127.0.0.1:%d" % self.daemon.https_port
        r = requests.post(base + "/console/api/raise", data={"topic": MOTION, "item": ["Source=VideoSource_tls", "State=false"]},
                          headers={"X-Wsd-Console": "1", "Origin": plain}, verify=self.daemon.ca_file, timeout=10)
        self.assertEqual(r.status_code, 403)


class FactoryState(h.DaemonTestCase):
    """No users and AllowAnonymous off: nobody can log in, the console is closed."""
    daemon_args = {"allow_anonymous": False}

    def test_console_and_metrics_are_closed(self):
        for path in ("/console/", "/metrics"):
            with self.subTest(path):
                r = requests.get(self.daemon.base + path, timeout=10)
                self.assertEqual(r.status_code, 403)
                self.assertNotIn("WWW-Authenticate", r.headers)


if __name__ == "__main__":
    h.run_tests()
