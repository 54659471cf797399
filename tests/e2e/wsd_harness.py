"""Harness of the end-to-end tests: one real `wsd` on a free loopback port.

Each test script imports this module.  `Daemon` writes a temporary
configuration (users file, control socket, limits file, the repository's demo
declarations, simulator off), starts the daemon on 127.0.0.1:0, reads the real
port from its log and stops it with SIGTERM at the end.  `Onvif` makes
python3-zeep clients from the official WSDLs, loaded offline; `Capture`
keeps every envelope sent and received so that replies can be checked against
the official schemas with xmllint (`Schemas`).  `Consumer` is a small threaded
HTTP server that records the Notify requests a push subscription sends.

Everything here runs on the test's main thread except the log reader of the
daemon and the consumer's server threads, which only append to lists under
a lock.
"""

import atexit
import configparser
import ctypes
import datetime
import http.server
import os
import re
import shutil
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import requests
from lxml import etree
import zeep
from zeep.plugins import Plugin
from zeep.transports import Transport
from zeep.wsa import WsAddressingPlugin
from zeep.wsse.username import UsernameToken

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("WSD_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
BUILD_DIR = os.environ.get("WSD_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SHARED_DIR = os.environ.get("WSD_SHARED_DIR", os.path.normpath(os.path.join(SOURCE_DIR, "..", "shared")))
WSDL_DIR = os.path.join(SHARED_DIR, "wsdl")
WSD = os.environ.get("WSD_BIN", os.path.join(BUILD_DIR, "platform", "daemon", "wsd"))
WSD_EVENT = os.environ.get("WSD_EVENT_BIN", os.path.join(BUILD_DIR, "tools", "wsd-event"))
PLUGIN = os.environ.get("WSD_PLUGIN", os.path.join(BUILD_DIR, "libtev_service.so"))

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wstop": "http://docs.oasis-open.org/wsn/t-1",
    "tt": "http://www.onvif.org/ver10/schema",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "tns1": "http://www.onvif.org/ver10/topics",
    "ter": "http://www.onvif.org/ver10/error",
    "wsrfbf": "http://docs.oasis-open.org/wsrf/bf-2",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
}
VENDOR_EVENT_NS = os.environ.get("TEV_VENDOR_EVENT_NS", "http://www.orlan.example/2009/event")
ACTION_NOTIFY = "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify"

EVENT_BINDING = "{http://www.onvif.org/ver10/events/wsdl}EventBinding"
PULL_BINDING = "{http://www.onvif.org/ver10/events/wsdl}PullPointSubscriptionBinding"
MANAGER_BINDING = "{http://www.onvif.org/ver10/events/wsdl}SubscriptionManagerBinding"
PRODUCER_BINDING = "{http://www.onvif.org/ver10/events/wsdl}NotificationProducerBinding"
DEVICE_BINDING = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"

# Every wait of the suite is bounded by this (seconds).
WAIT = 10.0


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def wait_until(predicate, timeout=WAIT, step=0.05):
    """Polls @predicate until it is true or @timeout passes; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the daemon

def _die_with_parent():
    # A test killed by CTest's time-out must not leave its daemon running.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Daemon:
    """One `wsd` with a configuration of its own in a temporary folder."""

    def __init__(self, users=None, limits=None, settings=None, allow_anonymous=True, tls=False,
                 client_ca=False, listen=None, tls_key="rsa:2048"):
        self.tmp = tempfile.mkdtemp(prefix="wsd-e2e-")
        # listen: the http listeners, the first one the port the tests use.
        self.listen = list(listen or ["127.0.0.1:0"])
        # tls: an https listener next to the http one, with a certificate
        # of a CA made here (ca_file); client_ca: clients must show a
        # certificate of that CA (client_cert); tls_key: the server key's
        # type, "rsa:BITS" or "ec:CURVE".
        self.tls = tls
        self.https_port = None
        self.ca_file = self.client_cert = None
        settings = dict(settings or {})
        if tls:
            daemon = dict(settings.get("Daemon", {}))
            daemon.update(self._make_certificates(client_ca, tls_key))
            settings["Daemon"] = daemon
        self.socket_path = os.path.join(self.tmp, "control.sock")
        self.users_path = os.path.join(self.tmp, "users")
        self.limits_path = os.path.join(self.tmp, "limits.conf")
        self.config_path = os.path.join(self.tmp, "wsd.conf")
        self.log_path = os.path.join(self.tmp, "wsd.log")
        self.lines = []
        self.lock = threading.Lock()
        self.proc = None
        self.port = None
        self._write_users(users or {})
        self._write_limits(limits or {})
        self._write_config(settings or {}, allow_anonymous and not users)

    # -- configuration

    def _make_certificates(self, client_ca, server_key):
        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=self.tmp, timeout=60)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=wsd test CA",
                "-keyout", "ca.key", "-out", "ca.pem")
        made = {}
        for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"), ("client", None)):
            key = server_key if name == "server" else "rsa:2048"
            kind, _, size = key.partition(":")
            new_key = ["-newkey", key] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + size]
            openssl("req", *new_key, "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                    name + ".key", "-out", name + ".csr")
            extfile = os.path.join(self.tmp, name + ".ext")
            with open(extfile, "w") as f:
                f.write((ext or "basicConstraints=CA:FALSE") + "\n")
            openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", extfile, "-out", name + ".pem")
            made[name] = (os.path.join(self.tmp, name + ".pem"), os.path.join(self.tmp, name + ".key"))
        os.chmod(os.path.join(self.tmp, "server.key"), 0o600)
        self.ca_file = os.path.join(self.tmp, "ca.pem")
        self.client_cert = made["client"]
        settings = {"TLSCertificateFile": made["server"][0], "TLSKeyFile": made["server"][1]}
        if client_ca:
            settings["TLSClientCAFile"] = self.ca_file
        return settings

    def _write_users(self, users):
        # A key file, one group per user (platform/host/users.cpp).
        with open(self.users_path, "w") as f:
            os.chmod(self.users_path, 0o600)
            for name, (level, password) in users.items():
                f.write("[%s]\nPassword=%s\nLevel=%s\n\n" % (name, password, level))

    def _write_limits(self, limits):
        limits = dict({"EventMessagesQueueLimit": 64, "EventSubscriptionsLimit": 64}, **limits)
        with open(self.limits_path, "w") as f:
            f.write("[Onvif]\n")
            for key, value in limits.items():
                f.write("%s=%s\n" % (key, value))

    def _write_config(self, settings, allow_anonymous):
        demo = os.path.join(SOURCE_DIR, "config", "wsd.conf")
        conf = configparser.ConfigParser(interpolation=None, delimiters=("=",), comment_prefixes=("#",))
        conf.optionxform = str
        if os.path.exists(demo):
            conf.read(demo)
        base = {
            "Daemon": {
                "Listen": "127.0.0.1:0",
                "Plugins": PLUGIN,
                "UsersFile": self.users_path,
                "AllowAnonymous": "true" if allow_anonymous else "false",
                "LimitsFile": self.limits_path,
                "SocketTimeout": "3",
            },
            # A consumer that never answers holds its sender this long.
            "Consumers": {"ConnectTimeout": "2", "SendTimeout": "2", "RecvTimeout": "2"},
            # The demo's broker entries stay in the demo's build folder.
            "EventBroker": {"StateFile": os.path.join(self.tmp, "event-brokers.conf")},
            # The event store is off unless a test turns it on, in its folder.
            "EventStorage": {"Enabled": "false", "Path": os.path.join(self.tmp, "events.db")},
            "Events": {
                "Declarations": os.path.join(SOURCE_DIR, "config", "declarations.conf"),
                "ControlSocket": self.socket_path,
                "Simulator": "false",
            },
            # The device's own vital signs raise only where a test asks.
            "Vitals": {"Enabled": "false"},
        }
        for group, values in list(base.items()) + list(settings.items()):
            if not conf.has_section(group):
                conf.add_section(group)
            for key, value in values.items():
                conf.set(group, key, str(value))
        with open(self.config_path, "w") as f:
            conf.write(f, space_around_delimiters=False)

    # -- life

    def start(self):
        env = dict(os.environ, G_MESSAGES_DEBUG="all")
        self.logfile = open(self.log_path, "wb")
        listen = [a for address in self.listen for a in ("--listen", address)]
        listen += ["--listen", "https://127.0.0.1:0"] if self.tls else []
        self.proc = subprocess.Popen([WSD, "--config", self.config_path] + listen,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     preexec_fn=_die_with_parent)
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        found = wait_until(lambda: self._find_port() or self.proc.poll() is not None, timeout=15)
        if not self.port or (self.tls and not self.https_port):
            self.stop()
            raise RuntimeError("wsd did not report its port; log:\n" + self.log_text())
        wait_until(lambda: os.path.exists(self.socket_path), timeout=5)
        return found

    def _read_log(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.logfile.write(raw)
            self.logfile.flush()
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _find_port(self):
        with self.lock:
            for line in self.lines:
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
                if m:
                    self.port = int(m.group(1))
                m = re.search(r"listening on https://127\.0\.0\.1:(\d+)/", line)
                if m:
                    self.https_port = int(m.group(1))
        return bool(self.port) and (not self.tls or bool(self.https_port))

    def log_text(self):
        with self.lock:
            return "\n".join(self.lines)

    def log_count_re(self, pattern):
        with self.lock:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def log_count(self, text):
        with self.lock:
            return sum(1 for line in self.lines if text in line)

    def thread_names(self):
        """The names of the daemon's threads (a push sender is named "push ID")."""
        names = []
        task = "/proc/%d/task" % self.proc.pid
        for t in os.listdir(task):
            try:
                with open(os.path.join(task, t, "comm")) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names

    def senders_of(self, sid):
        return self.thread_names().count(("push %s" % sid)[:15])

    def stop(self):
        """SIGTERM; returns the exit code, which must come within a few seconds."""
        if not self.proc:
            return None
        code = self.proc.poll()
        if code is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(timeout=8)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                code = "hung"
        self.reader.join(timeout=2)
        self.logfile.close()
        self.proc = None
        return code

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- addresses

    @property
    def base(self):
        """The https listener when there is one, else the http one."""
        if self.tls:
            return "https://127.0.0.1:%d" % self.https_port
        return "http://127.0.0.1:%d" % self.port

    @property
    def device_url(self):
        return self.base + "/onvif/device_service"

    @property
    def event_url(self):
        return self.base + "/onvif/services"

    # -- events

    def wsd_event(self, *args, stdin=None):
        r = subprocess.run([WSD_EVENT, "--socket", self.socket_path] + list(args), input=stdin,
                           capture_output=True, text=True, timeout=WAIT)
        if r.returncode != 0:
            raise RuntimeError("wsd-event %s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r.stdout

    def subscriptions(self):
        """The live view (`wsd-event subscriptions`): id -> that line's words as a dict."""
        return {entry["id"]: entry for entry in map(parse_subscription, self.wsd_event("subscriptions").splitlines())}

    def wait_for_reader(self, sid):
        """Waits until the live view says a reader is attached to subscription
        @sid (a PullMessages waits on it); fails after WAIT."""
        if not wait_until(lambda: self.subscriptions().get(sid, {}).get("reader") == "yes"):
            raise AssertionError("no reader attached to subscription %s within %s s" % (sid, WAIT))

    def raise_event(self, topic, **items):
        args = ["raise", topic] + ["%s=%s" % (k, v) for k, v in items.items()]
        return self.wsd_event(*args)

    def raise_many(self, events):
        """Raises each (topic, {items}) of @events through one wsd-event run reading stdin."""
        text = "".join("raise %s %s\n" % (topic, " ".join("%s=%s" % kv for kv in items.items()))
                       for topic, items in events)
        return self.wsd_event("-", stdin=text)


def parse_subscription(line):
    """One `wsd-event subscriptions` line as a dict of its words."""
    return dict(word.split("=", 1) for word in shlex.split(line))


class DaemonTestCase(unittest.TestCase):
    """A test class sharing one daemon; subclasses set `daemon_args`."""

    daemon_args = {}

    @classmethod
    def setUpClass(cls):
        for path in (WSD, WSD_EVENT, PLUGIN):
            if not os.path.exists(path):
                raise AssertionError("not built: " + path)
        cls.daemon = Daemon(**cls.daemon_args)
        cls.daemon.start()
        cls.onvif = Onvif(cls.daemon)

    def run(self, result=None):
        # A daemon that died during a test fails that test, with its log, and
        # is replaced so that the following tests still say something.
        outcome = super().run(result)
        daemon = type(self).daemon
        if daemon.proc is not None and daemon.proc.poll() is not None:
            code = daemon.proc.poll()
            text = daemon.log_text()
            daemon.stop()
            daemon.cleanup()
            if result is not None:
                try:
                    raise AssertionError("wsd died (exit %s) during %s; log:\n%s"
                                         % (code, self.id(), "\n".join(text.splitlines()[-30:])))
                except AssertionError:
                    result.addFailure(self, sys.exc_info())
            cls = type(self)
            cls.daemon = Daemon(**cls.daemon_args)
            cls.daemon.start()
            cls.onvif = Onvif(cls.daemon)
        return outcome

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        text = cls.daemon.log_text()
        cls.daemon.cleanup()
        if code != 0:
            log(text)
            raise AssertionError("wsd did not stop cleanly on SIGTERM: %r" % (code,))


# ------------------------------------------------------------ SOAP clients

class LocalOnlySession(requests.Session):
    """A requests session that reaches loopback only."""

    def request(self, method, url, *args, **kwargs):
        if not re.match(r"^(https?://(127\.\d+\.\d+\.\d+|localhost|\[::1\])([:/]|$)|file:)", url):
            raise RuntimeError("refusing a non-local URL: " + url)
        return super().request(method, url, *args, **kwargs)


class Capture(Plugin):
    """Keeps every envelope sent and received, in order, as bytes."""

    def __init__(self):
        self.sent = []
        self.received = []

    def egress(self, envelope, http_headers, operation, binding_options):
        self.sent.append(etree.tostring(envelope))
        return envelope, http_headers

    def ingress(self, envelope, http_headers, operation):
        self.received.append(etree.tostring(envelope))
        return envelope, http_headers

    @property
    def last(self):
        return etree.fromstring(self.received[-1])


class ReferenceParameters(Plugin):
    """Echoes the reference parameters of an endpoint reference as header blocks."""

    def __init__(self, elements):
        self.elements = [etree.fromstring(etree.tostring(e)) for e in elements]

    def egress(self, envelope, http_headers, operation, binding_options):
        header = envelope.find("{%s}Header" % NS["s"])
        if header is None:
            header = etree.Element("{%s}Header" % NS["s"])
            envelope.insert(0, header)
        for e in self.elements:
            e = etree.fromstring(etree.tostring(e))
            e.set("{%s}IsReferenceParameter" % NS["wsa"], "true")
            header.append(e)
        return envelope, http_headers


_clients = {}


def wsdl_client(name, plugins=(), wsse=None, verify=None, cert=None):
    session = LocalOnlySession()
    if verify:
        # Not the CA bundle of the environment (REQUESTS_CA_BUNDLE): this CA.
        session.trust_env = False
        session.verify = verify
    if cert:
        session.cert = cert
    transport = Transport(session=session, timeout=30, operation_timeout=30)
    settings = zeep.Settings(strict=False, xml_huge_tree=True)
    return zeep.Client(os.path.join(WSDL_DIR, name), transport=transport, settings=settings,
                       plugins=list(plugins), wsse=wsse)


class Onvif:
    """zeep clients bound to the daemon's addresses."""

    def __init__(self, daemon):
        self.daemon = daemon

    def _client(self, wsdl, capture=None, wsa=False, refs=(), wsse=None):
        # zeep applies its WsAddressingPlugin by itself to every operation whose
        # WSDL names a WS-Addressing Action (all of events.wsdl): adding it
        # again would write each header block twice.
        plugins = []
        if wsa:
            plugins.append(WsAddressingPlugin())
        if refs:
            plugins.append(ReferenceParameters(refs))
        if capture is not None:
            plugins.append(capture)
        d = self.daemon
        return wsdl_client(wsdl, plugins, wsse, verify=d.ca_file,
                           cert=d.client_cert if d.tls else None)

    def device(self, capture=None, wsse=None):
        c = self._client("devicemgmt.wsdl", capture, wsa=False, wsse=wsse)
        return c.create_service(DEVICE_BINDING, self.daemon.device_url)

    def events(self, capture=None, wsse=None, address=None):
        c = self._client("events.wsdl", capture, wsse=wsse)
        return c.create_service(EVENT_BINDING, address or self.daemon.event_url)

    def producer(self, capture=None, wsse=None):
        c = self._client("events.wsdl", capture, wsse=wsse)
        return c.create_service(PRODUCER_BINDING, self.daemon.event_url)

    def _bound(self, binding, reference, capture, with_refs, wsse):
        refs = reference_parameters(reference) if with_refs else ()
        c = self._client("events.wsdl", capture, refs=refs, wsse=wsse)
        return c.create_service(binding, address_of(reference))

    def pull_point(self, reference, capture=None, with_refs=True, wsse=None):
        """PullMessages, SetSynchronizationPoint, Seek on the subscription of @reference."""
        return self._bound(PULL_BINDING, reference, capture, with_refs, wsse)

    def manager(self, reference, capture=None, with_refs=True, wsse=None):
        """Renew and Unsubscribe on the subscription of @reference."""
        return self._bound(MANAGER_BINDING, reference, capture, with_refs, wsse)

    def create_pull_point(self, termination="PT60S", filter=None, capture=None):
        kwargs = {"InitialTerminationTime": termination}
        if filter is not None:
            kwargs["Filter"] = filter
        return self.events(capture).CreatePullPointSubscription(**kwargs)

    def pull(self, reference, timeout="PT0S", limit=100, capture=None, with_refs=True):
        return self.pull_point(reference, capture, with_refs).PullMessages(Timeout=timeout, MessageLimit=limit)


def address_of(reference):
    a = reference.Address
    return a if isinstance(a, str) else a._value_1


def reference_parameters(reference):
    rp = reference.ReferenceParameters
    if rp is None:
        return []
    return [e for e in (rp._value_1 or []) if isinstance(e, etree._Element)]


def subscription_id(reference):
    for e in reference_parameters(reference):
        if etree.QName(e).localname == "SubscriptionId":
            return e.text
    return None


def topic_filter(expression, namespaces=None, dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"):
    nsmap = {"tns1": NS["tns1"], "wsnt": NS["wsnt"]}
    nsmap.update(namespaces or {})
    e = etree.Element("{%s}TopicExpression" % NS["wsnt"], nsmap=nsmap)
    e.set("Dialect", dialect)
    e.text = expression
    return {"_value_1": [e]}


def message_filter(xpath, dialect="http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"):
    e = etree.Element("{%s}MessageContent" % NS["wsnt"], nsmap={"wsnt": NS["wsnt"], "tt": NS["tt"]})
    e.set("Dialect", dialect)
    e.text = xpath
    return {"_value_1": [e]}


def messages_of(response):
    return list(response.NotificationMessage or [])


def topic_of(message):
    t = message.Topic
    text = t._value_1 if hasattr(t, "_value_1") else t
    if isinstance(text, list):
        text = "".join(x if isinstance(x, str) else "" for x in text)
    return (text or "").strip()


def message_element(message):
    """The tt:Message of a NotificationMessage: an lxml element, or the zeep
    object that zeep makes of it since tt:Message is a known element."""
    m = message.Message
    m = m._value_1 if hasattr(m, "_value_1") else m
    if isinstance(m, list):
        m = m[0]
    return m


def items_of(message, kind):
    """{Name: Value} of the Source, Key or Data items of a NotificationMessage."""
    m = message_element(message)
    if isinstance(m, etree._Element):
        return {i.get("Name"): i.get("Value")
                for i in m.findall("{%s}%s/{%s}SimpleItem" % (NS["tt"], kind, NS["tt"]))}
    group = getattr(m, kind, None)
    return {i.Name: i.Value for i in (getattr(group, "SimpleItem", None) or [])}


def operation_of(message):
    m = message_element(message)
    if isinstance(m, etree._Element):
        return m.get("PropertyOperation")
    return m.PropertyOperation


def expect_fault(test, call, subcode=None):
    """Runs @call, which must answer a SOAP fault (with @subcode among its
    subcodes when given); returns the zeep Fault."""
    try:
        call()
    except zeep.exceptions.Fault as fault:
        names = [q.localname if hasattr(q, "localname") else str(q) for q in (fault.subcodes or [])]
        if subcode:
            test.assertIn(subcode, names, "fault '%s' has subcodes %s" % (fault.message, names))
        return fault
    except AttributeError as e:
        # zeep cannot read a SOAP 1.2 Subcode without its Value.
        test.fail("the fault reply is not valid SOAP 1.2 (a Subcode without Value?): %s" % e)
    test.fail("no fault was answered")


def utc(seconds_from_now=0):
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + \
        datetime.timedelta(seconds=seconds_from_now)


# ------------------------------------------------------------ WS-Security

def digest_token(username, password, nonce=None, created=None):
    """A PasswordDigest UsernameToken; fixing @nonce (text) and @created replays them."""
    return UsernameToken(username, password, use_digest=True, nonce=nonce, created=created)


# -------------------------------------------------------- schema checking

class Schemas:
    """The official schemas, compiled together for xmllint."""

    _instance = None

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = Schemas()
        return cls._instance

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="wsd-xsd-")
        atexit.register(shutil.rmtree, self.tmp, True)
        events = self._extract("events.wsdl", "events.xsd")
        device = self._extract("devicemgmt.wsdl", "devicemgmt.xsd")
        imports = [
            ("http://www.onvif.org/ver10/events/wsdl", events),
            ("http://www.onvif.org/ver10/device/wsdl", device),
            (NS["tt"], os.path.join(WSDL_DIR, "onvif.xsd")),
            (NS["wsnt"], os.path.join(WSDL_DIR, "b-2.xsd")),
            (NS["wstop"], os.path.join(WSDL_DIR, "t-1.xsd")),
            (NS["wsrfbf"], os.path.join(WSDL_DIR, "bf-2.xsd")),
            (NS["wsa"], os.path.join(WSDL_DIR, "ws-addr.xsd")),
        ]
        self.path = os.path.join(self.tmp, "all.xsd")
        with open(self.path, "w") as f:
            f.write('<?xml version="1.0"?>\n<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"'
                    ' targetNamespace="urn:wsd-e2e:all">\n')
            for ns, loc in imports:
                f.write('  <xs:import namespace="%s" schemaLocation="file://%s"/>\n' % (ns, loc))
            f.write("</xs:schema>\n")
        self.known = {ns for ns, _ in imports}

    def _extract(self, wsdl, name):
        doc = etree.parse(os.path.join(WSDL_DIR, wsdl))
        schema = doc.find(".//{http://schemas.xmlsoap.org/wsdl/}types/{http://www.w3.org/2001/XMLSchema}schema")
        schema = etree.fromstring(etree.tostring(schema))
        for imp in schema.iter("{http://www.w3.org/2001/XMLSchema}import"):
            loc = imp.get("schemaLocation")
            if loc and not loc.startswith("http"):
                imp.set("schemaLocation", "file://" + os.path.normpath(os.path.join(WSDL_DIR, loc)))
        path = os.path.join(self.tmp, name)
        etree.ElementTree(schema).write(path, xml_declaration=True, encoding="utf-8")
        return path

    def validate(self, elements):
        """Checks each element (lxml) against the schemas; returns the list of problems."""
        files = []
        for i, e in enumerate(elements):
            p = os.path.join(self.tmp, "doc-%d-%d.xml" % (os.getpid(), i))
            with open(p, "wb") as f:
                f.write(etree.tostring(e))
            files.append(p)
        if not files:
            return []
        r = subprocess.run(["xmllint", "--nonet", "--noout", "--schema", self.path] + files,
                           capture_output=True, text=True, timeout=60)
        problems = [line for line in r.stderr.splitlines()
                    if "validates" not in line and line.strip()]
        return problems if r.returncode != 0 else []

    def check_envelope(self, data):
        """Checks a SOAP 1.2 envelope: its frame by hand (the SOAP 1.2 envelope
        schema is not among the official ones here), each header block and body
        element of a known namespace against the schemas, and a fault's detail."""
        doc = etree.fromstring(data) if isinstance(data, (bytes, str)) else data
        problems = []
        if doc.tag != "{%s}Envelope" % NS["s"]:
            return ["not a SOAP 1.2 envelope: " + doc.tag]
        children = [c for c in doc if isinstance(c.tag, str)]
        names = [etree.QName(c).localname for c in children]
        if names not in (["Header", "Body"], ["Body"]):
            problems.append("envelope children: %s" % names)
        check = []
        for c in children:
            for block in c:
                if not isinstance(block.tag, str):
                    continue
                if block.tag == "{%s}Fault" % NS["s"]:
                    # SOAP 1.2: a Code, and each Subcode in it, holds a Value.
                    node = block.find("{%s}Code" % NS["s"])
                    while node is not None:
                        if not (node.findtext("{%s}Value" % NS["s"]) or "").strip():
                            problems.append("fault %s without Value" % etree.QName(node).localname)
                        node = node.find("{%s}Subcode" % NS["s"])
                    for d in block.findall("{%s}Detail/*" % NS["s"]):
                        if etree.QName(d).namespace in self.known:
                            check.append(d)
                elif etree.QName(block).namespace in self.known:
                    check.append(block)
        return problems + self.validate(check)


def assert_valid(test, data):
    problems = Schemas.get().check_envelope(data)
    test.assertEqual(problems, [], "reply not valid against the official schemas:\n%s\n%s"
                     % ("\n".join(problems), data if isinstance(data, (str, bytes)) else etree.tostring(data)))


# ----------------------------------------------------------- raw SOAP

def soap12(body, header="", extra_ns=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:wsa="http://www.w3.org/2005/08/addressing"%s>'
            '<s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' % (extra_ns, header, body))


def post(url, envelope, action=None, timeout=30):
    ctype = "application/soap+xml; charset=utf-8"
    if action:
        ctype += '; action="%s"' % action
    r = LocalOnlySession().post(url, data=envelope.encode("utf-8"), headers={"Content-Type": ctype},
                                timeout=timeout)
    return r.status_code, r.content


def raw_call(reference, body, action):
    """POSTs @body to the Address of @reference, echoing its reference
    parameters; returns (HTTP status, parsed reply envelope)."""
    address = address_of(reference)
    header = "<wsa:Action>%s</wsa:Action><wsa:MessageID>urn:uuid:%s</wsa:MessageID><wsa:To>%s</wsa:To>" % (
        action, uuid.uuid4(), address)
    for e in reference_parameters(reference):
        e = etree.fromstring(etree.tostring(e))
        e.set("{%s}IsReferenceParameter" % NS["wsa"], "true")
        header += etree.tostring(e).decode()
    status, reply = post(address, soap12(body, header))
    return status, etree.fromstring(reply)


def raw_subcodes(doc):
    out = []
    node = doc.find(".//{%s}Fault/{%s}Code/{%s}Subcode" % (NS["s"], NS["s"], NS["s"]))
    while node is not None:
        out.append(node.findtext("{%s}Value" % NS["s"]).strip().split(":")[-1])
        node = node.find("{%s}Subcode" % NS["s"])
    return out


# ------------------------------------------------------------ push consumer

class Consumer:
    """A threaded HTTP server on a free loopback port recording each POST.

    mode "answer": replies 200 with an empty body; "silent": reads the request,
    records it and never answers (holds the connection until stop); "gated":
    a slow consumer, that records each request and answers it once
    release() was called."""

    def __init__(self, mode="answer"):
        self.mode = mode
        self.posts = []
        self.lock = threading.Lock()
        # Connections are stamped in accept order, which is the order the
        # sender opened them: handler threads may finish in any order.
        self.accepted = 0
        self.connection_seq = {}
        self.stopping = threading.Event()
        self.released = threading.Event()
        consumer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                with consumer.lock:
                    seq = consumer.connection_seq.get(id(self.request), 0)
                    consumer.posts.append({"path": self.path, "headers": dict(self.headers.items()),
                                           "body": body, "time": time.monotonic(), "seq": seq})
                    consumer.posts.sort(key=lambda post: (post["seq"], post["time"]))
                if consumer.mode == "silent":
                    consumer.stopping.wait(60)
                    return
                if consumer.mode == "gated":
                    consumer.released.wait(60)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def get_request(self):
                request, address = super().get_request()
                with consumer.lock:
                    consumer.accepted += 1
                    consumer.connection_seq[id(request)] = consumer.accepted
                return request, address

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/consumer" % self.port

    def count(self):
        with self.lock:
            return len(self.posts)

    def wait_for(self, n, timeout=WAIT):
        wait_until(lambda: self.count() >= n, timeout)
        with self.lock:
            return list(self.posts)

    def release(self):
        self.released.set()

    def stop(self):
        self.stopping.set()
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class RefusingEndpoint:
    """A loopback port that is bound but never listens: connections are refused."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d/consumer" % self.port

    def close(self):
        self.sock.close()


def notify_messages(body):
    """The wsnt:NotificationMessage elements of a Notify envelope."""
    doc = etree.fromstring(body)
    return doc.findall("{%s}Body/{%s}Notify/{%s}NotificationMessage" % (NS["s"], NS["wsnt"], NS["wsnt"]))


def notify_topics(posts):
    out = []
    for p in posts:
        for m in notify_messages(p["body"]):
            out.append(m.findtext("{%s}Topic" % NS["wsnt"]).strip())
    return out


def notify_items(message_el, kind):
    return {i.get("Name"): i.get("Value") for i in
            message_el.findall("{%s}Message/{%s}Message/{%s}%s/{%s}SimpleItem"
                               % (NS["wsnt"], NS["tt"], NS["tt"], kind, NS["tt"]))}


def run_tests():
    """unittest's main, exiting non-zero on any failure."""
    unittest.main(verbosity=2, warnings="ignore")
