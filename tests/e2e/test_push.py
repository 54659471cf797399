#!/usr/bin/python3
"""End to end: push subscriptions made with python3-zeep's Subscribe, their
Notify requests received by real HTTP consumers on loopback.

The Notify envelope (SOAP 1.2, To, Action and the reference parameters in the
header, the body valid and parsed by zeep), SetSynchronizationPoint, the end
of the sender on Unsubscribe and at expiry with messages queued, consumers that
refuse connections or never answer, a slow consumer whose drops the log tells
in a few sums, and ten Subscribe calls at once."""

import re
import threading
import time

from lxml import etree
import zeep

import wsd_harness as h

MOTION = "tns1:VideoSource/MotionAlarm"
CONSUMER_NS = "urn:wsd-e2e:consumer"


def ref_params(**values):
    out = []
    for name, text in values.items():
        e = etree.Element("{%s}%s" % (CONSUMER_NS, name), nsmap={"c": CONSUMER_NS})
        e.text = text
        out.append(e)
    return out


def of_source(posts, source, topic=MOTION):
    """The NotificationMessage elements of @posts raised for @source, in order."""
    out = []
    for p in posts:
        for m in h.notify_messages(p["body"]):
            if m.findtext("{%s}Topic" % h.NS["wsnt"]).strip() == topic and \
                    h.notify_items(m, "Source").get("Source") == source:
                out.append(m)
    return out


class Push(h.DaemonTestCase):

    def subscribe(self, consumer_url, termination="PT60S", refs=(), capture=None, filter=None):
        kwargs = {"ConsumerReference": {"Address": consumer_url}, "InitialTerminationTime": termination}
        if refs:
            kwargs["ConsumerReference"]["ReferenceParameters"] = {"_value_1": list(refs)}
        if filter is not None:
            kwargs["Filter"] = filter
        return self.onvif.producer(capture).Subscribe(**kwargs)

    def wait_source(self, consumer, source, n=1, timeout=h.WAIT):
        h.wait_until(lambda: len(of_source(consumer.wait_for(0, 0), source)) >= n, timeout)
        return of_source(consumer.wait_for(0, 0), source)

    def gone(self, ref):
        """The subscription is out of the table and its sender has ended."""
        h.expect_fault(self, lambda: self.onvif.manager(ref).Renew(TerminationTime="PT60S"), "InvalidArgVal")
        sid = h.subscription_id(ref)
        self.assertTrue(h.wait_until(lambda: self.daemon.senders_of(sid) == 0),
                        "the sender of subscription %s is still running" % sid)

    def setUp(self):
        self.consumers = []

    def tearDown(self):
        for c in self.consumers:
            c.stop()

    def consumer(self, mode="answer"):
        c = h.Consumer(mode)
        self.consumers.append(c)
        return c

    def test_notify_envelope(self):
        c = self.consumer()
        cap = h.Capture()
        r = self.subscribe(c.url, "PT10S", ref_params(Token="t-42", Channel="7"), capture=cap)
        h.assert_valid(self, cap.received[-1])
        self.assertAlmostEqual((r.TerminationTime - r.CurrentTime).total_seconds(), 10, delta=1)
        self.daemon.raise_event(MOTION, Source="VideoSource_push", State="true")
        got = self.wait_source(c, "VideoSource_push")
        self.assertEqual(len(got), 1, "the raised event did not reach the consumer once")
        post = [p for p in c.wait_for(0, 0) if of_source([p], "VideoSource_push")][0]

        self.assertTrue(post["headers"].get("Content-Type", "").startswith("application/soap+xml"),
                        "not a SOAP 1.2 request: %s" % post["headers"])
        h.assert_valid(self, post["body"])
        doc = etree.fromstring(post["body"])
        header = doc.find("{%s}Header" % h.NS["s"])
        self.assertIsNotNone(header)
        self.assertEqual(header.findtext("{%s}To" % h.NS["wsa"]).strip(), c.url)
        self.assertEqual(header.findtext("{%s}Action" % h.NS["wsa"]).strip(), h.ACTION_NOTIFY)
        for name, text in (("Token", "t-42"), ("Channel", "7")):
            e = header.find("{%s}%s" % (CONSUMER_NS, name))
            self.assertIsNotNone(e, "reference parameter %s missing from the Notify header" % name)
            self.assertEqual(e.text, text)
            self.assertEqual(e.get("{%s}IsReferenceParameter" % h.NS["wsa"]), "true")

        client = h.wsdl_client("events.wsdl")
        body = doc.find("{%s}Body/{%s}Notify" % (h.NS["s"], h.NS["wsnt"]))
        notify = client.get_element("{%s}Notify" % h.NS["wsnt"]).parse(body, client.wsdl.types)
        holder = notify.NotificationMessage[0]
        self.assertEqual(h.topic_of(holder), MOTION)
        self.assertEqual(holder.Topic.Dialect, "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple")
        self.assertEqual(h.items_of(holder, "Data"), {"State": "true"})

        # A push subscription has its sender as reader: PullMessages is refused.
        h.expect_fault(self, lambda: self.onvif.pull(r.SubscriptionReference), "UnableToGetMessagesFault")
        # The Address alone names a push subscription too.
        self.onvif.manager(r.SubscriptionReference, with_refs=False).Unsubscribe()
        self.gone(r.SubscriptionReference)

    def test_synchronization_point(self):
        self.daemon.raise_event(MOTION, Source="VideoSource_psync", State="true")
        c = self.consumer()
        r = self.subscribe(c.url)
        first = self.wait_source(c, "VideoSource_psync")
        self.assertEqual(len(first), 1, "the live property was not sent to a new push subscription")
        self.assertEqual(first[0].find(".//{%s}Message" % h.NS["tt"]).get("PropertyOperation"), "Initialized")
        cap = h.Capture()
        self.onvif.pull_point(r.SubscriptionReference, cap).SetSynchronizationPoint()
        h.assert_valid(self, cap.received[-1])
        again = self.wait_source(c, "VideoSource_psync", 2)
        self.assertEqual(len(again), 2)
        self.assertEqual(again[1].find(".//{%s}Message" % h.NS["tt"]).get("PropertyOperation"), "Initialized")
        self.onvif.manager(r.SubscriptionReference).Unsubscribe()

    def raise_three(self, source):
        self.daemon.raise_many([(MOTION, {"Source": source, "State": s}) for s in ("true", "false", "true")])

    def test_unsubscribe_with_messages_queued(self):
        c = self.consumer()
        r = self.subscribe(c.url)
        self.raise_three("VideoSource_unsub")
        self.onvif.manager(r.SubscriptionReference).Unsubscribe()
        got = self.wait_source(c, "VideoSource_unsub", 3)
        self.assertEqual([h.notify_items(m, "Data")["State"] for m in got], ["true", "false", "true"])
        self.gone(r.SubscriptionReference)
        self.daemon.raise_event(MOTION, Source="VideoSource_unsub", State="false")
        time.sleep(1)
        self.assertEqual(len(of_source(c.wait_for(0, 0), "VideoSource_unsub")), 3,
                         "a message went out after Unsubscribe")

    def test_expiry_with_messages_queued(self):
        c = self.consumer()
        r = self.subscribe(c.url, "PT10S")
        time.sleep(9.0)
        self.raise_three("VideoSource_expiry")
        got = self.wait_source(c, "VideoSource_expiry", 3)
        self.assertEqual(len(got), 3)
        time.sleep(2.5)
        self.gone(r.SubscriptionReference)
        self.daemon.raise_event(MOTION, Source="VideoSource_expiry", State="false")
        time.sleep(1)
        self.assertEqual(len(of_source(c.wait_for(0, 0), "VideoSource_expiry")), 3,
                         "a message went out after the expiry")

    def warnings_for(self, url):
        return self.daemon.log_count("could not send notification to consumer '%s'" % url)

    def settled(self, url):
        last = [-1]

        def same():
            n = self.warnings_for(url)
            ok = n == last[0]
            last[0] = n
            return ok
        h.wait_until(same, timeout=5, step=0.5)
        return last[0]

    def test_refusing_consumer(self):
        # Every message is tried and dropped; the log names the cause once
        # and sums up the repeats when the subscription ends.
        refusing = h.RefusingEndpoint()
        first = "could not send notification to consumer '%s': connect: Connection refused" % refusing.url
        # The three raised and the initial states of the properties.
        summary = r"could not send notification to consumer '%s': \d+ more failures \(connect: Connection refused\)$" \
            % re.escape(refusing.url)
        try:
            r = self.subscribe(refusing.url)
            self.raise_three("VideoSource_refused")
            h.wait_until(lambda: self.daemon.log_count(first) >= 1)
            self.assertEqual(self.daemon.senders_of(h.subscription_id(r.SubscriptionReference)), 1)
            self.onvif.manager(r.SubscriptionReference).Unsubscribe()
            self.gone(r.SubscriptionReference)
            h.wait_until(lambda: self.daemon.log_count_re(summary) >= 1)
            self.assertEqual(self.daemon.log_count(first), 1, "one warning per cause expected")
            self.assertEqual(self.daemon.log_count_re(summary), 1)
            after = self.settled(refusing.url)
            self.daemon.raise_event(MOTION, Source="VideoSource_refused", State="false")
            time.sleep(1)
            self.assertEqual(self.warnings_for(refusing.url), after)
        finally:
            refusing.close()

    def test_consumer_addresses_the_device_must_not_send_to(self):
        # Each is refused with the creation-failed fault, valid against the
        # schemas; the consumer next to them gets its Notify.
        c = self.consumer()
        port = c.url.split(":")[2].split("/")[0]
        for address in ("gopher://127.0.0.1:%s/" % port, "tcp://127.0.0.1:%s" % port,
                        "127.0.0.1:%s" % port, "http://127.0.0.1:%s/c\r\nX-Injected: 1" % port,
                        "http://127.0.0.1:%s/" % port + "a" * 3000):
            with self.subTest(address=address[:60]):
                cap = h.Capture()
                h.expect_fault(self, lambda: self.subscribe(address, capture=cap))
                h.assert_valid(self, cap.received[-1])
                self.assertIn(b"SubscribeCreationFailedFault", cap.received[-1]
                              if isinstance(cap.received[-1], bytes) else etree.tostring(cap.received[-1]))
        self.subscribe(c.url)
        self.daemon.raise_event(MOTION, Source="VideoSource_allowed", State="true")
        self.assertEqual(len(self.wait_source(c, "VideoSource_allowed")), 1)
        self.assertEqual(len([p for p in c.wait_for(0, 0) if "X-Injected" in str(p)]), 0)

    def test_consumer_that_never_answers(self):
        c = self.consumer("silent")
        r = self.subscribe(c.url)
        self.raise_three("VideoSource_silent")
        t0 = time.monotonic()
        # Each message may hold the sender for the socket time-out (3 s in this configuration).
        got = self.wait_source(c, "VideoSource_silent", 3, timeout=20)
        h.log("three Notify requests to a silent consumer took %.1f s" % (time.monotonic() - t0))
        self.assertEqual(len(got), 3, "later messages did not go out")
        self.onvif.manager(r.SubscriptionReference).Unsubscribe()

    def test_ten_concurrent_subscribes(self):
        consumers = [self.consumer() for _ in range(10)]
        results = [None] * 10
        errors = []
        barrier = threading.Barrier(10)

        def one(i):
            try:
                barrier.wait()
                results[i] = self.subscribe(consumers[i].url)
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(h.WAIT * 3)
        self.assertEqual(errors, [])
        ids = {h.subscription_id(r.SubscriptionReference) for r in results}
        self.assertEqual(len(ids), 10, "ten Subscribe calls did not give ten subscriptions")
        for sid in ids:
            # The sender starts, and says so, once its Subscribe has answered.
            started = r"push sender started for subscription %s$" % re.escape(sid)
            h.wait_until(lambda: self.daemon.log_count_re(started) >= 1)
            self.assertEqual(self.daemon.log_count_re(started), 1, "subscription %s was not started one sender" % sid)
            self.assertEqual(self.daemon.senders_of(sid), 1, "subscription %s has not one sender" % sid)
        self.daemon.raise_event(MOTION, Source="VideoSource_ten", State="true")
        for c in consumers:
            self.wait_source(c, "VideoSource_ten")
        time.sleep(1.0)
        counts = [len(of_source(c.wait_for(0, 0), "VideoSource_ten")) for c in consumers]
        self.assertEqual(counts, [1] * 10, "each consumer must receive the event once")
        for r in results:
            self.onvif.manager(r.SubscriptionReference).Unsubscribe()
        for r in results:
            self.gone(r.SubscriptionReference)


QUEUE_FULL = re.compile(r"notification message queue for subscription '(.*)' is full, dropping (\d+) messages?$")


class SlowConsumer(h.unittest.TestCase):
    """A consumer that stalls (it holds the sender's Notify unanswered) while
    events keep coming: the queue of 8 drops one message per event, and the
    log tells of it in a few lines whose counts add up to what the
    subscription dropped, however many events it dropped."""

    def queue_full_lines(self, daemon, sid):
        """The queue-full lines of subscription @sid: their counts."""
        return [int(m.group(2)) for m in map(QUEUE_FULL.search, daemon.log_text().splitlines())
                if m and m.group(1) == sid]

    def test_the_drops_of_a_slow_consumer_are_logged_as_a_few_sums(self):
        # name, QueueFullLogInterval, bursts of events (0.2 s apart), events a burst, how the episode ends
        cases = [
            ("the consumer catches up", 60, 1, 50, "release"),
            ("the queue stays full until the subscription ends", 1, 16, 10, "unsubscribe"),
        ]
        for name, interval, rounds, burst, end in cases:
            with self.subTest(name):
                daemon = h.Daemon(settings={"Daemon": {"QueueFullLogInterval": str(interval)},
                                            "Consumers": {"RecvTimeout": "30"}},
                                  limits={"EventMessagesQueueLimit": 8})
                consumer = h.Consumer("gated")
                try:
                    daemon.start()
                    onvif = h.Onvif(daemon)
                    r = onvif.producer().Subscribe(ConsumerReference={"Address": consumer.url},
                                                   InitialTerminationTime="PT120S")
                    sid = h.subscription_id(r.SubscriptionReference)
                    daemon.raise_event(MOTION, Source="VideoSource_first", State="true")
                    self.assertEqual(len(consumer.wait_for(1)), 1)   # the sender is held in that Notify
                    started = time.monotonic()
                    for i in range(rounds):
                        daemon.raise_many([(MOTION, {"Source": "VideoSource_slow%d" % j, "State": "true"})
                                           for j in range(burst * i, burst * i + burst)])
                        if i + 1 < rounds:
                            time.sleep(0.2)
                    dropped = int(daemon.subscriptions()[sid]["dropped"])
                    self.assertGreaterEqual(dropped, burst * rounds - 10)   # the queue holds 8, the sender 1 or 2
                    if end == "release":
                        consumer.release()
                    else:
                        onvif.manager(r.SubscriptionReference).Unsubscribe()
                    # Once a second has passed without a drop, the rest is told.
                    self.assertTrue(h.wait_until(lambda: sum(self.queue_full_lines(daemon, sid)) == dropped),
                                    (dropped, self.queue_full_lines(daemon, sid)))
                    elapsed = time.monotonic() - started
                    lines = self.queue_full_lines(daemon, sid)
                    self.assertEqual(lines[0], 1, "the first drop is told at once")
                    self.assertLessEqual(len(lines), 2 * (elapsed // interval + 1), lines)
                    if interval < elapsed:
                        self.assertGreater(len(lines), 2, "a queue that stays full is told of now and then")
                    else:
                        self.assertEqual(len(lines), 2)
                    if end == "release":
                        self.assertTrue(h.wait_until(lambda: int(daemon.subscriptions()[sid]["queue"]) == 0))
                        self.assertEqual(int(daemon.subscriptions()[sid]["dropped"]), dropped)
                finally:
                    consumer.stop()
                    self.assertEqual(daemon.stop(), 0)
                    daemon.cleanup()
                # The stop wrote whatever was still counted: nothing was.
                self.assertEqual(sum(self.queue_full_lines(daemon, sid)), dropped)


if __name__ == "__main__":
    h.run_tests()
