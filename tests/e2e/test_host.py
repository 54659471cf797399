#!/usr/bin/python3
"""End to end: the device service a client meets first, and the access check.

A zeep client with the official device and event WSDLs asks for the time,
the capabilities and the services, and every reply is checked against the
official schemas.  A second daemon with a users file checks that a READ_MEDIA
operation refuses missing, wrong, replayed and stale credentials, while a
PRE_AUTH one is answered without any."""

import base64
import os
import uuid

import zeep

import wsd_harness as h


def soap_truncated():
    return h.soap12("<tev:GetServiceCapabilities xmlns:tev=\"%s\"/>" % h.NS["tev"])[:-30]


class DeviceService(h.DaemonTestCase):
    daemon_args = {"limits": {"EventSubscriptionsLimit": 7}}

    def test_system_date_and_time(self):
        cap = h.Capture()
        before = h.utc(-5)
        r = self.onvif.device(cap).GetSystemDateAndTime()
        h.assert_valid(self, cap.received[-1])
        u = r.UTCDateTime
        self.assertIsNotNone(u)
        import datetime
        t = datetime.datetime(u.Date.Year, u.Date.Month, u.Date.Day, u.Time.Hour, u.Time.Minute,
                              u.Time.Second, tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= t <= h.utc(5), "device time %s is not now" % t)

    def test_capabilities_name_the_port_used(self):
        cap = h.Capture()
        r = self.onvif.device(cap).GetCapabilities(Category=["All"])
        h.assert_valid(self, cap.received[-1])
        self.assertIsNotNone(r.Events, "no event capabilities")
        self.assertEqual(r.Events.XAddr, self.daemon.event_url)
        self.assertEqual(r.Device.XAddr, self.daemon.device_url)

    def test_services_name_the_port_used(self):
        cap = h.Capture()
        services = self.onvif.device(cap).GetServices(IncludeCapability=True)
        h.assert_valid(self, cap.received[-1])
        by_ns = {s.Namespace: s for s in services}
        self.assertIn(h.NS["tev"], by_ns)
        self.assertIn(h.NS["tds"], by_ns)
        events = by_ns[h.NS["tev"]]
        self.assertEqual(events.XAddr, self.daemon.event_url)
        self.assertEqual(by_ns[h.NS["tds"]].XAddr, self.daemon.device_url)
        self.assertIsNotNone(events.Capabilities, "the event service's capabilities were asked for")
        # Without IncludeCapability the capabilities are left out.
        plain = {s.Namespace: s for s in self.onvif.device().GetServices(IncludeCapability=False)}
        self.assertIsNone(plain[h.NS["tev"]].Capabilities)

    def test_event_service_capabilities_from_limits_file(self):
        cap = h.Capture()
        r = self.onvif.events(cap).GetServiceCapabilities()
        h.assert_valid(self, cap.received[-1])
        # Half of EventSubscriptionsLimit 7 for each kind.
        self.assertEqual(r.MaxPullPoints, 3)
        self.assertEqual(r.MaxNotificationProducers, 3)

    def test_unknown_operation_and_path_get_faults(self):
        status, body = h.post(self.daemon.device_url, h.soap12("<tds:NoSuchOperation xmlns:tds=\"%s\"/>" % h.NS["tds"]))
        self.assertIn(b"Fault", body)
        self.assertGreaterEqual(status, 400)
        for junk in ("<not-closed", "plain text", soap_truncated()):
            status, body = h.post(self.daemon.event_url, junk)
            self.assertGreaterEqual(status, 400, junk)
        status, body = h.post(self.daemon.base + "/no/such/path", h.soap12(
            "<tds:GetSystemDateAndTime xmlns:tds=\"%s\"/>" % h.NS["tds"]))
        self.assertGreaterEqual(status, 400)


class Access(h.DaemonTestCase):
    USER, PASSWORD = "operator1", "Xk3!pe2-e2e"
    daemon_args = {"users": {"operator1": ("Operator", "Xk3!pe2-e2e")}}

    def create(self, wsse=None, capture=None):
        return self.onvif.events(capture, wsse=wsse).CreatePullPointSubscription(InitialTerminationTime="PT10S")

    def assert_refused(self, wsse, why):
        cap = h.Capture()
        h.expect_fault(self, lambda: self.create(wsse, cap), "NotAuthorized")
        h.assert_valid(self, cap.received[-1])

    def test_digest_token_is_accepted(self):
        r = self.create(h.digest_token(self.USER, self.PASSWORD))
        self.assertTrue(h.subscription_id(r.SubscriptionReference))

    def test_refused_credentials(self):
        nonce = uuid.uuid4().hex
        cases = [
            ("no credentials", None),
            ("wrong password", h.digest_token(self.USER, "not-the-password")),
            ("unknown user", h.digest_token("nobody", self.PASSWORD)),
            ("Created an hour old", h.digest_token(self.USER, self.PASSWORD, nonce=uuid.uuid4().hex,
                                                   created=h.utc(-3600))),
        ]
        for why, token in cases:
            with self.subTest(why):
                self.assert_refused(token, why)

    def test_replayed_nonce_is_refused(self):
        nonce = uuid.uuid4().hex
        created = h.utc()
        self.create(h.digest_token(self.USER, self.PASSWORD, nonce=nonce, created=created))
        self.assert_refused(h.digest_token(self.USER, self.PASSWORD, nonce=nonce, created=created),
                            "the same Nonce and Created a second time")

    def test_pre_auth_operations_need_no_credentials(self):
        cap = h.Capture()
        self.onvif.events(cap).GetServiceCapabilities()
        h.assert_valid(self, cap.received[-1])
        self.onvif.device().GetSystemDateAndTime()

    def test_password_is_not_logged(self):
        self.create(h.digest_token(self.USER, self.PASSWORD))
        self.assertNotIn(self.PASSWORD, self.daemon.log_text())


if __name__ == "__main__":
    h.run_tests()
