#!/usr/bin/python3
"""End to end: the npm onvif client (package.json beside this file).

Its Cam connects to the daemon (GetSystemDateAndTime, GetServices, ...), and
its `event` listener opens a pull point, pulls, and renews after every pull:
two events raised one after the other both reach the listener, and every
Renew succeeds."""

import json
import os
import queue
import subprocess
import threading
import time

import wsd_harness as h

NODE_MODULES = os.path.join(h.HERE, "node_modules", "onvif")
MOTION = "tns1:VideoSource/MotionAlarm"


class NodeClient:
    def __init__(self, port, credentials=None, ca=None):
        env = dict(os.environ)
        if credentials:
            env["ONVIF_USER"], env["ONVIF_PASSWORD"] = credentials
        if ca:
            env["ONVIF_CA"] = ca
        self.proc = subprocess.Popen(["node", os.path.join(h.HERE, "onvif_client.js"), "127.0.0.1", str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, cwd=h.HERE, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                self.lines.put({"noise": line.strip()})

    def next(self, key, timeout=h.WAIT, match=lambda v: True):
        """The next report carrying @key (and satisfying @match); None when none came in time."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                o = self.lines.get(timeout=max(0.05, end - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(o)
            if key in o and match(o[key]):
                return o[key]
        return None

    def errors(self):
        return [o for o in self.seen if "error" in o or (o.get("renew", "ok") != "ok")]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.stderr.read()


class NpmOnvif(h.DaemonTestCase):
    credentials = None

    def setUp(self):
        if not os.path.isdir(NODE_MODULES):
            self.fail("npm onvif is not installed in %s: run scripts/install-deps.sh" % NODE_MODULES)
        self.client = NodeClient(self.daemon.port, self.credentials)

    def tearDown(self):
        stderr = self.client.stop()
        if stderr.strip():
            h.log("node stderr:", stderr)
        h.log("node reports:", json.dumps(self.client.seen))

    def of_source(self, source):
        return lambda e: e.get("topic", "").endswith("VideoSource/MotionAlarm") and source in json.dumps(e.get("source"))

    def test_cam_receives_raised_events_and_renews(self):
        connected = self.client.next("connected", timeout=20)
        self.assertTrue(connected, "Cam did not connect: %s" % self.client.seen)
        # The listener's first pull starts once the pull point exists; raise until it arrives.
        got = None
        end = time.monotonic() + h.WAIT
        while got is None and time.monotonic() < end:
            self.daemon.raise_event(MOTION, Source="VideoSource_npm", State="true")
            got = self.client.next("event", timeout=1.5, match=self.of_source("VideoSource_npm"))
            if got is None:
                self.daemon.raise_event(MOTION, Source="VideoSource_npm", State="false")
                got = self.client.next("event", timeout=1.5, match=self.of_source("VideoSource_npm"))
        self.assertIsNotNone(got, "the event listener received nothing: %s" % self.client.seen)
        self.assertEqual(self.client.next("renew"), "ok", "Renew after the pull failed: %s" % self.client.seen)

        self.daemon.raise_event(MOTION, Source="VideoSource_npm2", State="true")
        again = self.client.next("event", match=self.of_source("VideoSource_npm2"))
        self.assertIsNotNone(again, "no event after the Renew: %s" % self.client.seen)
        self.assertIn("VideoSource_npm2", json.dumps(again["source"]))
        self.assertEqual(self.client.next("renew"), "ok")
        self.assertEqual(self.client.errors(), [])



class NpmOnvifWithUsers(NpmOnvif):
    """The same through the client's WS-Security UsernameToken, against a users file."""
    credentials = ("viewer1", "pQ7-e2e-npm")
    daemon_args = {"users": {"viewer1": ("User", "pQ7-e2e-npm")}}



class NpmOnvifWrongPassword(NpmOnvif):
    """A wrong password: the events are refused, and the client hears so."""
    credentials = ("viewer1", "not-the-password")
    daemon_args = NpmOnvifWithUsers.daemon_args
    test_cam_receives_raised_events_and_renews = None

    def test_events_refused(self):
        self.client.next("connected", timeout=20)
        error = self.client.next("error", timeout=h.WAIT)
        self.assertIsNotNone(error, "a wrong password was not refused: %s" % self.client.seen)
        self.daemon.raise_event(MOTION, Source="VideoSource_npm_refused", State="true")
        self.assertIsNone(self.client.next("event", timeout=1.5))


if __name__ == "__main__":
    h.run_tests()
