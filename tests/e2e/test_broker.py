#!/usr/bin/python3
"""End-to-end tests of the MQTT event broker: the device publishing its events
to a real mosquitto, checked by an independent subscriber (python3-paho-mqtt),
the three operations driven by python3-zeep with the newest event WSDL and
their replies checked against the newest schema.

mosquitto's websockets listeners bind every interface, so the whole test
(broker, daemon, subscriber, clients) runs in a network namespace of its own
with loopback alone: the script starts itself again under `unshare -n`.
Inside it the broker's ports are fixed; nothing outside can see them.
"""

import os
import subprocess
import sys

if os.environ.get("WSD_BROKER_NETNS") != "1":
    env = dict(os.environ, WSD_BROKER_NETNS="1")
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    os.execvpe(unshare[0], unshare + ["--", sys.executable] + sys.argv, env)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

import json
import re
import shutil
import signal
import tempfile
import threading
import time
import unittest

from lxml import etree
import paho.mqtt.client as mqtt
import zeep
from zeep.transports import Transport

from wsd_harness import (_die_with_parent, NS, WSDL_DIR, WSD, WSD_EVENT, PLUGIN, WAIT, Capture, Daemon, LocalOnlySession, Schemas,
                         digest_token, log, post, raw_subcodes, soap12, topic_filter, wait_until)

TEV = NS["tev"]
CURRENT_EVENT_WSDL = os.path.join(WSDL_DIR, "current", "ver10", "events", "wsdl", "event.wsdl")
PORTS = {"mqtt": 1883, "mqtts": 8883, "ws": 9001, "wss": 9443, "other": 1884}
ADDRESSES = {
    "mqtt": "mqtt://127.0.0.1:1883",
    "mqtts": "mqtts://127.0.0.1:8883",
    "ws": "ws://127.0.0.1:9001/mqtt",
    "wss": "wss://127.0.0.1:9443/mqtt",
}
DEVICE_USER, DEVICE_PASSWORD = "device", "device-secret-7"
WATCHER_USER, WATCHER_PASSWORD = "watcher", "watcher-secret-3"
CONCRETE_SET = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"

# A property topic of the tests' own, so that withdrawing it leaves the demo's alone.
TEST_DECLARATIONS = """
[tns1:Device/Trigger/TestInput]
Property=true
Source=InputToken tt:ReferenceToken
Data=LogicalState xsd:boolean

[tns1:Device/HardwareFailure/tnsorlan:LensFailure]
Property=false
Source=Token tt:ReferenceToken
Data=Reason xsd:string
"""


# ------------------------------------------------------------- the broker

class Mosquitto:
    """A mosquitto with a password file, plain, TLS and websockets listeners
    (certificates made here with openssl), logging everything to a file."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="wsd-mqtt-")
        self.log_path = os.path.join(self.tmp, "mosquitto.log")
        self.ca = os.path.join(self.tmp, "ca.pem")
        self._make_certificates()
        passwords = os.path.join(self.tmp, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, DEVICE_USER, DEVICE_PASSWORD], check=True,
                       capture_output=True)
        subprocess.run(["mosquitto_passwd", "-b", passwords, WATCHER_USER, WATCHER_PASSWORD], check=True,
                       capture_output=True)
        tls = "cafile %s\ncertfile %s\nkeyfile %s\n" % (self.ca, self._path("server.pem"), self._path("server.key"))
        self.config = os.path.join(self.tmp, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("user root\nper_listener_settings false\nallow_anonymous false\npassword_file %s\n"
                    "persistence false\nlog_type all\nlog_dest file %s\nconnection_messages true\n"
                    % (passwords, self.log_path))
            f.write("listener %d 127.0.0.1\n" % PORTS["mqtt"])
            f.write("listener %d 127.0.0.1\n" % PORTS["other"])
            f.write("listener %d 127.0.0.1\n%s" % (PORTS["mqtts"], tls))
            f.write("listener %d\nprotocol websockets\n" % PORTS["ws"])
            f.write("listener %d\nprotocol websockets\n%s" % (PORTS["wss"], tls))
        self.proc = None

    def _path(self, name):
        return os.path.join(self.tmp, name)

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=self.tmp)

    def _make_certificates(self):
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=wsd test CA",
                      "-keyout", "ca.key", "-out", "ca.pem")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
                      "-out", "server.csr")
        with open(self._path("san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        self._openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-days", "2", "-extfile", "san.ext", "-out", "server.pem")

    def start(self):
        # Ends with the test, also when the test is killed.
        self.proc = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        ok = wait_until(lambda: "running" in self.log_text() and self._accepting(), timeout=WAIT)
        if not ok:
            raise RuntimeError("mosquitto did not start:\n" + self.log_text())

    def _accepting(self):
        import socket
        for port in PORTS.values():
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) != 0:
                    return False
        return True

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=WAIT)
            self.proc = None

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Subscriber:
    """An independent MQTT client subscribed at QoS 2 to @pattern: records
    (topic, payload, qos, retain) of everything it receives."""

    def __init__(self, pattern="#"):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id="watcher-%d-%f" % (os.getpid(), time.monotonic()))
        self.client.username_pw_set(WATCHER_USER, WATCHER_PASSWORD)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(pattern, qos=2)
        self.client.connect("127.0.0.1", PORTS["mqtt"])
        self.client.loop_start()
        if not self.subscribed.wait(WAIT):
            raise RuntimeError("the subscriber did not subscribe")

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), message.qos, bool(message.retain)))

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m[0] == topic]

    def wait_for(self, topic, count=1, timeout=WAIT):
        wait_until(lambda: len(self.on(topic)) >= count, timeout=timeout)
        return self.on(topic)

    def settle(self):
        """Returns once everything the broker had for it before now has come:
        a message of its own, through the same broker, arrives after it."""
        marker = "wsd-test/marker/%f" % time.monotonic()
        self.client.publish(marker, b"", qos=1)
        self.wait_for(marker)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ------------------------------------------------------------ the clients

class CatalogTransport(Transport):
    """Loads the newest WSDL's remote imports from the local copies."""

    def __init__(self):
        super().__init__(session=LocalOnlySession(), timeout=30, operation_timeout=30)
        # The catalog's own comment is not well-formed XML ("--" in it): read
        # its entries as text.
        with open(os.path.join(WSDL_DIR, "catalog.xml")) as f:
            text = f.read()
        self.map = {name: os.path.join(WSDL_DIR, uri)
                    for name, uri in re.findall(r'(?:name|systemId)="([^"]+)"\s+uri="([^"]+)"', text)}

    def load(self, url):
        local = self.map.get(url)
        # The newest WSDL names rw-2.wsdl under wsn/ as well as wsrf/.
        if not local and url.startswith("http") and os.path.exists(os.path.join(WSDL_DIR, os.path.basename(url))):
            local = os.path.join(WSDL_DIR, os.path.basename(url))
        return super().load(local or url)


def broker_service(daemon, capture=None, wsse=None):
    plugins = [capture] if capture is not None else []
    client = zeep.Client(CURRENT_EVENT_WSDL, transport=CatalogTransport(),
                         settings=zeep.Settings(strict=False, xml_huge_tree=True), plugins=plugins, wsse=wsse)
    return client.create_service("{%s}EventBinding" % TEV, daemon.event_url)


class NewestSchemas(Schemas):
    """The newest event schema (with the OASIS and W3C ones it imports),
    for checking the broker's replies."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="wsd-xsd-new-")
        doc = etree.parse(CURRENT_EVENT_WSDL)
        schema = doc.find(".//{http://schemas.xmlsoap.org/wsdl/}types/{http://www.w3.org/2001/XMLSchema}schema")
        schema = etree.fromstring(etree.tostring(schema))
        catalog = CatalogTransport().map
        for imp in schema.iter("{http://www.w3.org/2001/XMLSchema}import"):
            loc = imp.get("schemaLocation")
            if loc in catalog:
                imp.set("schemaLocation", "file://" + catalog[loc])
        events = os.path.join(self.tmp, "event-current.xsd")
        etree.ElementTree(schema).write(events, xml_declaration=True, encoding="utf-8")
        imports = [
            (TEV, events),
            (NS["wsnt"], os.path.join(WSDL_DIR, "b-2.xsd")),
            (NS["wsa"], os.path.join(WSDL_DIR, "ws-addr.xsd")),
        ]
        self.path = os.path.join(self.tmp, "all.xsd")
        with open(self.path, "w") as f:
            f.write('<?xml version="1.0"?>\n<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"'
                    ' targetNamespace="urn:wsd-e2e:current">\n')
            for ns, loc in imports:
                f.write('  <xs:import namespace="%s" schemaLocation="file://%s"/>\n' % (ns, loc))
            f.write("</xs:schema>\n")
        self.known = {ns for ns, _ in imports}


_newest = None


def assert_newest_valid(test, data):
    global _newest
    if _newest is None:
        _newest = NewestSchemas()
    problems = _newest.check_envelope(data)
    test.assertEqual(problems, [], "reply not valid against the newest event schema:\n%s\n%s"
                     % ("\n".join(problems), data))


def broker_config(address, prefix, user=DEVICE_USER, password=DEVICE_PASSWORD, qos=None, publish_filter=None):
    config = {"Address": address, "TopicPrefix": prefix}
    if user is not None:
        config["UserName"] = user
    if password is not None:
        config["Password"] = password
    if qos is not None:
        config["QoS"] = qos
    if publish_filter is not None:
        config["PublishFilter"] = publish_filter
    return config


def raw_broker_call(daemon, body):
    status, reply = post(daemon.event_url, soap12(body, extra_ns=' xmlns:tev="%s" xmlns:wsnt="%s" xmlns:tns1="%s"'
                                                  % (TEV, NS["wsnt"], NS["tns1"])))
    return status, reply


def payload_of(message):
    return json.loads(message[1].decode("utf-8"))


# -------------------------------------------------------------- fixtures

class BrokerCase(unittest.TestCase):
    """One mosquitto and one daemon for the class; `settings` adds to the
    daemon's configuration."""

    settings = {}
    users = None

    @classmethod
    def setUpClass(cls):
        for path in (WSD, WSD_EVENT, PLUGIN):
            if not os.path.exists(path):
                raise AssertionError("not built: " + path)
        cls.broker = Mosquitto()
        cls.state_dir = tempfile.mkdtemp(prefix="wsd-broker-state-")
        cls.state_file = os.path.join(cls.state_dir, "event-brokers.conf")
        try:
            cls.broker.start()
            cls.daemon = cls.new_daemon()
        except BaseException:
            cls.broker.cleanup()
            shutil.rmtree(cls.state_dir, ignore_errors=True)
            raise

    @classmethod
    def new_daemon(cls, start=True):
        group = {"Enabled": "true", "StateFile": cls.state_file, "RetryMaxSeconds": "1", "ConnectTimeout": "3",
                 "CAFile": cls.broker.ca}
        group.update(cls.settings)
        daemon = Daemon(users=cls.users, settings={"EventBroker": group})
        if start:
            daemon.start()
            declarations = os.path.join(daemon.tmp, "test-declarations.conf")
            with open(declarations, "w") as f:
                f.write(TEST_DECLARATIONS)
            daemon.wsd_event("declare", declarations)
        return daemon

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        if code != 0:
            log(cls.daemon.log_text())
        cls.daemon.cleanup()
        cls.broker.cleanup()
        shutil.rmtree(cls.state_dir, ignore_errors=True)
        if code != 0:
            raise AssertionError("wsd did not stop cleanly: %r" % (code,))

    def setUp(self):
        self.subscriber = Subscriber()
        self.addCleanup(self.subscriber.close)
        self.addCleanup(self.assert_every_payload_parses)

    def assert_every_payload_parses(self):
        """Every payload the device published (a zero-byte retained clear
        aside) is JSON that Python's parser reads, with its UtcTime."""
        with self.subscriber.lock:
            published = [m for m in self.subscriber.messages if "/onvif-ej/" in m[0] and m[1]]
        for topic, payload, _, _ in published:
            try:
                parsed = json.loads(payload)
            except ValueError as e:
                self.fail("%s: payload is no JSON (%s): %r" % (topic, e, payload))
            self.assertIn("UtcTime", parsed, topic)

    # -- helpers

    def service(self, capture=None):
        return broker_service(self.daemon, capture)

    def add(self, **kwargs):
        capture = Capture()
        self.service(capture).AddEventBroker(EventBroker=broker_config(**kwargs))
        assert_newest_valid(self, capture.received[-1])
        self.addCleanup(self.delete_quietly, kwargs["address"])

    def delete_quietly(self, address):
        try:
            self.service().DeleteEventBroker(Address=address)
        except zeep.exceptions.Fault:
            pass

    def brokers(self, address=None):
        capture = Capture()
        result = self.service(capture).GetEventBrokers(Address=address) if address else \
            self.service(capture).GetEventBrokers()
        assert_newest_valid(self, capture.received[-1])
        body = etree.fromstring(capture.received[-1]).find("{%s}Body" % NS["s"])
        self.assertIsNone(body.find(".//{%s}Password" % TEV), "GetEventBrokers returned a password")
        return list(result or [])

    def status(self, address):
        found = [b for b in self.brokers(address) if b.Address == address]
        return found[0].Status if found else None

    def wait_status(self, address, status, timeout=2 * WAIT):
        ok = wait_until(lambda: self.status(address) == status, timeout=timeout, step=0.1)
        self.assertTrue(ok, "%s never became %s (is %s); log:\n%s"
                        % (address, status, self.status(address), self.daemon.log_text()[-3000:]))

    def expect_broker_fault(self, call, *subcodes):
        try:
            call()
        except zeep.exceptions.Fault as fault:
            names = [q.localname if hasattr(q, "localname") else str(q) for q in (fault.subcodes or [])]
            for s in subcodes:
                self.assertIn(s, names, "fault '%s' has subcodes %s" % (fault.message, names))
            return fault
        self.fail("no fault was answered")


# ----------------------------------------------------------------- tests

class Publishing(BrokerCase):

    def test_capabilities_announce_the_broker(self):
        capture = Capture()
        caps = self.service(capture).GetServiceCapabilities()
        assert_newest_valid(self, capture.received[-1])
        self.assertEqual(caps.EventBrokerProtocols, "mqtt mqtts ws wss")
        self.assertEqual(caps.MaxEventBrokers, 4)
        self.assertIs(caps.MetadataOverMQTT, False)
        # The event service's own capabilities stay as they are.
        self.assertGreater(caps.MaxPullPoints, 0)

    def test_the_event_services_replies_are_valid_against_the_newest_schema(self):
        from wsd_harness import Onvif
        capture = Capture()
        service = self.service(capture)
        service.GetEventProperties()
        created = service.CreatePullPointSubscription(InitialTerminationTime="PT30S")
        onvif = Onvif(self.daemon)
        self.daemon.raise_event("tns1:VideoSource/MotionAlarm", Source="VS_new", State="true")
        onvif.pull(created.SubscriptionReference, timeout="PT2S", capture=capture)
        onvif.manager(created.SubscriptionReference, capture).Unsubscribe()
        self.assertEqual(len(capture.received), 4)
        for reply in capture.received:
            assert_newest_valid(self, reply)

    def test_get_services_tells_the_same_capabilities(self):
        from wsd_harness import Onvif
        capture = Capture()
        services = Onvif(self.daemon).device(capture).GetServices(IncludeCapability=True)
        events = [s for s in services if s.Namespace == TEV][0]
        element = events.Capabilities._value_1
        element = element if isinstance(element, etree._Element) else element[0]
        self.assertEqual(element.get("EventBrokerProtocols"), "mqtt mqtts ws wss")
        self.assertEqual(element.get("MaxEventBrokers"), "4")
        self.assertEqual(element.get("MetadataOverMQTT"), "false")
        global _newest
        _newest = _newest or NewestSchemas()
        self.assertEqual(_newest.validate([element]), [])

    def test_each_scheme_publishes(self):
        for scheme, address in ADDRESSES.items():
            with self.subTest(scheme=scheme):
                prefix = "scheme-" + scheme
                self.add(address=address, prefix=prefix)
                self.wait_status(address, "Connected")
                self.daemon.raise_event("tnsorlan:Device/Tamper", Source="cam-" + scheme, Reason="opened")
                topic = prefix + "/onvif-ej/tnsorlan:Device/Tamper/&cam-" + scheme
                got = self.subscriber.wait_for(topic)
                self.assertEqual(len(got), 1, self.subscriber.messages)
                payload = payload_of(got[0])
                self.assertEqual(payload["Source"], {"Source": "cam-" + scheme})
                self.assertEqual(payload["Data"], {"Reason": "opened"})
                self.assertRegex(payload["UtcTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                self.assertNotIn("PropertyOperation", payload)
                self.assertFalse(got[0][3], "an event that is no property is not retained")
                self.service().DeleteEventBroker(Address=address)

    def test_hostile_item_values_publish_as_json(self):
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="hostile")
        self.wait_status(address, "Connected")
        cases = [
            ('quotes and backslashes', b'say "hi" \\ \\" }', 'say "hi" \\ \\" }'),
            ("tab and a control character", b"a\tb\x01c\x1fd", "a\tb\x01c\x1fd"),
            ("json fragment", b'"},"Data":{"Reason":"forged"}', '"},"Data":{"Reason":"forged"}'),
            ("non-ascii", "caf\u00e9 \u2603".encode(), "caf\u00e9 \u2603"),
        ]
        # The control protocol carries UTF-8 text only; invalid UTF-8 from a
        # producer's own raise is tests/broker/test_payload_json.py's case.
        for i, (name, value, expected) in enumerate(cases):
            with self.subTest(name):
                source = "hostile-%d" % i
                r = subprocess.run([WSD_EVENT.encode(), b"--socket", self.daemon.socket_path.encode(), b"raise",
                                    b"tnsorlan:Device/Tamper", b"Source=" + source.encode(), b"Reason=" + value],
                                   capture_output=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                got = self.subscriber.wait_for("hostile/onvif-ej/tnsorlan:Device/Tamper/&" + source)
                self.assertEqual(len(got), 1, self.subscriber.messages)
                payload = json.loads(got[0][1])  # bytes: strict UTF-8, as any subscriber
                self.assertEqual(payload["Data"], {"Reason": expected})
                self.assertEqual(payload["Source"], {"Source": source})

    def test_topics_follow_get_event_properties(self):
        """Source values in the order GetEventProperties lists the Source
        items; prefixes other than tns1 stay where the topic has them."""
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="ord")
        self.wait_status(address, "Connected")
        cell = "tns1:RuleEngine/CellMotionDetector/Motion"
        cases = [
            (cell, dict(VideoSourceConfigurationToken="VSC", VideoAnalyticsConfigurationToken="VAC",
                        Rule="MyRule", IsMotion="true"),
             "ord/onvif-ej/RuleEngine/CellMotionDetector/Motion/&MyRule/VAC/VSC"),
            ("tns1:Device/HardwareFailure/tnsorlan:LensFailure", dict(Token="lens1", Reason="r"),
             "ord/onvif-ej/Device/HardwareFailure/tnsorlan:LensFailure/&lens1"),
            ("tnsorlan:Device/Tamper", dict(Source="cam", Reason="r"), "ord/onvif-ej/tnsorlan:Device/Tamper/&cam"),
        ]
        # The order the device itself lists the cell motion's Source items in.
        capture = Capture()
        broker_service(self.daemon, capture).GetEventProperties()
        motion = etree.fromstring(capture.received[-1]).find(
            ".//{%s}RuleEngine/CellMotionDetector/Motion" % NS["tns1"])
        listed = [d.get("Name") for d in motion.iterfind(
            "{%s}MessageDescription/{%s}Source/{%s}SimpleItemDescription" % (NS["tt"], NS["tt"], NS["tt"]))]
        items = cases[0][1]
        self.assertEqual("ord/onvif-ej/RuleEngine/CellMotionDetector/Motion/&" + "/".join(items[n] for n in listed),
                         cases[0][2])
        for topic, values, want in cases:
            with self.subTest(topic):
                self.daemon.raise_event(topic, **values)
                self.assertEqual(len(self.subscriber.wait_for(want)), 1,
                                 [m[0] for m in self.subscriber.messages])

    def test_each_state_is_published_once_after_a_connect(self):
        cases = [
            ("raised before the broker is added", True),
            ("raised once it is connected", False),
        ]
        address = ADDRESSES["mqtt"]
        for name, before in cases:
            with self.subTest(name):
                token = "once-%d" % before
                topic = "once%d/onvif-ej/Device/Trigger/TestInput/&%s" % (before, token)
                if before:
                    self.daemon.raise_event("tns1:Device/Trigger/TestInput", InputToken=token, LogicalState="true")
                self.add(address=address, prefix="once%d" % before)
                self.wait_status(address, "Connected")
                if not before:
                    self.daemon.raise_event("tns1:Device/Trigger/TestInput", InputToken=token, LogicalState="true")
                self.subscriber.wait_for(topic)
                # Whatever the connect's refresh would add has come by now.
                self.daemon.raise_event("tnsorlan:Device/Tamper", Source="after-" + token, Reason="r")
                self.subscriber.wait_for("once%d/onvif-ej/tnsorlan:Device/Tamper/&after-%s" % (before, token))
                self.subscriber.settle()
                self.assertEqual(len(self.subscriber.on(topic)), 1, self.subscriber.on(topic))
                self.service().DeleteEventBroker(Address=address)

    def test_qos_as_configured(self):
        address = ADDRESSES["mqtt"]
        for qos in (0, 1, 2):
            with self.subTest(qos=qos):
                # The same Address again changes the entry.
                self.add(address=address, prefix="qos", qos=qos)
                listed = self.brokers()
                self.assertEqual([b.Address for b in listed], [address])
                self.assertEqual(listed[0].QoS, qos)
                self.wait_status(address, "Connected")
                self.daemon.raise_event("tnsorlan:Device/Tamper", Source="q%d" % qos, Reason="r")
                got = self.subscriber.wait_for("qos/onvif-ej/tnsorlan:Device/Tamper/&q%d" % qos)
                self.assertEqual([m[2] for m in got], [qos])

    def test_a_burst_arrives_whole_and_in_order(self):
        # More than the MQTT library buffers at once, awaiting handshakes
        # (QoS 1 and 2), or written by the library's thread handing over the
        # next ones itself (QoS 0).
        address = ADDRESSES["mqtt"]
        count = 600
        for qos in (0, 1, 2):
            with self.subTest(qos=qos):
                prefix = "burst%d" % qos
                self.add(address=address, prefix=prefix, qos=qos)
                self.wait_status(address, "Connected")
                self.daemon.raise_many([("tnsorlan:Device/Tamper", {"Source": "burst", "Reason": "n%d" % i})
                                        for i in range(count)])
                got = self.subscriber.wait_for(prefix + "/onvif-ej/tnsorlan:Device/Tamper/&burst", count=count,
                                               timeout=3 * WAIT)
                self.assertEqual([payload_of(m)["Data"]["Reason"] for m in got], ["n%d" % i for i in range(count)])
                self.assertEqual(self.daemon.log_count("dropped"), 0)

    def test_publish_filter_selects_topics(self):
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="flt", publish_filter=topic_filter("tns1:VideoSource//."))
        listed = self.brokers(address)
        expression = listed[0].PublishFilter._value_1[0]
        self.assertEqual(expression._value_1.strip(), "tns1:VideoSource//.")
        self.assertEqual(expression.Dialect, CONCRETE_SET)
        self.wait_status(address, "Connected")
        self.daemon.raise_event("tnsorlan:Device/Tamper", Source="flt", Reason="r")
        self.daemon.raise_event("tns1:VideoSource/MotionAlarm", Source="VS_flt", State="true")
        self.subscriber.wait_for("flt/onvif-ej/VideoSource/MotionAlarm/&VS_flt")
        self.subscriber.settle()
        self.assertEqual(self.subscriber.on("flt/onvif-ej/tnsorlan:Device/Tamper/&flt"), [])

    def test_property_retained_then_withdrawn(self):
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="prop", qos=1)
        self.wait_status(address, "Connected")
        topic = "prop/onvif-ej/Device/Trigger/TestInput/&in-7"
        self.daemon.raise_event("tns1:Device/Trigger/TestInput", InputToken="in-7", LogicalState="true")
        self.subscriber.wait_for(topic)

        late = Subscriber("prop/#")
        self.addCleanup(late.close)
        got = late.wait_for(topic)
        self.assertTrue(got[0][3], "a property is published retained")
        payload = payload_of(got[0])
        self.assertEqual(payload["Data"], {"LogicalState": "true"})
        self.assertNotIn("PropertyOperation", payload)

        self.daemon.wsd_event("withdraw", "tns1:Device/Trigger/TestInput")
        cleared = self.subscriber.wait_for(topic, count=2)
        self.assertEqual(cleared[-1][1], b"", "a withdrawn property is a zero-byte publish")
        after = Subscriber("prop/#")
        self.addCleanup(after.close)
        after.settle()
        self.assertEqual(after.on(topic), [], "the retained state is gone")
        declarations = os.path.join(self.daemon.tmp, "test-declarations.conf")
        self.daemon.wsd_event("declare", declarations)

    def test_wrong_password_stays_offline_and_the_service_goes_on(self):
        bad = "mqtt://127.0.0.1:%d" % PORTS["other"]
        good = ADDRESSES["mqtt"]
        self.add(address=bad, prefix="bad", password="wrong-password-41")
        self.add(address=good, prefix="good")
        self.wait_status(good, "Connected")
        self.wait_status(bad, "Offline")
        pull = zeep_pull_point(self.daemon)
        # Several retries pass: the entry never gets connected.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertNotEqual(self.status(bad), "Connected")
            time.sleep(0.2)
        self.daemon.raise_event("tnsorlan:Device/Tamper", Source="still", Reason="r")
        self.subscriber.wait_for("good/onvif-ej/tnsorlan:Device/Tamper/&still")
        self.assertTrue(pull_until(pull, "still"), "a pull point gets the event too")
        self.assertEqual(self.daemon.log_count("wrong-password-41"), 0, "a password was logged")
        self.assertEqual(self.daemon.log_count(DEVICE_PASSWORD), 0, "a password was logged")

    def test_a_broker_that_never_answers_holds_nobody_up(self):
        # Accepts the connection and never reads from it: no CONNACK comes.
        import socket
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        held = []
        accepting = threading.Thread(target=lambda: held.extend(silent.accept() for _ in range(1)), daemon=True)
        accepting.start()
        stuck = "mqtt://127.0.0.1:%d" % silent.getsockname()[1]
        good = ADDRESSES["mqtt"]
        self.add(address=stuck, prefix="stuck")
        self.add(address=good, prefix="fine")
        self.wait_status(good, "Connected")
        accepting.join(WAIT)
        self.assertTrue(held, "the device never connected to the silent broker")
        pull = zeep_pull_point(self.daemon)
        for i in range(20):
            self.daemon.raise_event("tnsorlan:Device/Tamper", Source="held", Reason="n%d" % i)
        got = self.subscriber.wait_for("fine/onvif-ej/tnsorlan:Device/Tamper/&held", count=20)
        self.assertEqual(len(got), 20)
        self.assertTrue(pull_until(pull, "held"), "a pull point gets the events too")
        self.assertEqual(self.status(stuck), "Connecting")
        # Deleting it does not wait on it either.
        started = time.monotonic()
        self.service().DeleteEventBroker(Address=stuck)
        self.assertLess(time.monotonic() - started, WAIT)

    def test_a_broker_that_refuses_holds_no_delete_up(self):
        # Nobody listens on loopback port 1: each attempt is refused at once,
        # and the MQTT library, which connects through the device's guard,
        # is told so at once (a bare close leaves it waiting 10 s for the
        # guard's answer, holding its own lock, and a delete behind it).
        address = "mqtt://127.0.0.1:1"
        before = len(self.daemon.log_text())
        started = time.monotonic()
        self.add(address=address, prefix="refused")
        failed = wait_until(lambda: "event broker %s: " % address in self.daemon.log_text()[before:])
        self.assertTrue(failed, "no failed attempt logged:\n" + self.daemon.log_text()[before:])
        self.assertLess(time.monotonic() - started, 5, "the refusal took the library's proxy wait")
        # The next attempts are under way or a second away: a delete waits for none.
        for pause in (0, 0.02, 0.3, 0.6):
            self.add(address=address, prefix="refused")
            time.sleep(pause)
            started = time.monotonic()
            self.service().DeleteEventBroker(Address=address)
            self.assertLess(time.monotonic() - started, 5, "delete %.1f s after the add" % pause)

    def test_delete_sends_disconnect(self):
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="del")
        self.wait_status(address, "Connected")
        before = len(self.broker.log_text())
        capture = Capture()
        self.service(capture).DeleteEventBroker(Address=address)
        assert_newest_valid(self, capture.received[-1])
        action = etree.fromstring(capture.received[-1]).findtext(".//{%s}Action" % NS["wsa"])
        self.assertEqual(action, TEV + "/EventPortType/DeleteEventBrokerResponse")
        ok = wait_until(lambda: re_search(r"Client wsd-\S+ disconnected\.", self.broker.log_text()[before:]))
        self.assertTrue(ok, "no DISCONNECT in the broker's log:\n" + self.broker.log_text()[before:])
        self.expect_broker_fault(lambda: self.service().GetEventBrokers(Address=address), "InvalidArgVal",
                                 "InvalidAddress")
        self.assertEqual(self.brokers(), [])

    def test_faults(self):
        service = self.service()
        bad_filter = topic_filter("tns1:VideoSource//.", dialect="http://example.com/no-such-dialect")
        cases = [
            ("malformed address", lambda: service.AddEventBroker(EventBroker=broker_config("mqtt://nohost", "p")),
             ["Sender", "InvalidArgVal", "InvalidAddress"]),
            ("scheme not announced",
             lambda: service.AddEventBroker(EventBroker=broker_config("tcp://127.0.0.1:1883", "p")),
             ["Sender", "InvalidArgVal", "InvalidProtocol"]),
            ("filter refused",
             lambda: service.AddEventBroker(EventBroker=broker_config(ADDRESSES["mqtt"], "p",
                                                                      publish_filter=bad_filter)),
             ["Sender", "InvalidArgVal", "InvalidFilter"]),
            ("empty prefix", lambda: service.AddEventBroker(EventBroker=broker_config(ADDRESSES["mqtt"], "")),
             ["Sender", "InvalidArgVal"]),
            ("unknown on get", lambda: service.GetEventBrokers(Address="mqtt://127.0.0.1:1999"),
             ["Sender", "InvalidArgVal", "InvalidAddress"]),
            ("unknown on delete", lambda: service.DeleteEventBroker(Address="mqtt://127.0.0.1:1999"),
             ["Sender", "InvalidArgVal", "InvalidAddress"]),
        ]
        for name, call, subcodes in cases:
            with self.subTest(case=name):
                fault = self.expect_broker_fault(call, *subcodes[1:])
                self.assertIn(subcodes[0], str(fault.code))
        self.assertEqual(self.brokers(), [], "a refused Add left an entry")

    def test_fault_subcodes_nest_and_validate(self):
        body = ("<tev:AddEventBroker><tev:EventBroker><tev:Address>gopher://127.0.0.1:70</tev:Address>"
                "<tev:TopicPrefix>p</tev:TopicPrefix></tev:EventBroker></tev:AddEventBroker>")
        status, reply = raw_broker_call(self.daemon, body)
        self.assertEqual(status, 400)
        doc = etree.fromstring(reply)
        self.assertEqual(raw_subcodes(doc), ["InvalidArgVal", "InvalidProtocol"])
        assert_newest_valid(self, reply)


def re_search(pattern, text):
    import re
    return re.search(pattern, text) is not None


def zeep_pull_point(daemon):
    from wsd_harness import Onvif
    onvif = Onvif(daemon)
    return onvif, onvif.create_pull_point(termination="PT60S").SubscriptionReference


def pull_until(pull, source, timeout=WAIT):
    from wsd_harness import items_of, messages_of
    onvif, reference = pull
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for m in messages_of(onvif.pull(reference, timeout="PT1S")):
            if items_of(m, "Source").get("Source") == source:
                return True
    return False


class BrokerRestart(BrokerCase):

    def test_reconnects_and_republishes_retained_states(self):
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="rs", qos=1)
        self.wait_status(address, "Connected")
        self.daemon.raise_event("tns1:Device/Trigger/TestInput", InputToken="in-rs", LogicalState="true")
        topic = "rs/onvif-ej/Device/Trigger/TestInput/&in-rs"
        self.subscriber.wait_for(topic)

        self.broker.stop()
        self.wait_status(address, "Connecting")
        # Raised while the broker is away: it waits in the entry's queue.
        self.daemon.raise_event("tns1:Device/Trigger/TestInput", InputToken="in-rs", LogicalState="false")
        self.daemon.raise_event("tnsorlan:Device/Tamper", Source="while-away", Reason="r")
        self.assertEqual(self.status(address), "Connecting")

        self.broker.start()   # no persistence: the broker forgot every retained message
        self.wait_status(address, "Connected", timeout=3 * WAIT)
        fresh = Subscriber("rs/#")
        self.addCleanup(fresh.close)
        got = fresh.wait_for(topic)
        self.assertTrue(got[-1][3])
        self.assertEqual(payload_of(got[-1])["Data"], {"LogicalState": "false"})
        self.assertGreaterEqual(self.daemon.log_count("connection lost"), 1)


class OfflineQueue(BrokerCase):
    settings = {"QueueLimit": "2"}

    def test_the_oldest_are_dropped_with_one_counted_warning(self):
        address = ADDRESSES["mqtt"]
        self.add(address=address, prefix="oq")
        self.wait_status(address, "Connected")
        self.broker.stop()
        self.wait_status(address, "Connecting")
        for i in range(5):
            self.daemon.raise_event("tnsorlan:Device/Tamper", Source="oq", Reason="n%d" % i)
        self.broker.start()
        self.wait_status(address, "Connected", timeout=3 * WAIT)
        self.assertTrue(wait_until(lambda: self.daemon.log_count("3 event(s) dropped") == 1),
                        self.daemon.log_text()[-2000:])
        self.assertEqual(self.daemon.log_count("dropped"), 1)


class Limit(BrokerCase):
    settings = {"MaxEventBrokers": "2"}

    def test_the_limit_refuses_a_new_address_only(self):
        self.add(address=ADDRESSES["mqtt"], prefix="l1")
        self.add(address=ADDRESSES["ws"], prefix="l2")
        capture = Capture()
        service = self.service(capture)
        fault = self.expect_broker_fault(
            lambda: service.AddEventBroker(EventBroker=broker_config(ADDRESSES["wss"], "l3")),
            "Action", "TooManyEventBrokers")
        self.assertIn("Receiver", str(fault.code))
        assert_newest_valid(self, capture.received[-1])
        # Changing an entry that is there is no new one.
        self.add(address=ADDRESSES["ws"], prefix="l2-changed")
        self.assertEqual(sorted(b.TopicPrefix for b in self.brokers()), ["l1", "l2-changed"])
        self.assertEqual(self.service().GetServiceCapabilities().MaxEventBrokers, 2)


class DaemonRestart(BrokerCase):

    def test_entries_come_back_and_publish(self):
        self.add(address=ADDRESSES["mqtt"], prefix="keep", qos=2,
                 publish_filter=topic_filter("tnsorlan:Device//.", {"tnsorlan": "http://www.orlan.example/2009/event/topics"}))
        self.add(address=ADDRESSES["wss"], prefix="keep-wss", user=None, password=None)
        self.wait_status(ADDRESSES["mqtt"], "Connected")
        self.assertEqual(os.stat(self.state_file).st_mode & 0o777, 0o600)
        with open(self.state_file) as f:
            self.assertIn(DEVICE_PASSWORD, f.read())

        before = len(self.broker.log_text())
        type(self).daemon.stop()
        self.assertTrue(wait_until(lambda: re_search(r"Client wsd-\S+ disconnected\.",
                                                     self.broker.log_text()[before:])),
                        "the stop sent no DISCONNECT")
        type(self).daemon.cleanup()
        type(self).daemon = self.new_daemon()

        listed = {b.Address: b for b in self.brokers()}
        self.assertEqual(sorted(listed), sorted([ADDRESSES["mqtt"], ADDRESSES["wss"]]))
        kept = listed[ADDRESSES["mqtt"]]
        self.assertEqual((kept.TopicPrefix, kept.UserName, kept.QoS), ("keep", DEVICE_USER, 2))
        self.assertEqual(kept.PublishFilter._value_1[0]._value_1.strip(), "tnsorlan:Device//.")
        self.assertIsNone(listed[ADDRESSES["wss"]].UserName)
        self.assertIsNone(listed[ADDRESSES["wss"]].CertificateID)
        self.assertIsNone(listed[ADDRESSES["wss"]].PublishFilter)
        self.wait_status(ADDRESSES["mqtt"], "Connected")
        self.daemon.raise_event("tnsorlan:Device/Tamper", Source="again", Reason="r")
        got = self.subscriber.wait_for("keep/onvif-ej/tnsorlan:Device/Tamper/&again")
        self.assertEqual(got[0][2], 2)

    def test_entries_live_in_the_state_folder_unless_a_file_is_set(self):
        folder = tempfile.mkdtemp(prefix="wsd-broker-folder-")
        self.addCleanup(shutil.rmtree, folder, True)
        daemon = Daemon(settings={"Daemon": {"StateDirectory": folder},
                                  "EventBroker": {"Enabled": "true", "StateFile": ""}})
        daemon.start()
        try:
            broker_service(daemon).AddEventBroker(EventBroker=broker_config(ADDRESSES["mqtt"], "folder"))
            path = os.path.join(folder, "event-brokers.conf")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                self.assertIn("TopicPrefix=folder", f.read())
        finally:
            daemon.stop()
            daemon.cleanup()

    def test_a_damaged_state_file_stops_the_start(self):
        other = tempfile.mkdtemp(prefix="wsd-broker-damaged-")
        self.addCleanup(shutil.rmtree, other, True)
        path = os.path.join(other, "event-brokers.conf")
        text = "[Broker1]\nAddress=mqtt://127.0.0.1\nTopicPrefix=x\n"
        with open(path, "w") as f:
            f.write(text)
        daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": path}})
        self.addCleanup(daemon.cleanup)
        with self.assertRaises(RuntimeError) as raised:
            daemon.start()
        self.assertIn(path, str(raised.exception))
        with open(path) as f:
            self.assertEqual(f.read(), text, "the damaged file was changed")


class Tls(BrokerCase):
    """The broker's certificate is checked by default: against CAFile, or the
    system's CA certificates; VerifyCertificates=false turns it off, with a
    warning."""

    def test_certificate_checks(self):
        cases = [
            ("test CA", {"CAFile": self.broker.ca}, "Connected", 0),
            ("system CAs", {"CAFile": ""}, "not", 0),
            ("check off", {"CAFile": "", "VerifyCertificates": "false"}, "Connected", 1),
        ]
        for name, settings, expected, warnings in cases:
            with self.subTest(case=name):
                group = {"Enabled": "true", "RetryMaxSeconds": "1", "ConnectTimeout": "3",
                         "StateFile": os.path.join(self.state_dir, "tls-%s.conf" % name.replace(" ", "-"))}
                group.update(settings)
                daemon = Daemon(settings={"EventBroker": group})
                daemon.start()
                try:
                    service = broker_service(daemon)
                    for address in (ADDRESSES["mqtts"], ADDRESSES["wss"]):
                        service.AddEventBroker(EventBroker=broker_config(address, "tls"))
                    def statuses():
                        return {b.Address: b.Status for b in service.GetEventBrokers()}
                    if expected == "Connected":
                        ok = wait_until(lambda: set(statuses().values()) == {"Connected"}, timeout=3 * WAIT)
                        self.assertTrue(ok, statuses())
                    else:
                        time.sleep(3)
                        self.assertNotIn("Connected", statuses().values())
                    self.assertEqual(daemon.log_count("VerifyCertificates is off"), warnings)
                finally:
                    daemon.stop()
                    daemon.cleanup()


class Access(BrokerCase):
    users = {"admin": ("Administrator", "admin-pw-1"), "op": ("Operator", "op-pw-2"), "viewer": ("User", "user-pw-3")}

    def test_add_and_delete_need_an_administrator(self):
        def service(user):
            level, password = self.users[user]
            return broker_service(self.daemon, wsse=digest_token(user, password))
        config = broker_config(ADDRESSES["mqtt"], "acl")
        for user in ("op", "viewer"):
            with self.subTest(user=user):
                self.expect_broker_fault(lambda: service(user).AddEventBroker(EventBroker=config), "NotAuthorized")
        service("admin").AddEventBroker(EventBroker=config)
        self.assertEqual([b.TopicPrefix for b in service("viewer").GetEventBrokers()], ["acl"])
        self.expect_broker_fault(lambda: service("viewer").DeleteEventBroker(Address=ADDRESSES["mqtt"]),
                                 "NotAuthorized")
        self.expect_broker_fault(lambda: broker_service(self.daemon).GetEventBrokers(), "NotAuthorized")
        service("admin").DeleteEventBroker(Address=ADDRESSES["mqtt"])

    def setUp(self):
        # No subscriber needed, and the class's own calls carry credentials.
        pass

    def brokers(self, address=None):
        return []


if __name__ == "__main__":
    unittest.main(verbosity=2)
