#!/usr/bin/python3
"""End to end: the topic set, filters and the operations that only refuse.

GetEventProperties lists the demo device's topics; topic expressions with the
descendant form and alternatives, and an ItemFilter on a Source value, decide
what a pull point receives; a Subscribe request written with five different
uses of XML namespaces is accepted alike; Seek and GetCurrentMessage answer
their faults.  Replies are checked against the official schemas."""

import time
import uuid

from lxml import etree
import zeep

import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"
CELL = "tns1:RuleEngine/CellMotionDetector/Motion"
INPUT = "tns1:Device/Trigger/DigitalInput"
WSNT, WSA, TNS1 = h.NS["wsnt"], h.NS["wsa"], h.NS["tns1"]
CONCRETE_SET = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"


def raise_cell(daemon, token, motion="true"):
    daemon.raise_event(CELL, VideoSourceConfigurationToken=token, VideoAnalyticsConfigurationToken="VA_1",
                       Rule="MyMotionDetectorRule", IsMotion=motion)


def raise_input(daemon, token, state="true"):
    daemon.raise_event(INPUT, InputToken=token, LogicalState=state)


class Topics(h.DaemonTestCase):

    def pulled(self, ref, want, timeout="PT1S"):
        """Pulls until a message of each topic in @want came (bounded); returns all topics seen."""
        seen = []
        end = time.monotonic() + h.WAIT
        while time.monotonic() < end:
            seen += [h.topic_of(m) for m in h.messages_of(self.onvif.pull(ref, timeout))]
            if all(t in seen for t in want):
                break
        return seen

    def test_event_properties_list_the_demo_topics(self):
        cap = h.Capture()
        r = self.onvif.events(cap).GetEventProperties()
        h.assert_valid(self, cap.received[-1])
        self.assertEqual(r.TopicNamespaceLocation, ["http://www.onvif.org/onvif/ver10/topics/topicns.xml"])
        self.assertFalse(r.FixedTopicSet)
        self.assertEqual(r.TopicExpressionDialect,
                         [CONCRETE_SET, "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"])
        self.assertEqual(r.MessageContentFilterDialect,
                         ["http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"])
        doc = cap.last
        topic_set = doc.find(".//{%s}TopicSet" % h.NS["wstop"])
        self.assertIsNotNone(topic_set)
        paths = set()

        def walk(e, prefix):
            for child in e:
                if not isinstance(child.tag, str) or etree.QName(child).namespace == h.NS["wstop"]:
                    continue
                name = prefix + "/" + etree.QName(child).localname if prefix else etree.QName(child).localname
                if child.get("{%s}topic" % h.NS["wstop"]) == "true":
                    paths.add(name)
                    self.assertIsNotNone(child.find("{%s}MessageDescription" % h.NS["tt"]),
                                         "topic %s has no message description" % name)
                walk(child, name)
        walk(topic_set, "")
        for topic in (MOTION, CELL, INPUT):
            self.assertIn(topic.split(":", 1)[1], paths)

    def test_descendant_filter(self):
        ref = self.onvif.create_pull_point(filter=h.topic_filter("tns1:RuleEngine//.")).SubscriptionReference
        self.onvif.pull(ref)
        raise_input(self.daemon, "DI_desc")
        raise_cell(self.daemon, "VSC_desc")
        seen = self.pulled(ref, [CELL])
        self.assertIn(CELL, seen)
        self.assertNotIn(INPUT, seen)
        self.assertNotIn(MOTION, seen)

    def test_alternative_filter(self):
        ref = self.onvif.create_pull_point(
            filter=h.topic_filter("tns1:RuleEngine//.|tns1:Device/Trigger/DigitalInput")).SubscriptionReference
        self.onvif.pull(ref)
        raise_input(self.daemon, "DI_alt")
        raise_cell(self.daemon, "VSC_alt")
        self.daemon.raise_event(MOTION, Source="VideoSource_alt", State="true")
        seen = self.pulled(ref, [CELL, INPUT])
        self.assertIn(CELL, seen)
        self.assertIn(INPUT, seen)
        self.assertNotIn(MOTION, seen)

    def test_item_filter_on_source(self):
        f = h.message_filter('boolean(//tt:SimpleItem[@Name="Source" and @Value="VideoSource_item1"])')
        ref = self.onvif.create_pull_point(filter=f).SubscriptionReference
        self.onvif.pull(ref)
        self.daemon.raise_event(MOTION, Source="VideoSource_item2", State="true")
        self.daemon.raise_event(MOTION, Source="VideoSource_item1", State="true")
        got = []
        end = time.monotonic() + h.WAIT
        while time.monotonic() < end and not any(
                h.items_of(m, "Source").get("Source") == "VideoSource_item1" for m in got):
            got += h.messages_of(self.onvif.pull(ref, "PT1S"))
        sources = {h.items_of(m, "Source").get("Source") for m in got}
        self.assertEqual(sources, {"VideoSource_item1"})

    def test_refused_filter(self):
        for expression, dialect in (("tns1:NoSuch[Topic", CONCRETE_SET),
                                    ("tns1:VideoSource/MotionAlarm", "urn:no-such-dialect"),
                                    ("nosuchprefix:VideoSource", CONCRETE_SET)):
            with self.subTest(expression=expression, dialect=dialect):
                cap = h.Capture()
                h.expect_fault(self, lambda: self.onvif.create_pull_point(
                    filter=h.topic_filter(expression, dialect=dialect), capture=cap))
                h.assert_valid(self, cap.received[-1])

    def test_oversized_filters_are_refused_and_a_full_one_served(self):
        # Thousands of "|" alternatives, or one huge expression, are refused
        # before anything is kept for them.
        for name, expression in (("2000 alternatives", "|".join(["tns1:Device//."] * 2000)),
                                 ("20 KB expression", "tns1:RuleEngine//." + " " * 20000 + "|tns1:Device//.")):
            with self.subTest(name):
                cap = h.Capture()
                h.expect_fault(self, lambda: self.onvif.create_pull_point(
                    filter=h.topic_filter(expression), capture=cap))
                reply = cap.received[-1]
                h.assert_valid(self, reply)
                detail = etree.fromstring(reply) if isinstance(reply, (str, bytes)) else reply
                self.assertIsNotNone(detail.find(".//{%s}InvalidTopicExpressionFault" % WSNT),
                                     etree.tostring(detail))
        # The client next to it, with as many alternatives as a filter may
        # hold, is served.
        full = "|".join([CELL] * 255 + [INPUT])
        ref = self.onvif.create_pull_point(filter=h.topic_filter(full)).SubscriptionReference
        self.onvif.pull(ref)
        raise_input(self.daemon, "DI_full")
        self.assertIn(INPUT, self.pulled(ref, [INPUT]))

    def subscribe_variants(self, url):
        dialect = CONCRETE_SET
        iit = "PT60S"
        return {
            "default namespace on each element":
                '<Subscribe xmlns="{w}"><ConsumerReference xmlns="{w}"><Address xmlns="{a}">{u}</Address>'
                '</ConsumerReference><Filter xmlns="{w}"><TopicExpression xmlns="{w}" xmlns:tns1="{t}" '
                'Dialect="{d}">tns1:Device//.</TopicExpression></Filter>'
                '<InitialTerminationTime xmlns="{w}">{i}</InitialTerminationTime></Subscribe>',
            "default namespace on the parent only":
                '<Subscribe xmlns="{w}" xmlns:tns1="{t}"><ConsumerReference><wsa:Address>{u}</wsa:Address>'
                '</ConsumerReference><Filter><TopicExpression Dialect="{d}">tns1:Device//.</TopicExpression>'
                '</Filter><InitialTerminationTime>{i}</InitialTerminationTime></Subscribe>',
            "unusual prefixes":
                '<n1:Subscribe xmlns:n1="{w}" xmlns:q9="{a}" xmlns:dev="{t}"><n1:ConsumerReference>'
                '<q9:Address>{u}</q9:Address></n1:ConsumerReference><n1:Filter>'
                '<n1:TopicExpression Dialect="{d}">dev:Device//.</n1:TopicExpression></n1:Filter>'
                '<n1:InitialTerminationTime>{i}</n1:InitialTerminationTime></n1:Subscribe>',
            "two prefixes for one namespace":
                '<a:Subscribe xmlns:a="{w}" xmlns:b="{w}" xmlns:tns1="{t}" xmlns:topics="{t}">'
                '<b:ConsumerReference><wsa:Address>{u}</wsa:Address></b:ConsumerReference><a:Filter>'
                '<b:TopicExpression Dialect="{d}">topics:Device//.</b:TopicExpression></a:Filter>'
                '<b:InitialTerminationTime>{i}</b:InitialTerminationTime></a:Subscribe>',
            "one prefix for two namespaces":
                '<x:Subscribe xmlns:x="{w}"><x:ConsumerReference><x:Address xmlns:x="{a}">{u}</x:Address>'
                '</x:ConsumerReference><x:Filter><x:TopicExpression Dialect="{d}" xmlns:y="{t}">y:Device//.'
                '</x:TopicExpression></x:Filter><x:InitialTerminationTime>{i}</x:InitialTerminationTime>'
                '</x:Subscribe>',
        }, dict(w=WSNT, a=WSA, t=TNS1, d=dialect, i=iit, u=url)

    def test_subscribe_namespace_variants(self):
        consumers = {}
        refs = []
        try:
            for name in self.subscribe_variants("")[0]:
                consumers[name] = h.Consumer()
            for name, c in consumers.items():
                with self.subTest(name):
                    texts, values = self.subscribe_variants(c.url)
                    body = texts[name].format(**values)
                    header = ('<wsa:Action>http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest'
                              '</wsa:Action><wsa:MessageID>urn:uuid:%s</wsa:MessageID><wsa:To>%s</wsa:To>'
                              % (uuid.uuid4(), self.daemon.event_url))
                    status, reply = h.post(self.daemon.event_url, h.soap12(body, header))
                    self.assertEqual(status, 200, reply)
                    h.assert_valid(self, reply)
                    doc = etree.fromstring(reply)
                    sub = doc.find(".//{%s}SubscribeResponse/{%s}SubscriptionReference" % (WSNT, WSNT))
                    self.assertIsNotNone(sub, reply)
                    refs.append(sub)
            token = "DI_ns"
            raise_input(self.daemon, token)
            self.daemon.raise_event(MOTION, Source="VideoSource_ns", State="true")
            for name, c in consumers.items():
                with self.subTest(name + ": delivery"):
                    h.wait_until(lambda: token.encode() in b"".join(p["body"] for p in c.wait_for(0, 0)))
                    topics = h.notify_topics(c.wait_for(0, 0))
                    self.assertIn(INPUT, topics)
                    self.assertNotIn(MOTION, topics)
        finally:
            for sub in refs:
                params = sub.find("{%s}ReferenceParameters" % WSA)
                header = "".join(etree.tostring(p).decode() for p in params) if params is not None else ""
                h.post(sub.findtext("{%s}Address" % WSA).strip(), h.soap12(
                    '<wsnt:Unsubscribe xmlns:wsnt="%s"/>' % WSNT, header))
            for c in consumers.values():
                c.stop()

    def test_seek_is_not_supported(self):
        # Without the event store: Seek answers its fault, no storage is
        # announced and the store's topic is not declared.
        ref = self.onvif.create_pull_point().SubscriptionReference
        cap = h.Capture()
        h.expect_fault(self, lambda: self.onvif.pull_point(ref, cap).Seek(UtcTime=h.utc()))
        h.assert_valid(self, cap.received[-1])
        self.assertFalse(self.onvif.events().GetServiceCapabilities().PersistentNotificationStorage)
        cap = h.Capture()
        self.onvif.events(cap).GetEventProperties()
        self.assertIsNone(cap.last.find(".//{%s}EventBuffer" % TNS1))

    def test_get_current_message_is_refused(self):
        body = ('<wsnt:GetCurrentMessage xmlns:wsnt="%s" xmlns:tns1="%s"><wsnt:Topic '
                'Dialect="http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple">%s</wsnt:Topic>'
                '</wsnt:GetCurrentMessage>' % (WSNT, TNS1, MOTION))
        header = ('<wsa:Action>http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/GetCurrentMessageRequest'
                  '</wsa:Action><wsa:MessageID>urn:uuid:%s</wsa:MessageID>' % uuid.uuid4())
        status, reply = h.post(self.daemon.event_url, h.soap12(body, header))
        self.assertGreaterEqual(status, 400)
        h.assert_valid(self, reply)
        doc = etree.fromstring(reply)
        fault = doc.find("{%s}Body/{%s}Fault" % (h.NS["s"], h.NS["s"]))
        self.assertIsNotNone(fault, reply)
        self.assertEqual(fault.findtext("{%s}Code/{%s}Value" % (h.NS["s"], h.NS["s"])).split(":")[-1], "Receiver")
        self.assertIsNotNone(fault.find("{%s}Detail/{%s}NoCurrentMessageOnTopicFault" % (h.NS["s"], WSNT)), reply)
        header = doc.find("{%s}Header" % h.NS["s"])
        self.assertTrue(header is None or len(header) == 0, "the fault carries a SOAP header")


if __name__ == "__main__":
    h.run_tests()
