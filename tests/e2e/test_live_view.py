#!/usr/bin/env python3
"""The live view through wsd-event: `subscriptions` lists what real clients
made (zeep pull points and a push subscription to a real consumer), with
their counters; `watch` prints the events the framework takes, filtered,
until it is interrupted."""

import datetime
import queue
import signal
import subprocess
import threading
import time

import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"
DIGITAL = "tns1:Device/Trigger/DigitalInput"


class LiveView(h.DaemonTestCase):

    def subscriptions(self):
        return self.daemon.subscriptions()

    def test_subscriptions_lists_what_clients_made(self):
        consumer = h.Consumer()
        self.addCleanup(consumer.stop)
        pull = self.onvif.create_pull_point(termination="PT120S",
                                            filter=h.topic_filter("tns1:VideoSource//."))
        push = self.onvif.producer().Subscribe(ConsumerReference={"Address": consumer.url},
                                               InitialTerminationTime="PT60S")
        pull_id = h.subscription_id(pull.SubscriptionReference)
        push_id = h.subscription_id(push.SubscriptionReference)

        self.daemon.raise_event(MOTION, Source="VideoSource_live", State="true")
        self.daemon.raise_event(MOTION, Source="VideoSource_live", State="false")
        h.wait_until(lambda: self.subscriptions()[pull_id]["queue"] == "2")
        h.wait_until(lambda: int(self.subscriptions()[push_id]["delivered"]) >= 2)

        listed = self.subscriptions()
        p = listed[pull_id]
        self.assertEqual(p["kind"], "pull")
        self.assertEqual(p["consumer"], "-")
        self.assertEqual(p["filter"], "topic(tns1:VideoSource//.)")
        self.assertEqual(p["queue"], "2")
        self.assertEqual((p["delivered"], p["dropped"], p["reader"]), ("0", "0", "no"))
        self.assertEqual(p["peer"], "127.0.0.1")
        ends = datetime.datetime.strptime(p["terminates"], "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        self.assertEqual(ends, pull.TerminationTime.astimezone(datetime.timezone.utc).replace(microsecond=0))

        s = listed[push_id]
        self.assertEqual(s["kind"], "push")
        self.assertEqual(s["consumer"], consumer.url)
        self.assertEqual(s["filter"], "-")
        self.assertEqual(s["reader"], "yes")
        self.assertEqual(int(s["delivered"]), len(consumer.wait_for(0, 0)))

        # Pulled messages count as delivered, and leave the queue.
        got = self.onvif.pull(pull.SubscriptionReference, timeout="PT1S", limit=10)
        self.assertEqual(len(got.NotificationMessage), 2)
        p = self.subscriptions()[pull_id]
        self.assertEqual((p["queue"], p["delivered"]), ("0", "2"))

        self.onvif.manager(push.SubscriptionReference).Unsubscribe()
        self.onvif.manager(pull.SubscriptionReference).Unsubscribe()
        h.wait_until(lambda: not {pull_id, push_id} & set(self.subscriptions()))
        self.assertFalse({pull_id, push_id} & set(self.subscriptions()))

    def test_dropped_and_failed_are_counted(self):
        refusing = h.RefusingEndpoint()
        self.addCleanup(refusing.close)
        pull = self.onvif.create_pull_point(filter=h.topic_filter("tns1:Device//."))
        push = self.onvif.producer().Subscribe(ConsumerReference={"Address": refusing.url},
                                               InitialTerminationTime="PT60S",
                                               Filter=h.topic_filter("tns1:Device//."))
        pull_id = h.subscription_id(pull.SubscriptionReference)
        push_id = h.subscription_id(push.SubscriptionReference)
        # The queue limit of this daemon is 4: six events drop two.
        self.daemon.raise_many([(DIGITAL, {"InputToken": "DI_live", "LogicalState": s})
                                for s in ("true", "false") * 3])
        h.wait_until(lambda: self.subscriptions()[pull_id]["dropped"] != "0")
        h.wait_until(lambda: int(self.subscriptions()[push_id]["failed"]) >= 6)
        listed = self.subscriptions()
        self.assertEqual(listed[pull_id]["queue"], "4")
        self.assertGreaterEqual(int(listed[pull_id]["dropped"]), 2)
        self.assertEqual(listed[push_id]["delivered"], "0")
        self.assertEqual(listed[push_id]["consumer"], refusing.url)
        self.onvif.manager(push.SubscriptionReference).Unsubscribe()
        self.onvif.manager(pull.SubscriptionReference).Unsubscribe()

    def watch(self, *filter_args):
        """`wsd-event watch` as a process; its lines arrive in proc.lines."""
        proc = subprocess.Popen([h.WSD_EVENT, "--socket", self.daemon.socket_path, "watch"] + list(filter_args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.lines = queue.Queue()

        def pump():
            for line in proc.stdout:
                proc.lines.put(line.rstrip("\n"))
        threading.Thread(target=pump, daemon=True).start()
        return proc

    @staticmethod
    def read_line(proc, timeout=h.WAIT):
        try:
            return proc.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def test_watch_prints_filtered_events_until_interrupted(self):
        proc = self.watch("tns1:VideoSource//.")
        # The watch is in place once an event it matches comes through.
        marker = None
        deadline = time.monotonic() + h.WAIT
        while marker is None and time.monotonic() < deadline:
            self.daemon.raise_event(MOTION, Source="VideoSource_mark", State="true")
            line = self.read_line(proc, 0.5)
            if line and "VideoSource_mark" in line:
                marker = line
        self.assertIsNotNone(marker, "the watch printed nothing")
        self.daemon.raise_event(DIGITAL, InputToken="DI_watch", LogicalState="true")
        self.daemon.raise_event(MOTION, Source="VideoSource_watch", State="false")
        lines = []
        while True:
            line = self.read_line(proc, h.WAIT)
            self.assertIsNotNone(line, "no line for the second motion event")
            lines.append(line)
            if "VideoSource_watch" in line:
                break
        self.assertFalse([l for l in lines if "DI_watch" in l], lines)
        words = lines[-1].split(" ")
        stamp = datetime.datetime.strptime(words[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds()), 60)
        self.assertEqual(words[1], MOTION)
        self.assertIn("Source=VideoSource_watch", words)
        self.assertIn("State=false", words)

        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=h.WAIT)
        # The daemon let the watch go and serves the next one.
        again = self.watch()
        deadline = time.monotonic() + h.WAIT
        seen = False
        while not seen and time.monotonic() < deadline:
            self.daemon.raise_event(DIGITAL, InputToken="DI_again", LogicalState="false")
            line = self.read_line(again, 0.5)
            seen = bool(line and "DI_again" in line)
        self.assertTrue(seen, "an unfiltered watch did not see the digital input")
        again.kill()
        again.wait()

    def test_watch_refuses_a_bad_filter(self):
        r = subprocess.run([h.WSD_EVENT, "--socket", self.daemon.socket_path, "watch", "tns1:NoSuch//."],
                           capture_output=True, text=True, timeout=h.WAIT)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("wsd-event: ", r.stderr)


LiveView.daemon_args = {"limits": {"EventMessagesQueueLimit": 4}}

if __name__ == "__main__":
    h.run_tests()
