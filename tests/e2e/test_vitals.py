#!/usr/bin/python3
"""End to end: the device's vital signs, as a zeep client pulls them from a
daemon with [Vitals] on.  GetEventProperties describes the four topics with
their types (valid against the official schemas); a pull point gets
LastReboot equal to the boot time this test computes, the clock's last
synchronisation, the storage state and, after one averaging period, the
processor usage; a state folder that cannot be written is raised once, and
cleared when it can be written again."""

import os
import shutil
import tempfile
import time

from lxml import etree

import wsd_harness as h

USAGE = "tns1:Monitoring/ProcessorUsage"
REBOOT = "tns1:Monitoring/OperatingTime/LastReboot"
CLOCK = "tns1:Monitoring/OperatingTime/LastClockSynchronization"
STORAGE = "tns1:Device/HardwareFailure/StorageFailure"
XS = "http://www.w3.org/2001/XMLSchema"

# One averaging period (5 s) and a poll, with room to spare.
PERIOD_WAIT = 15


class Vitals(h.DaemonTestCase):

    @classmethod
    def setUpClass(cls):
        cls.state = os.path.join(tempfile.mkdtemp(prefix="wsd-vitals-"), "state")
        os.makedirs(cls.state)
        cls.daemon_args = {"settings": {"Vitals": {"Enabled": "true", "ProcessorUsageStep": "1"},
                                        "Daemon": {"StateDirectory": cls.state}}}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(os.path.dirname(cls.state), ignore_errors=True)

    def pull_until(self, reference, predicate, timeout=h.WAIT):
        """Pulls until @predicate(messages so far) holds; returns the messages."""
        messages = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            messages += h.messages_of(self.onvif.pull(reference, timeout="PT1S"))
            if predicate(messages):
                break
        return messages

    def of(self, messages, topic):
        return [h.items_of(m, "Data") for m in messages if h.topic_of(m) == topic]

    def test_event_properties_describe_the_vital_signs(self):
        cap = h.Capture()
        self.onvif.events(cap).GetEventProperties()
        h.assert_valid(self, cap.received[-1])
        topic_set = cap.last.find(".//{%s}TopicSet" % h.NS["wstop"])
        expected = {
            USAGE: ({"Token": "tt:ReferenceToken"}, {"Value": "xs:float"}),
            REBOOT: ({}, {"Status": "xs:dateTime"}),
            CLOCK: ({}, {"Status": "xs:dateTime"}),
            STORAGE: ({"Token": "tt:ReferenceToken"}, {"Failed": "xs:boolean"}),
        }
        for topic, (source, data) in expected.items():
            with self.subTest(topic):
                node = topic_set
                for part in topic.split(":", 1)[1].split("/"):
                    node = next((c for c in node if isinstance(c.tag, str) and etree.QName(c).localname == part),
                                None)
                    self.assertIsNotNone(node, topic)
                description = node.find("{%s}MessageDescription" % h.NS["tt"])
                self.assertEqual(description.get("IsProperty"), "true")
                for group, items in (("Source", source), ("Data", data)):
                    got = {}
                    for d in description.findall("{%s}%s/{%s}SimpleItemDescription" % (h.NS["tt"], group, h.NS["tt"])):
                        prefix, local = d.get("Type").split(":")
                        namespace = {XS: "xs", h.NS["tt"]: "tt"}.get(d.nsmap.get(prefix), d.nsmap.get(prefix))
                        got[d.get("Name")] = "%s:%s" % (namespace, local)
                    self.assertEqual(got, items, group)

    def test_a_pull_point_gets_the_system_state(self):
        reference = self.onvif.create_pull_point().SubscriptionReference
        messages = self.pull_until(reference, lambda m: self.of(m, USAGE), timeout=PERIOD_WAIT)

        with open("/proc/uptime") as f:
            boot = time.time() - float(f.read().split()[0])
        reboot = self.of(messages, REBOOT)
        self.assertEqual(len(reboot), 1, messages)
        raised = h.datetime.datetime.strptime(reboot[0]["Status"], "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=h.datetime.timezone.utc).timestamp()
        self.assertLessEqual(abs(raised - boot), 2, (reboot, boot))

        clock = self.of(messages, CLOCK)
        self.assertEqual(len(clock), 1, messages)
        self.assertRegex(clock[0]["Status"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.of(messages, STORAGE), [{"Failed": "false"}])

        usage = self.of(messages, USAGE)
        self.assertTrue(usage, messages)
        self.assertTrue(0.0 <= float(usage[0]["Value"]) <= 100.0, usage)

    def test_storage_failure_is_raised_once_and_cleared(self):
        reference = self.onvif.create_pull_point(filter=h.topic_filter(STORAGE)).SubscriptionReference
        first = self.pull_until(reference, lambda m: self.of(m, STORAGE))
        self.assertEqual(self.of(first, STORAGE), [{"Failed": "false"}])
        moved = self.state + ".away"
        os.rename(self.state, moved)
        try:
            with open(self.state, "w") as f:  # a file where the folder was
                f.write("x")
            failed = self.pull_until(reference, lambda m: self.of(m, STORAGE), timeout=PERIOD_WAIT)
            self.assertEqual(self.of(failed, STORAGE), [{"Failed": "true"}])
            # The log reaches the harness through a pipe: wait for the line.
            h.wait_until(lambda: self.daemon.log_count("cannot be written: not a folder") >= 1)
            self.assertEqual(self.daemon.log_count("cannot be written: not a folder"), 1, self.daemon.log_text())
        finally:
            os.unlink(self.state)
            os.rename(moved, self.state)
        cleared = self.pull_until(reference, lambda m: self.of(m, STORAGE), timeout=PERIOD_WAIT)
        self.assertEqual(self.of(cleared, STORAGE), [{"Failed": "false"}])


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)
