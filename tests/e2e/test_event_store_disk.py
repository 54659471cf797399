#!/usr/bin/python3
"""End to end: the event store on a full disk.

The store's file lives on a small tmpfs that the test mounts in a mount
namespace of its own (the script starts itself again under `unshare -m -n`,
loopback alone), next to a file that fills it.  A full disk is logged once
with its cause, and counted in /metrics, while pull points go on receiving
every event; once there is
room again the store says so and writes what waited in memory, so a Seek
finds every event."""

import os
import subprocess
import sys

if os.environ.get("WSD_STORE_NS") != "1":
    env = dict(os.environ, WSD_STORE_NS="1")
    unshare = ["unshare", "-m", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-m", "-n"]
    os.execvpe(unshare[0], unshare + ["--", sys.executable] + sys.argv, env)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

import tempfile
import time
import unittest

import wsd_harness as h
import test_metrics as metrics
from test_event_store import INPUT, at, drain, raise_inputs, store_settings


class FullDisk(unittest.TestCase):

    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="wsd-store-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.mount], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", self.mount]) and None)

    def fill(self, leave):
        """A file that leaves @leave bytes of the tmpfs free."""
        st = os.statvfs(self.mount)
        free = st.f_bavail * st.f_frsize
        filler = os.path.join(self.mount, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * max(0, free - leave))
        return filler

    def test_a_full_disk_is_logged_once_and_the_events_wait_in_memory(self):
        db = os.path.join(self.mount, "events.db")
        daemon = h.Daemon(settings=store_settings(Path=db), limits={"EventMessagesQueueLimit": 100000})
        self.addCleanup(daemon.cleanup)
        daemon.start()
        try:
            onvif = h.Onvif(daemon)
            live = onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
            filler = self.fill(64 * 1024)
            raised = 0
            # Until the disk refuses a commit, then as many again.
            deadline = time.monotonic() + h.WAIT
            while daemon.log_count("cannot write") == 0 and time.monotonic() < deadline:
                raise_inputs(daemon, ["f%05d" % i for i in range(raised, raised + 200)])
                raised += 200
                h.wait_until(lambda: daemon.log_count("cannot write") > 0, timeout=0.3)
            self.assertEqual(daemon.log_count("cannot write"), 1, daemon.log_text()[-2000:])
            failed_at = raised
            for _ in range(5):
                raise_inputs(daemon, ["f%05d" % i for i in range(raised, raised + 200)])
                raised += 200
            self.assertEqual(daemon.log_count("cannot write"), 1)
            self.assertIn("full", [l for l in daemon.log_text().splitlines() if "cannot write" in l][0])
            # /metrics counts the failed commits and what waits for the disk.
            families = metrics.scrape(daemon)
            self.assertGreater(metrics.value(families, "wsd_event_store_commit_failures"), 0)
            self.assertGreater(metrics.value(families, "wsd_event_store_waiting"), 0)
            # The live service went on: every event reached the pull point.
            got = [t for topic, t, _ in drain(onvif, live, want=raised, timeout="PT2S") if topic == INPUT]
            self.assertEqual(got, ["f%05d" % i for i in range(raised)])

            os.unlink(filler)
            self.assertTrue(h.wait_until(lambda: daemon.log_count("again after") > 0, timeout=h.WAIT),
                            daemon.log_text()[-2000:])
            # The recovery names how often the cause came back.
            again = [l for l in daemon.log_text().splitlines() if "again after" in l][0]
            self.assertRegex(again, r"after \d+ failed attempts \(.*full")
            ref = onvif.create_pull_point(filter=h.topic_filter(INPUT)).SubscriptionReference
            onvif.pull_point(ref).Seek(UtcTime=at(int(time.time()) - 3600))
            replayed = [t for topic, t, _ in drain(onvif, ref) if topic == INPUT]
            self.assertEqual(replayed, ["f%05d" % i for i in range(raised)])
            self.assertGreater(failed_at, 0)
        finally:
            self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    h.run_tests()
