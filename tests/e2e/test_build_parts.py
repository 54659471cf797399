#!/usr/bin/python3
"""End to end: the daemon as built, with or without each optional part
(WSD_WITH_BROKER, WSD_WITH_DISCOVERY, WSD_WITH_SYSTEMD; WSD_PARTS names the
parts this build has).  Whatever is left out, the daemon starts with the
settings of every part turned on, serves a pull point to zeep, and answers
the capability questions truthfully: EventBrokerProtocols only with the
broker, the broker's operations refused as not implemented without it, the
operator's commands of a part that does not run saying so, and systemd told
of readiness only when built with its notification."""

import os
import socket
import subprocess
import unittest

from lxml import etree

import wsd_harness as h

PARTS = set(os.environ.get("WSD_PARTS", "broker discovery systemd").split())
MOTION = "tns1:VideoSource/MotionAlarm"


def settings():
    s = {"EventBroker": {"Enabled": "true"}}
    # Built in, discovery would join multicast groups on the machine's
    # interfaces: only turned on when it is left out.
    if "discovery" not in PARTS:
        s["Discovery"] = {"Enabled": "true"}
    return s


class BuildParts(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = h.Daemon(settings=settings())
        cls.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify_path = os.path.join(cls.daemon.tmp, "notify")
        cls.notify.bind(notify_path)
        os.environ["NOTIFY_SOCKET"] = notify_path
        try:
            cls.daemon.start()
        finally:
            del os.environ["NOTIFY_SOCKET"]
        cls.onvif = h.Onvif(cls.daemon)

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.notify.close()
        text = cls.daemon.log_text()
        cls.daemon.cleanup()
        if code != 0:
            h.log(text)
            raise AssertionError("wsd did not stop cleanly: %r" % (code,))

    def test_serves_a_pull_point(self):
        cap = h.Capture()
        reference = self.onvif.create_pull_point(capture=cap).SubscriptionReference
        h.assert_valid(self, cap.received[-1])
        self.daemon.raise_event(MOTION, Source="VideoSource_1", State="true")
        messages = []
        h.wait_until(lambda: messages.extend(h.messages_of(self.onvif.pull(reference, timeout="PT1S"))) or
                     any(h.topic_of(m) == MOTION for m in messages))
        self.assertIn(MOTION, [h.topic_of(m) for m in messages])

    def test_capabilities_tell_whether_the_broker_is_built(self):
        cap = h.Capture()
        self.onvif.events(cap).GetServiceCapabilities()
        h.assert_valid(self, cap.received[-1])
        reply = etree.fromstring(cap.received[-1])
        element = reply.find(".//{%s}Capabilities" % h.NS["tev"])
        services = self.onvif.device().GetServices(IncludeCapability=True)
        events = [s for s in services if s.Namespace == h.NS["tev"]][0]
        announced = events.Capabilities._value_1
        announced = announced if isinstance(announced, etree._Element) else announced[0]
        self.assertIsNotNone(element.get("MaxPullPoints"), cap.received[-1])
        if "broker" in PARTS:
            self.assertEqual(element.get("EventBrokerProtocols"), "mqtt mqtts ws wss")
            self.assertEqual(announced.get("EventBrokerProtocols"), "mqtt mqtts ws wss")
        else:
            self.assertIsNone(element.get("EventBrokerProtocols"))
            self.assertIsNone(element.get("MaxEventBrokers"))
            self.assertIsNone(announced.get("EventBrokerProtocols"))

    def test_broker_operations_only_with_the_broker(self):
        body = '<tev:GetEventBrokers xmlns:tev="%s"/>' % h.NS["tev"]
        status, reply = h.post(self.daemon.event_url, h.soap12(body))
        envelope = etree.fromstring(reply)
        if "broker" in PARTS:
            self.assertEqual(status, 200, reply)
            self.assertIsNotNone(envelope.find(".//{%s}GetEventBrokersResponse" % h.NS["tev"]))
        else:
            self.assertEqual(status, 500, reply)
            subcodes = [v.text for v in envelope.iter("{%s}Value" % h.NS["s"])]
            self.assertTrue(any(v and v.endswith(":ActionNotSupported") for v in subcodes), subcodes)

    def test_settings_of_a_part_left_out_are_warned_about(self):
        for part, text in (("broker", "[EventBroker] Enabled: this wsd is built without the event broker"),
                           ("discovery", "[Discovery] Enabled: this wsd is built without WS-Discovery")):
            with self.subTest(part):
                expected = 0 if part in PARTS else 1
                self.assertEqual(self.daemon.log_count(text), expected, self.daemon.log_text())

    def test_the_commands_of_a_part_that_does_not_run_say_so(self):
        # The store is off here, and discovery off unless it is left out.
        cases = [
            ("storage", "the event store is not enabled in this daemon ([EventStorage] Enabled)"),
            ("discovery", "WS-Discovery is not enabled in this daemon ([Discovery] Enabled)" if "discovery" in PARTS
             else "WS-Discovery is not in this daemon (built without it)"),
        ]
        for command, text in cases:
            with self.subTest(command):
                r = subprocess.run([h.WSD_EVENT, "--socket", self.daemon.socket_path, command],
                                   capture_output=True, text=True, timeout=h.WAIT)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "wsd-event: %s\n" % text))

    def test_systemd_told_of_readiness_only_with_its_notification(self):
        # Readiness is told before the daemon's first reply, so by now any
        # datagram has arrived: the negative case does not wait long.
        self.notify.settimeout(h.WAIT if "systemd" in PARTS else 0.5)
        try:
            told = self.notify.recv(4096).decode()
        except socket.timeout:
            told = ""
        if "systemd" in PARTS:
            self.assertIn("READY=1", told)
        else:
            self.assertEqual(told, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
