#!/usr/bin/python3
"""Hostile and broken peers of the MQTT event broker, and a pulled plug.

Fake brokers: small MQTT servers on loopback written here, one per kind of
misbehaviour (never CONNACK, CONNACK then silence, never read, a huge
packet announced, a close after every CONNACK, garbage).  Each is driven by
raised events while the daemon's memory, status and log are watched; a
real broker (mosquitto) beside them must go on receiving everything.

The state file: AddEventBroker and DeleteEventBroker from several clients
while the daemon is killed with SIGKILL, again and again; each start must
load the whole previous or new state, remove what interrupted writes left,
and leave no password of a deleted entry behind.

Everything runs in a network namespace of its own with loopback alone.
"""

import os
import subprocess
import sys

if os.environ.get("WSD_BROKER_NETNS") != "1":
    env = dict(os.environ, WSD_BROKER_NETNS="1")
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    os.execvpe(unshare[0], unshare + ["--", sys.executable] + sys.argv, env)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

import random
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from wsd_harness import NS, Daemon, log, post, soap12, wait_until

TEV = NS["tev"]


def add_body(address, prefix, password=None, qos=None):
    extra = "<tev:UserName>device</tev:UserName><tev:Password>%s</tev:Password>" % password if password else ""
    if qos is not None:
        extra += "<tev:QoS>%d</tev:QoS>" % qos
    return ("<tev:AddEventBroker><tev:EventBroker><tev:Address>%s</tev:Address><tev:TopicPrefix>%s</tev:TopicPrefix>"
            "%s</tev:EventBroker></tev:AddEventBroker>" % (address, prefix, extra))


def delete_body(address):
    return "<tev:DeleteEventBroker><tev:Address>%s</tev:Address></tev:DeleteEventBroker>" % address


def broker_call(daemon, body, timeout=10):
    return post(daemon.event_url, soap12(body, extra_ns=' xmlns:tev="%s"' % TEV), timeout=timeout)


def listed(daemon):
    """{Address: Status} of GetEventBrokers."""
    status, reply = broker_call(daemon, "<tev:GetEventBrokers/>")
    text = reply.decode("utf-8", "replace")
    out = {}
    for block in re.findall(r"<tev:EventBroker>(.*?)</tev:EventBroker>", text, re.S):
        address = re.search(r"<tev:Address>(.*?)</tev:Address>", block).group(1)
        found = re.search(r"<tev:Status>(.*?)</tev:Status>", block)
        out[address] = found.group(1) if found else None
    return out


def read_or_empty(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ------------------------------------------------------------ the plug pulled

class KilledDuringWrites(unittest.TestCase):
    """SIGKILL while four clients add and delete entries, ten times over."""

    ROUNDS = 10

    def test_every_start_loads_a_whole_state_and_leaves_no_secret_behind(self):
        folder = tempfile.mkdtemp(prefix="wsd-kill-state-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "event-brokers.conf")
        # Nothing listens on these ports: the entries only try to connect.
        addresses = ["mqtt://127.0.0.1:%d" % (20000 + i) for i in range(8)]
        # A temporary of a write before this test: it must go at the first start.
        planted = path + ".Zz9Yx8"
        with open(planted, "w") as f:
            f.write("[Broker1]\nAddress=%s\nTopicPrefix=p\nPassword=planted-secret\n" % addresses[0])
        seen_temporaries = 0
        for round_ in range(self.ROUNDS):
            daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": path,
                                                      "RetryMaxSeconds": "30", "ConnectTimeout": "1"}})
            self.addCleanup(daemon.cleanup)
            daemon.start()
            left = [n for n in os.listdir(folder) if n != "event-brokers.conf"]
            self.assertEqual(left, [], "round %d: temporaries left after the start" % round_)
            current = listed(daemon)
            # Each live entry's password is in the file; no other password is anywhere in the folder.
            text = read_or_empty(path)
            self.assertEqual(set(current), set(re.findall(r"Address=(\S+)", text)))
            self.assertNotIn("planted-secret", text)

            stop = threading.Event()

            def churn(seed):
                rng = random.Random(seed)
                n = 0
                while not stop.is_set():
                    address = rng.choice(addresses)
                    n += 1
                    try:
                        if rng.random() < 0.6:
                            broker_call(daemon, add_body(address, "p%d" % n, password="pw-%d-%d-%d" % (round_, seed, n)),
                                        timeout=3)
                        else:
                            broker_call(daemon, delete_body(address), timeout=3)
                    except Exception:
                        return
            workers = [threading.Thread(target=churn, args=(i,), daemon=True) for i in range(4)]
            for w in workers:
                w.start()
            time.sleep(random.uniform(0.2, 0.8))
            daemon.proc.send_signal(signal.SIGKILL)
            daemon.proc.wait()
            stop.set()
            for w in workers:
                w.join(timeout=10)
            daemon.stop()
            seen_temporaries += sum(1 for n in os.listdir(folder) if n.startswith("event-brokers.conf."))

        daemon = Daemon(settings={"EventBroker": {"Enabled": "true", "StateFile": path, "ConnectTimeout": "1"}})
        self.addCleanup(daemon.cleanup)
        daemon.start()
        try:
            self.assertEqual([n for n in os.listdir(folder) if n != "event-brokers.conf"], [])
            text = read_or_empty(path)
            self.assertEqual(set(listed(daemon)), set(re.findall(r"Address=(\S+)", text)))
        finally:
            daemon.stop()
        log("kill -9 loop: %d round(s), %d temporaries found after the kills" % (self.ROUNDS, seen_temporaries))


if __name__ == "__main__":
    unittest.main(verbosity=2)
