#!/usr/bin/python3
"""End to end: one account cannot take the event service from the others.

python3-zeep clients with WS-Security tokens of three accounts (two Users and
an Administrator) against a daemon with a users file: another User's
PullMessages, Renew, SetSynchronizationPoint and Unsubscribe of a pull point or
push subscription are answered as for an unknown id while the owner keeps its
messages, an Administrator may end any; lifetimes are cut to the longest
granted, a PullMessages asking to wait longer than the cap gets the
PullMessagesFaultResponse (valid against the official schemas)."""

import copy

import wsd_harness as h

TAMPER = "tnsorlan:Device/Tamper"
USERS = {
    "alice": ("User", "alice-e2e-secret"),
    "bob": ("User", "bob-e2e-secret"),
    "admin": ("Administrator", "admin-e2e-secret"),
}


def token(name):
    return h.digest_token(name, USERS[name][1])


# Each operation on the subscription of a reference, as @name.
OPERATIONS = [
    ("PullMessages", lambda onvif, ref, name: onvif.pull_point(ref, wsse=token(name)).PullMessages(
        Timeout="PT1S", MessageLimit=10)),
    ("Renew", lambda onvif, ref, name: onvif.manager(ref, wsse=token(name)).Renew(TerminationTime="PT600S")),
    ("SetSynchronizationPoint",
     lambda onvif, ref, name: onvif.pull_point(ref, wsse=token(name)).SetSynchronizationPoint()),
    ("Unsubscribe", lambda onvif, ref, name: onvif.manager(ref, wsse=token(name)).Unsubscribe()),
]


def sources(response):
    return [h.items_of(m, "Source").get("Source") for m in h.messages_of(response)]


class Owners(h.DaemonTestCase):
    daemon_args = {"users": USERS}

    def create(self, name, termination="PT60S", capture=None):
        return self.onvif.events(capture, wsse=token(name)).CreatePullPointSubscription(
            InitialTerminationTime=termination)

    def pull(self, name, ref, timeout="PT0S"):
        return self.onvif.pull_point(ref, wsse=token(name)).PullMessages(Timeout=timeout, MessageLimit=10)

    def test_another_user_finds_no_pull_point_and_the_owner_keeps_its_messages(self):
        ref = self.create("alice").SubscriptionReference
        self.daemon.raise_event(TAMPER, Source="alices_event", Reason="probe")
        # The same reference naming an id that does not exist.
        stranger = copy.deepcopy(ref)
        h.reference_parameters(stranger)[0].text = h.subscription_id(ref) + "0000"
        for name, attempt in OPERATIONS:
            with self.subTest(name):
                fault = h.expect_fault(self, lambda: attempt(self.onvif, ref, "bob"))
                expected = h.expect_fault(self, lambda: attempt(self.onvif, stranger, "bob"))
                self.assertEqual((fault.message, fault.code, fault.subcodes),
                                 (expected.message, expected.code, expected.subcodes))
        got = h.wait_until(lambda: sources(self.pull("alice", ref, "PT1S")))
        self.assertEqual(got, ["alices_event"], "the owner's message is still the owner's")
        self.onvif.manager(ref, wsse=token("admin")).Unsubscribe()
        h.expect_fault(self, lambda: self.pull("alice", ref), "InvalidArgVal")

    def test_push_subscription_of_another_account(self):
        consumer = h.Consumer()
        try:
            ref = self.onvif.producer(wsse=token("alice")).Subscribe(
                ConsumerReference={"Address": consumer.url}, InitialTerminationTime="PT60S").SubscriptionReference
            h.expect_fault(self, lambda: self.onvif.manager(ref, wsse=token("bob")).Unsubscribe())
            h.expect_fault(self, lambda: self.onvif.manager(ref, wsse=token("bob")).Renew(
                TerminationTime="PT600S"), "InvalidArgVal")
            self.daemon.raise_event(TAMPER, Source="pushed_to_alice", Reason="probe")
            self.assertTrue(h.wait_until(lambda: any(
                h.notify_items(m, "Source").get("Source") == "pushed_to_alice"
                for p in consumer.wait_for(0, 0) for m in h.notify_messages(p["body"]))),
                "alice's consumer still receives her events")
            self.onvif.manager(ref, wsse=token("alice")).Unsubscribe()
        finally:
            consumer.stop()

    def test_lifetime_is_cut_to_the_longest_granted(self):
        cap = h.Capture()
        r = self.create("bob", "PT2147483647S", cap)
        self.assertEqual((r.TerminationTime - r.CurrentTime).total_seconds(), 3600)
        h.assert_valid(self, cap.received[-1])
        renewed = self.onvif.manager(r.SubscriptionReference, wsse=token("bob")).Renew(TerminationTime="P9999D")
        self.assertEqual((renewed.TerminationTime - renewed.CurrentTime).total_seconds(), 3600)
        self.onvif.manager(r.SubscriptionReference, wsse=token("bob")).Unsubscribe()

    def test_pull_beyond_the_longest_wait_is_refused_at_once(self):
        ref = self.create("bob").SubscriptionReference
        cap = h.Capture()
        service = self.onvif.pull_point(ref, cap, wsse=token("bob"))
        fault = h.expect_fault(self, lambda: service.PullMessages(Timeout="PT1H", MessageLimit=10))
        h.assert_valid(self, cap.received[-1])
        detail = fault.detail.find("{%s}PullMessagesFaultResponse" % h.NS["tev"])
        self.assertIsNotNone(detail)
        self.assertEqual(detail.findtext("{%s}MaxTimeout" % h.NS["tev"]), "PT60S")
        self.assertEqual(detail.findtext("{%s}MaxMessageLimit" % h.NS["tev"]), "64")
        self.pull("bob", ref, "PT1S")   # within the cap: served
        self.onvif.manager(ref, wsse=token("bob")).Unsubscribe()


if __name__ == "__main__":
    h.run_tests()
