#!/usr/bin/env python3
"""WS-Discovery: two independent clients (the npm onvif package's
Discovery.probe and node-onvif) find the daemon; the endpoint reference
survives a restart; Resolve, types and scopes; malformed, oversized and
flooding datagrams are dropped and counted while HTTP keeps answering;
NonDiscoverable stays silent.  Senders off the link (real, or forged with a
raw socket) get no answer, counted in /metrics, and one flooding sender
leaves the others theirs.

The daemon binds UDP 3702 on every interface, so the whole script runs in
a network namespace of its own (unshare -n) whose loopback does multicast.

IPv6 on loopback needs a route of its own: the kernel turns an ordinary
route through lo (`ip -6 route add ff02::/16 dev lo`) into a reject route,
and a datagram to FF02::C then ends as "no route" after sendto has
returned.  A local route for the group delivers it to every socket joined
on lo, as a link would."""

import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

if os.environ.get("WSD_DISCOVERY_NETNS") != "1":
    setup = ("ip link set lo up && ip link set lo multicast on && "
             "ip route add 239.0.0.0/8 dev lo && "
             "ip -6 route add local ff02::c dev lo table local && exec \"$0\" \"$@\"")
    env = dict(os.environ, WSD_DISCOVERY_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "sh", "-c", setup, sys.executable] + sys.argv, env)

import wsd_harness as h  # noqa: E402
import test_metrics as metrics  # noqa: E402

GROUP = ("239.255.255.250", 3702)
GROUP6 = ("ff02::c", 3702, 0, socket.if_nametoindex("lo"))
NS_D = "http://schemas.xmlsoap.org/ws/2005/04/discovery"


def probe_text(types="dn:NetworkVideoTransmitter", scopes=None, message_id=None):
    scopes_el = "<d:Scopes>%s</d:Scopes>" % scopes if scopes is not None else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
            ' xmlns:d="%s" xmlns:dn="http://www.onvif.org/ver10/network/wsdl"'
            ' xmlns:x="urn:example:other">'
            '<s:Header><a:MessageID>%s</a:MessageID>'
            '<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
            '<a:Action>%s/Probe</a:Action></s:Header>'
            '<s:Body><d:Probe><d:Types>%s</d:Types>%s</d:Probe></s:Body></s:Envelope>'
            % (NS_D, message_id or "urn:uuid:" + str(uuid.uuid4()), NS_D, types, scopes_el)).encode()


def resolve_text(address):
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="%s">'
            '<s:Header><a:MessageID>urn:uuid:%s</a:MessageID><a:Action>%s/Resolve</a:Action></s:Header>'
            '<s:Body><d:Resolve><a:EndpointReference><a:Address>%s</a:Address></a:EndpointReference>'
            '</d:Resolve></s:Body></s:Envelope>' % (NS_D, uuid.uuid4(), NS_D, address)).encode()


def ask(payload, wait=1.5, to=GROUP):
    """Sends @payload to the group (or @to) and returns the answers within @wait seconds."""
    if len(to) == 4:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, to[3])
        s.bind(("::1", 0))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
    s.sendto(payload, to)
    s.settimeout(0.2)
    answers = []
    end = time.monotonic() + wait
    while time.monotonic() < end:
        try:
            answers.append(s.recvfrom(65536)[0].decode())
        except socket.timeout:
            pass
    s.close()
    return answers


def free_port():
    """A port free on 127.0.0.1 and ::1 alike (the namespace is this script's alone)."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::1", 0))
        return s.getsockname()[1]


def group_member(family):
    """A socket on the discovery port joined to the group on loopback."""
    member = socket.socket(family, socket.SOCK_DGRAM)
    member.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        member.bind(("::", 3702))
        member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                          socket.inet_pton(socket.AF_INET6, GROUP6[0]) + struct.pack("@I", GROUP6[3]))
    else:
        member.bind(("0.0.0.0", 3702))
        member.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(GROUP[0]) + socket.inet_aton("127.0.0.1"))
    member.settimeout(h.WAIT)
    return member


def next_message(member, action):
    while True:
        text = member.recvfrom(65536)[0].decode()
        if "%s/%s<" % (NS_D, action) in text:
            return text


class DiscoveryDaemon:
    def __init__(self, mode="Discoverable", state=None, listen=None):
        self.state = state
        self.daemon = h.Daemon(listen=listen, settings={
            "Daemon": {"StateDirectory": state},
            "Device": {"Scopes": "onvif://www.onvif.org/type/video_encoder;onvif://www.onvif.org/name/observe"},
            "Discovery": {"Enabled": "true", "Mode": mode, "MaxAnswersPerSecond": "50"},
        })

    def __enter__(self):
        self.daemon.start()
        h.wait_until(lambda: self.daemon.log_count("discovery: ") > 0)
        return self.daemon

    def __exit__(self, *args):
        self.daemon.stop()
        self.daemon.cleanup()


def counters(daemon):
    return dict(w.split("=", 1) for w in daemon.wsd_event("discovery").split())


# Sends one Probe from SOURCE (bound; or forged with a raw socket when
# FORGE) to DEST (an address, or the group through the interface of LINK)
# and prints how many answers SOURCE received within a second.
PROBER = r"""
import socket, struct, sys, time
source, dest, forge, payload = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4].encode()
link = sys.argv[5]
if forge:
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    udp = struct.pack("!HHHH", 40000, 3702, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     socket.inet_aton(source), socket.inet_aton(dest))
    raw.sendto(ip + udp, (dest, 0))
    print(0)
    sys.exit(0)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(link))
s.sendto(payload, (dest, 3702))
s.settimeout(0.2)
n, end = 0, time.monotonic() + 1.0
while time.monotonic() < end:
    try:
        s.recvfrom(65536)
        n += 1
    except socket.timeout:
        pass
print(n)
"""


class OffLink:
    """A second namespace behind a veth: wv0 10.77.0.1/24 here, wv1
    10.77.0.2/24 there, which also owns 10.88.0.2 (routed here through it,
    so an answer to it would arrive: off the link, yet reachable)."""

    def __enter__(self):
        self.peer = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        pid = str(self.peer.pid)
        h.wait_until(lambda: os.readlink("/proc/%s/ns/net" % pid) != os.readlink("/proc/self/ns/net"))
        there = "nsenter -t %s -n " % pid
        subprocess.run(
            "ip link add wv0 type veth peer name wv1 netns {pid} && ip addr add 10.77.0.1/24 dev wv0 && "
            "ip link set wv0 up && {there} ip link set lo up && {there} ip addr add 10.77.0.2/24 dev wv1 && "
            "{there} ip link set wv1 up && {there} ip addr add 10.88.0.2/32 dev lo && "
            "{there} ip route add default via 10.77.0.1 && {there} ip route add 239.0.0.0/8 dev wv1 src 10.77.0.2 && "
            "ip route add 10.88.0.0/24 via 10.77.0.2".format(pid=pid, there=there),
            shell=True, check=True)
        self.pid = pid
        return self

    def probe(self, source, dest, forge=False, payload=None):
        r = subprocess.run(["nsenter", "-t", self.pid, "-n", sys.executable, "-c", PROBER, source, dest,
                            "1" if forge else "0", (payload or probe_text()).decode(), "10.77.0.2"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return int(r.stdout.strip())

    def __exit__(self, *args):
        self.peer.kill()
        self.peer.wait()
        subprocess.run(["ip", "link", "del", "wv0"], capture_output=True)


class Discovery(h.unittest.TestCase):

    def setUp(self):
        self.state = os.path.join(h.tempfile.mkdtemp(prefix="wsd-discovery-"), "state")

    def tearDown(self):
        h.shutil.rmtree(os.path.dirname(self.state), ignore_errors=True)

    def test_two_clients_find_the_device(self):
        with DiscoveryDaemon(state=self.state) as daemon:
            r = subprocess.run(["node", os.path.join(h.SOURCE_DIR, "tests", "e2e", "discovery_clients.js")],
                               cwd=os.path.join(h.SOURCE_DIR, "tests", "e2e"), capture_output=True, text=True,
                               timeout=60)
            found = json.loads(r.stdout.strip().splitlines()[-1])
            xaddr = "http://127.0.0.1:%d/onvif/device_service" % daemon.port
            self.assertIn(xaddr, found["onvif"], r.stdout + r.stderr)
            self.assertIn(xaddr, found["node_onvif"], r.stdout + r.stderr)
            # The address they found serves the device service.
            self.assertIsNotNone(h.Onvif(daemon).device().GetSystemDateAndTime())

    def test_endpoint_reference_is_kept_across_restarts(self):
        with DiscoveryDaemon(state=self.state) as daemon:
            first = counters(daemon)["endpoint"]
        self.assertTrue(first.startswith("urn:uuid:"))
        path = os.path.join(self.state, "discovery-endpoint")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with DiscoveryDaemon(state=self.state) as daemon:
            self.assertEqual(counters(daemon)["endpoint"], first)
            answers = ask(resolve_text(first))
            self.assertEqual(len(answers), 1, answers)
            self.assertIn("ResolveMatches", answers[0])
            self.assertIn("<a:Address>%s</a:Address>" % first, answers[0])
            self.assertIn("http://127.0.0.1:%d/onvif/device_service" % daemon.port, answers[0])
            self.assertEqual(ask(resolve_text("urn:uuid:" + str(uuid.uuid4()))), [])

    def test_hello_at_start_and_bye_at_stop(self):
        member = group_member(socket.AF_INET)
        self.addCleanup(member.close)
        with DiscoveryDaemon(state=self.state) as daemon:
            hello = next_message(member, "Hello")
            endpoint = counters(daemon)["endpoint"]
            self.assertIn("<a:Address>%s</a:Address>" % endpoint, hello)
            self.assertIn("http://127.0.0.1:%d/onvif/device_service" % daemon.port, hello)
            self.assertIn("urn:schemas-xmlsoap-org:ws:2005:04:discovery", hello)
        bye = next_message(member, "Bye")
        self.assertIn("<a:Address>%s</a:Address>" % endpoint, bye)

    def test_ipv6_hello_probe_resolve_and_bye(self):
        """Over FF02::C on loopback: a group member sees Hello and Bye, and
        Probe and Resolve sent to the group are answered with the device
        service's IPv6 address, which serves it."""
        member = group_member(socket.AF_INET6)
        self.addCleanup(member.close)
        port = free_port()
        listen = ["127.0.0.1:%d" % port, "[::1]:%d" % port]
        with DiscoveryDaemon(state=self.state, listen=listen) as daemon:
            xaddr = "http://[::1]:%d/onvif/device_service" % daemon.port
            endpoint = counters(daemon)["endpoint"]
            hello = next_message(member, "Hello")
            self.assertIn("<a:Address>%s</a:Address>" % endpoint, hello)
            self.assertIn(xaddr, hello)
            before = counters(daemon)
            message_id = "urn:uuid:" + str(uuid.uuid4())
            answers = ask(probe_text(message_id=message_id), to=GROUP6)
            self.assertEqual(len(answers), 1, answers)
            self.assertIn("ProbeMatches", answers[0])
            self.assertIn("<a:RelatesTo>%s</a:RelatesTo>" % message_id, answers[0])
            self.assertIn("<d:XAddrs>%s</d:XAddrs>" % xaddr, answers[0])
            self.assertEqual(int(counters(daemon)["probes_answered"]) - int(before["probes_answered"]), 1)
            self.assertEqual(ask(probe_text("x:Printer"), to=GROUP6), [])
            resolved = ask(resolve_text(endpoint), to=GROUP6)
            self.assertEqual(len(resolved), 1, resolved)
            self.assertIn("ResolveMatches", resolved[0])
            self.assertIn(xaddr, resolved[0])
            # The address handed out serves the device service.
            body = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
                    '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
                    '</s:Body></s:Envelope>').encode()
            request = urllib.request.Request(xaddr, data=body,
                                             headers={"Content-Type": "application/soap+xml"})
            with urllib.request.urlopen(request, timeout=h.WAIT) as reply:
                self.assertIn(b"GetSystemDateAndTimeResponse", reply.read())
        bye = next_message(member, "Bye")
        self.assertIn("<a:Address>%s</a:Address>" % endpoint, bye)

    def test_ipv6_hello_on_each_link_names_that_links_address(self):
        """With a second link (a tap nobody reads: nothing leaves the
        namespace, members on the host get the looped copy), the Hello sent
        on each link carries the address of that link."""
        r = subprocess.run("ip tuntap add wsdt0 mode tap && ip link set wsdt0 up && "
                           "ip -6 addr add fd00::1/64 dev wsdt0 nodad && "
                           "ip -6 route add multicast ff00::/8 dev wsdt0 table local",
                           shell=True, capture_output=True, text=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "wsdt0"], capture_output=True)
        if r.returncode != 0:
            self.skipTest("no tap device here: " + r.stderr.strip())
        tap = socket.if_nametoindex("wsdt0")
        member = group_member(socket.AF_INET6)
        self.addCleanup(member.close)
        member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                          socket.inet_pton(socket.AF_INET6, GROUP6[0]) + struct.pack("@I", tap))
        member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
        with DiscoveryDaemon(state=self.state) as daemon:
            expected = {GROUP6[3]: "http://[::1]:%d/" % daemon.port, tap: "http://[fd00::1]:%d/" % daemon.port}
            seen = {}
            while set(seen) != set(expected):
                data, ancillary, _, _ = member.recvmsg(65536, 256)
                text = data.decode()
                if "%s/Hello<" % NS_D not in text:
                    continue
                for level, kind, value in ancillary:
                    if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
                        seen[struct.unpack("@16sI", value)[1]] = text
            for index, xaddr in expected.items():
                with self.subTest(index=index):
                    self.assertIn("<d:XAddrs>%s" % xaddr, seen[index])

    def test_a_damaged_endpoint_file_stops_the_start_naming_it(self):
        os.makedirs(self.state)
        path = os.path.join(self.state, "discovery-endpoint")
        with open(path, "w") as f:
            f.write("not an endpoint\n")
        daemon = DiscoveryDaemon(state=self.state).daemon
        try:
            daemon.start()
        except RuntimeError:
            pass
        h.wait_until(lambda: daemon.proc is None or daemon.proc.poll() is not None)
        self.assertTrue(daemon.proc is None or daemon.proc.poll() not in (None, 0))
        daemon.stop()
        self.assertIn(path, daemon.log_text())
        self.assertIn("damaged", daemon.log_text())
        with open(path) as f:
            self.assertEqual(f.read(), "not an endpoint\n")
        daemon.cleanup()

    def test_probes_by_type_and_scope(self):
        with DiscoveryDaemon(state=self.state) as daemon:
            cases = [
                ("dn:NetworkVideoTransmitter", None, "", 1),
                ("", None, "any type", 1),
                ("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/observe", "our name", 1),
                ("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/type", "a leading part", 1),
                ("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/obs", "not a whole segment", 0),
                ("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/other", "another name", 0),
                ("x:Printer", None, "another type", 0),
            ]
            for types, scopes, name, expected in cases:
                with self.subTest(name or types):
                    message_id = "urn:uuid:" + str(uuid.uuid4())
                    answers = ask(probe_text(types, scopes, message_id))
                    self.assertEqual(len(answers), expected, answers)
                    for a in answers:
                        self.assertIn("<a:RelatesTo>%s</a:RelatesTo>" % message_id, a)
                        self.assertIn("dn:NetworkVideoTransmitter tds:Device", a)
                        self.assertIn("onvif://www.onvif.org/name/observe", a)

    def test_bad_datagrams_are_dropped_and_counted(self):
        with DiscoveryDaemon(state=self.state) as daemon:
            before = counters(daemon)
            to = ("127.0.0.1", 3702)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for payload in (b"\x00\x01garbage", b"<s:Envelope>", b"<a><b></a>", probe_text()[:-20]):
                s.sendto(payload, to)
            s.sendto(b"<" + b"x" * 30000 + b"/>", to)
            s.close()
            h.wait_until(lambda: int(counters(daemon)["malformed"]) - int(before["malformed"]) >= 4)
            after = counters(daemon)
            self.assertEqual(int(after["malformed"]) - int(before["malformed"]), 4)
            self.assertEqual(int(after["oversized"]) - int(before["oversized"]), 1)
            # Still answering.
            self.assertEqual(len(ask(probe_text())), 1)

    def test_a_probe_flood_leaves_http_served(self):
        with DiscoveryDaemon(state=self.state) as daemon:
            stop = threading.Event()
            sent = [0]

            def flood():
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                payload = probe_text()
                while not stop.is_set():
                    s.sendto(payload, ("127.0.0.1", 3702))
                    sent[0] += 1
                s.close()
            t = threading.Thread(target=flood)
            t.start()
            try:
                device = h.Onvif(daemon).device()
                for _ in range(20):
                    self.assertIsNotNone(device.GetSystemDateAndTime())
                h.wait_until(lambda: int(counters(daemon)["over_rate"]) > 0)
            finally:
                stop.set()
                t.join()
            c = counters(daemon)
            self.assertGreater(int(c["over_rate"]), 0)
            h.log("flood: %d probes sent, %s answered, %s over the rate" % (sent[0], c["probes_answered"],
                                                                         c["over_rate"]))

    def test_only_senders_on_the_link_are_answered(self):
        """No answer, so no reflection, toward a source off the receiving
        interface's networks, real or forged, unicast or to the group."""
        with OffLink() as link, DiscoveryDaemon(state=self.state) as daemon:
            cases = [
                ("on the link, unicast", "10.77.0.2", "10.77.0.1", False, 1),
                ("on the link, to the group", "10.77.0.2", GROUP[0], False, 1),
                ("off the link, unicast", "10.88.0.2", "10.77.0.1", False, 0),
                ("off the link, to the group", "10.88.0.2", GROUP[0], False, 0),
                ("forged off-link source", "198.51.100.7", "10.77.0.1", True, 0),
                ("forged off-link source, to the group", "198.51.100.7", GROUP[0], True, 0),
                ("forged on-link source", "10.77.0.2", "10.77.0.1", True, 1),
            ]
            for name, source, dest, forge, answered in cases:
                with self.subTest(name):
                    before = counters(daemon)
                    got = link.probe(source, dest, forge)
                    key = "probes_answered" if answered else "off_link"
                    self.assertTrue(h.wait_until(lambda: int(counters(daemon)[key]) > int(before[key])),
                                    counters(daemon))
                    if not forge:
                        self.assertEqual(got, answered)
                    after = counters(daemon)
                    self.assertEqual(int(after["probes_answered"]) - int(before["probes_answered"]), answered)
            # A Resolve from off the link gets nothing either.
            endpoint = counters(daemon)["endpoint"]
            self.assertEqual(link.probe("10.88.0.2", "10.77.0.1", payload=resolve_text(endpoint)), 0)
            self.assertEqual(link.probe("10.77.0.2", "10.77.0.1", payload=resolve_text(endpoint)), 1)
            # /metrics tells what the responder counted: every off-link
            # message above, dropped.
            off_link = int(counters(daemon)["off_link"])
            self.assertGreaterEqual(off_link, 5)
            families = metrics.scrape(daemon)
            self.assertEqual(families["wsd_discovery_off_link"].type, "counter")
            self.assertEqual(metrics.value(families, "wsd_discovery_off_link"), off_link)

    def test_a_flooding_sender_leaves_the_others_their_answers(self):
        with DiscoveryDaemon(state=self.state) as daemon:
            stop = threading.Event()

            def flood():
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.200", 0))
                payload = probe_text()
                # About 4000 a second: eighty times what the device answers in
                # all, yet within what a sanitized responder reads, so that the
                # others' Probes are judged by the budget and not lost in a
                # full receive queue.
                while not stop.is_set():
                    for _ in range(20):
                        s.sendto(payload, GROUP)
                    stop.wait(0.005)
                s.close()
            t = threading.Thread(target=flood)
            t.start()
            try:
                self.assertTrue(h.wait_until(lambda: int(counters(daemon)["over_rate"]) > 100))
                # Ten other clients, each Probing through the group meanwhile, as
                # clients do, up to three times a second apart.  Were the flood
                # to take the whole budget, each try would find it spent.
                answered = 0
                for i in range(10):
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as m:
                        m.bind(("127.0.0.%d" % (10 + i), 0))
                        m.settimeout(1.0)
                        wanted = "urn:uuid:legit-%d" % i
                        for _ in range(3):
                            m.sendto(probe_text(message_id=wanted), GROUP)
                            try:
                                if wanted in m.recvfrom(65536)[0].decode():
                                    answered += 1
                                    break
                            except socket.timeout:
                                pass
            finally:
                stop.set()
                t.join()
            self.assertEqual(answered, 10, counters(daemon))

    def test_non_discoverable_answers_no_probe(self):
        with DiscoveryDaemon(mode="NonDiscoverable", state=self.state) as daemon:
            self.assertEqual(ask(probe_text()), [])
            endpoint = counters(daemon)["endpoint"]
            # Whoever knows the device may still resolve it.
            self.assertEqual(len(ask(resolve_text(endpoint))), 1)


if __name__ == "__main__":
    h.run_tests()
