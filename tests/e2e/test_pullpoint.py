#!/usr/bin/python3
"""End to end: pull points driven by python3-zeep with the official event WSDL.

Creation with a duration and with a dateTime, PullMessages waiting for a raised
event, MessageLimit against the queue limit, property states (synchronisation
point, no repeat of an unchanged value), Renew, Unsubscribe during a wait,
expiry, two readers at once, and both ways a client names its pull point (the
SubscriptionId reference parameter, or the Address alone)."""

import threading
import time

import zeep
from lxml import etree

import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"


def of_source(messages, source, topic=MOTION):
    return [m for m in messages if h.topic_of(m) == topic and h.items_of(m, "Source").get("Source") == source]


class PullThread(threading.Thread):
    """One PullMessages on its own client, timed."""

    def __init__(self, onvif, reference, timeout, limit=100):
        super().__init__(daemon=True)
        self.service = onvif.pull_point(reference)
        self.timeout, self.limit = timeout, limit
        self.result = self.error = None
        self.ended = None

    def run(self):
        try:
            self.result = self.service.PullMessages(Timeout=self.timeout, MessageLimit=self.limit)
        except Exception as e:  # reported by the test
            self.error = e
        self.ended = time.monotonic()


class PullPoints(h.DaemonTestCase):

    def seconds(self, r):
        return (r.TerminationTime - r.CurrentTime).total_seconds()

    def assert_fault(self, call, subcode=None):
        return h.expect_fault(self, call, subcode)

    def test_create_with_duration_and_with_date_time(self):
        cap = h.Capture()
        r = self.onvif.create_pull_point("PT60S", capture=cap)
        h.assert_valid(self, cap.received[-1])
        self.assertEqual(self.seconds(r), 60)
        self.assertTrue(h.subscription_id(r.SubscriptionReference))
        self.assertTrue(h.address_of(r.SubscriptionReference).startswith("http://127.0.0.1:%d/" % self.daemon.port))

        at = h.utc(120)
        r2 = self.onvif.create_pull_point(at.strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertAlmostEqual((r2.TerminationTime - at).total_seconds(), 0, delta=2)
        self.assertNotEqual(h.subscription_id(r2.SubscriptionReference), h.subscription_id(r.SubscriptionReference))

        self.assert_fault(lambda: self.onvif.create_pull_point(h.utc(-60).strftime("%Y-%m-%dT%H:%M:%SZ")))

    def test_pull_waits_for_a_raised_event(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)  # take the initial states
        puller = PullThread(self.onvif, ref, "PT5S")
        puller.start()
        self.daemon.wait_for_reader(h.subscription_id(ref))
        self.assertIsNone(puller.ended, "the pull answered before any event came")
        raised = time.monotonic()
        self.daemon.raise_event(MOTION, Source="VideoSource_wait", State="true")
        puller.join(h.WAIT)
        self.assertIsNone(puller.error)
        late = puller.ended - raised
        h.log("PullMessages answered %.3f s after the raise" % late)
        self.assertLess(late, 2.0, "the waiting PullMessages did not answer when the event came")
        got = of_source(h.messages_of(puller.result), "VideoSource_wait")
        self.assertEqual(len(got), 1)
        self.assertEqual(h.items_of(got[0], "Data"), {"State": "true"})

    def test_pull_reply_is_valid(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.daemon.raise_event(MOTION, Source="VideoSource_valid", State="true")
        cap = h.Capture()
        r = h.wait_until(lambda: of_source(h.messages_of(self.onvif.pull(ref, "PT1S", capture=cap)),
                                           "VideoSource_valid"))
        self.assertTrue(r)
        h.assert_valid(self, cap.received[-1])
        m = r[0]
        self.assertEqual(m.Topic.Dialect, "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple")
        self.assertTrue(h.address_of(m.ProducerReference))

    def test_replies_declare_what_they_are_written_with(self):
        """Closed replies declare SOAP-ENV, wsa5 and their body's prefix only; a reply with
        messages keeps every prefix its topics and payloads use bound.  Each is valid against
        the schemas."""
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)
        pull = ('<tev:PullMessages xmlns:tev="%s"><tev:Timeout>%%s</tev:Timeout>'
                '<tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>' % h.NS["tev"])
        closed = {"SOAP-ENV", "wsa5", "tev"}
        wsnt = {"SOAP-ENV", "wsa5", "wsnt"}
        tev_action = h.NS["tev"] + "/"
        wsnt_action = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/"
        cases = [
            # (name, action, body, raise before, the declarations it must hold, or exactly)
            ("capabilities", tev_action + "EventPortType/GetServiceCapabilitiesRequest",
             '<tev:GetServiceCapabilities xmlns:tev="%s"/>' % h.NS["tev"], False, closed, True),
            ("empty pull", tev_action + "PullPointSubscription/PullMessagesRequest", pull % "PT0S", False,
             closed, True),
            ("pull with a message", tev_action + "PullPointSubscription/PullMessagesRequest", pull % "PT5S", True,
             closed | {"tns1", "tt", "wsnt"}, False),
            ("synchronization point", tev_action + "PullPointSubscription/SetSynchronizationPointRequest",
             '<tev:SetSynchronizationPoint xmlns:tev="%s"/>' % h.NS["tev"], False, closed, True),
            ("renew", wsnt_action + "RenewRequest",
             '<wsnt:Renew xmlns:wsnt="%s"><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>'
             % h.NS["wsnt"], False, wsnt, True),
            ("unsubscribe", wsnt_action + "UnsubscribeRequest",
             '<wsnt:Unsubscribe xmlns:wsnt="%s"/>' % h.NS["wsnt"], False, wsnt, True),
        ]
        for name, action, body, raise_first, declared, exactly in cases:
            with self.subTest(name):
                if raise_first:
                    self.daemon.raise_event(MOTION, Source="VideoSource_ns", State="true")
                status, doc = h.raw_call(ref, body, action)
                self.assertEqual(status, 200, etree.tostring(doc))
                got = set(k for k in doc.nsmap if k)
                if exactly:
                    self.assertEqual(got, declared)
                else:
                    self.assertLessEqual(declared, got)
                    self.assertTrue(doc.findall(".//{%s}NotificationMessage" % h.NS["wsnt"]))
                h.assert_valid(self, etree.tostring(doc))

    def test_empty_pull_answers_after_its_timeout(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)
        t0 = time.monotonic()
        r = self.onvif.pull(ref, "PT1S")
        took = time.monotonic() - t0
        h.log("empty PullMessages PT1S took %.3f s" % took)
        self.assertEqual(h.messages_of(r), [])
        self.assertGreaterEqual(self.seconds(r), 1)

    def test_pull_argument_faults(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        pp = self.onvif.pull_point(ref)
        self.assert_fault(lambda: pp.PullMessages(Timeout="PT0S", MessageLimit=0), "InvalidArgVal")
        action = "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest"
        for timeout, subcode in (("2030-01-01T00:00:00Z", "InvalidArgVal"), (None, "InvalidArgs")):
            with self.subTest(timeout=timeout):
                body = '<tev:PullMessages xmlns:tev="%s">%s<tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>' % (
                    h.NS["tev"], "<tev:Timeout>%s</tev:Timeout>" % timeout if timeout else "")
                status, doc = h.raw_call(ref, body, action)
                self.assertIn(subcode, h.raw_subcodes(doc), etree.tostring(doc))
                h.assert_valid(self, doc)
        ghost = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.manager(ghost).Unsubscribe()
        self.assert_fault(lambda: self.onvif.pull(ghost), "InvalidArgVal")

    def test_synchronization_point_gives_live_properties_as_initialized(self):
        self.daemon.raise_event(MOTION, Source="VideoSource_sync", State="true")
        ref = self.onvif.create_pull_point().SubscriptionReference
        first = h.wait_until(lambda: of_source(h.messages_of(self.onvif.pull(ref, "PT1S")), "VideoSource_sync"))
        self.assertTrue(first, "the live property was not delivered to a new pull point")
        self.assertEqual(h.operation_of(first[0]), "Initialized")
        self.assertEqual(of_source(h.messages_of(self.onvif.pull(ref)), "VideoSource_sync"), [])

        cap = h.Capture()
        self.onvif.pull_point(ref, cap).SetSynchronizationPoint()
        h.assert_valid(self, cap.received[-1])
        again = h.wait_until(lambda: of_source(h.messages_of(self.onvif.pull(ref, "PT1S")), "VideoSource_sync"))
        self.assertEqual(len(again), 1)
        self.assertEqual(h.operation_of(again[0]), "Initialized")
        self.assertEqual(h.items_of(again[0], "Data"), {"State": "true"})

    def test_unchanged_property_is_not_delivered_twice(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)
        self.daemon.raise_event(MOTION, Source="VideoSource_same", State="true")
        first = h.wait_until(lambda: of_source(h.messages_of(self.onvif.pull(ref, "PT1S")), "VideoSource_same"))
        self.assertEqual(len(first), 1)
        self.daemon.raise_event(MOTION, Source="VideoSource_same", State="true")
        self.assertEqual(of_source(h.messages_of(self.onvif.pull(ref, "PT1S")), "VideoSource_same"), [],
                         "the same value was delivered a second time")
        self.daemon.raise_event(MOTION, Source="VideoSource_same", State="false")
        changed = h.wait_until(lambda: of_source(h.messages_of(self.onvif.pull(ref, "PT1S")), "VideoSource_same"))
        self.assertEqual(len(changed), 1)
        self.assertEqual(h.operation_of(changed[0]), "Changed")
        self.assertEqual(h.items_of(changed[0], "Data"), {"State": "false"})

    def test_renew_with_duration_and_date_time(self):
        ref = self.onvif.create_pull_point("PT10S").SubscriptionReference
        cap = h.Capture()
        r = self.onvif.manager(ref, cap).Renew(TerminationTime="PT120S")
        h.assert_valid(self, cap.received[-1])
        self.assertEqual(self.seconds(r), 120)
        at = h.utc(200)
        r = self.onvif.manager(ref).Renew(TerminationTime=at.strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual(r.TerminationTime, at)
        # A renewed pull point outlives its first lifetime.
        r = self.onvif.manager(ref).Renew(TerminationTime="PT3S")
        time.sleep(1.5)
        self.onvif.manager(ref).Renew(TerminationTime="PT60S")
        time.sleep(2.5)
        self.onvif.pull(ref)
        # A time in the past is refused with the UnacceptableTerminationTimeFault
        # and leaves the subscription as it was.
        cap = h.Capture()
        e = self.assert_fault(lambda: self.onvif.manager(ref, cap).Renew(
            TerminationTime=h.utc(-10).strftime("%Y-%m-%dT%H:%M:%SZ")))
        h.assert_valid(self, cap.received[-1])
        self.assertIsNotNone(cap.last.find(".//{%s}UnacceptableTerminationTimeFault" % h.NS["wsnt"]))
        self.onvif.pull(ref)

    def test_unsubscribe_ends_a_waiting_pull_at_once(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)
        puller = PullThread(self.onvif, ref, "PT8S")
        puller.start()
        self.daemon.wait_for_reader(h.subscription_id(ref))
        cap = h.Capture()
        t0 = time.monotonic()
        self.onvif.manager(ref, cap).Unsubscribe()
        h.assert_valid(self, cap.received[-1])
        puller.join(h.WAIT)
        self.assertIsNone(puller.error)
        h.log("waiting PullMessages answered %.3f s after Unsubscribe" % (puller.ended - t0))
        self.assertLess(puller.ended - t0, 2.0, "Unsubscribe did not end the wait")
        self.assertEqual(h.messages_of(puller.result), [])
        self.assert_fault(lambda: self.onvif.pull(ref), "InvalidArgVal")
        self.assert_fault(lambda: self.onvif.manager(ref).Unsubscribe())

    def test_pull_point_expires_without_pulls(self):
        ref = self.onvif.create_pull_point("PT2S").SubscriptionReference
        time.sleep(3.5)
        self.assert_fault(lambda: self.onvif.pull(ref), "InvalidArgVal")
        self.assert_fault(lambda: self.onvif.manager(ref).Renew(TerminationTime="PT60S"), "InvalidArgVal")

    def test_second_concurrent_pull_is_refused(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)
        puller = PullThread(self.onvif, ref, "PT5S")
        puller.start()
        self.daemon.wait_for_reader(h.subscription_id(ref))
        cap = h.Capture()
        self.assert_fault(lambda: self.onvif.pull(ref, capture=cap), "UnableToGetMessagesFault")
        h.assert_valid(self, cap.received[-1])
        self.onvif.manager(ref).Unsubscribe()
        puller.join(h.WAIT)
        self.assertIsNone(puller.error)

    def test_address_alone_names_the_pull_point(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        sid = h.subscription_id(ref)
        self.assertIn("?subscription=" + sid, h.address_of(ref))
        self.onvif.pull(ref, with_refs=False)
        self.daemon.raise_event(MOTION, Source="VideoSource_addr", State="true")
        got = h.wait_until(lambda: of_source(h.messages_of(self.onvif.pull(ref, "PT1S", with_refs=False)),
                                             "VideoSource_addr"))
        self.assertEqual(len(got), 1)
        self.onvif.pull_point(ref, with_refs=False).SetSynchronizationPoint()
        r = self.onvif.manager(ref, with_refs=False).Renew(TerminationTime="PT30S")
        self.assertEqual(self.seconds(r), 30)
        self.onvif.manager(ref, with_refs=False).Unsubscribe()
        self.assert_fault(lambda: self.onvif.pull(ref), "InvalidArgVal")


class QueueLimit(h.DaemonTestCase):
    daemon_args = {"limits": {"EventMessagesQueueLimit": 4, "EventSubscriptionsLimit": 3}}

    def test_message_limit_is_clamped_to_the_queue_limit(self):
        ref = self.onvif.create_pull_point().SubscriptionReference
        self.onvif.pull(ref)
        states = ["true", "false"] * 3
        self.daemon.raise_many([(MOTION, {"Source": "VideoSource_q", "State": s}) for s in states])
        time.sleep(0.5)
        r = self.onvif.pull(ref, "PT1S", limit=2)
        self.assertEqual(len(h.messages_of(r)), 2)
        r = self.onvif.pull(ref, "PT1S", limit=1000)
        self.assertEqual(len(h.messages_of(r)), 2, "the queue keeps at most 4, two were pulled already")
        self.daemon.raise_many([(MOTION, {"Source": "VideoSource_q", "State": s}) for s in states])
        time.sleep(0.5)
        got = h.messages_of(self.onvif.pull(ref, "PT1S", limit=1000))
        self.assertEqual(len(got), 4)
        # The oldest are dropped: the newest four remain, in order.
        self.assertEqual([h.items_of(m, "Data")["State"] for m in got], states[-4:])



class SubscriptionsLimit(h.DaemonTestCase):
    """A daemon of its own, so that exactly its limit of pull points fits."""
    daemon_args = {"limits": {"EventSubscriptionsLimit": 3}}

    def test_subscriptions_limit(self):
        refs = [self.onvif.create_pull_point("PT30S").SubscriptionReference for _ in range(3)]
        try:
            self.assertEqual(len(self.daemon.subscriptions()), 3)
            cap = h.Capture()
            fault = h.expect_fault(self, lambda: self.onvif.create_pull_point("PT30S", capture=cap))
            self.assertEqual(fault.message, "the subscriptions limit is reached (EventSubscriptionsLimit=3)")
            code = cap.last.findtext(".//{%s}Code/{%s}Value" % (h.NS["s"], h.NS["s"]))
            self.assertTrue(code and code.endswith(":Receiver"), code)
            self.assertIsNotNone(cap.last.find(".//{%s}SubscribeCreationFailedFault" % h.NS["wsnt"]))
            h.assert_valid(self, cap.received[-1])
            self.assertEqual(len(self.daemon.subscriptions()), 3, "the refused one was made all the same")
        finally:
            for ref in refs:
                self.onvif.manager(ref).Unsubscribe()
        # A place freed is a place taken again.
        self.onvif.manager(self.onvif.create_pull_point("PT30S").SubscriptionReference).Unsubscribe()


if __name__ == "__main__":
    h.run_tests()
