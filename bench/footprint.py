#!/usr/bin/python3
"""The daemon's footprint, for one or more builds side by side: the size of
each product stripped, the shared libraries the running daemon maps (its own
libraries left out), its resident memory at idle, and what one pull point and
one queued message add to it.

    bench/footprint.py NAME=BUILD_DIR [NAME=BUILD_DIR ...]

The first build is the reference: every other column also shows its ratio to
it.  bench/footprint.sh makes the builds (Release) and runs this.  Each daemon
runs on a free loopback port with the repository's declarations, the
simulator and the vital signs off, so that nothing but the measured load moves
its memory."""

import os
import subprocess
import sys
import tempfile
import time

import proc_figures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

PULL_POINTS = 200
QUEUED_POINTS = 20
QUEUED_EACH = 500
OWN = ("libwsd.so", "libeventfw.so", "libtev_service.so")
PRODUCTS = [("wsd", "platform/daemon/wsd"), ("wsd-event", "tools/wsd-event"),
            ("libwsd.so", "platform/host/libwsd.so"), ("libeventfw.so", "platform/framework/libeventfw.so"),
            ("libtev_service.so", "libtev_service.so")]


def stripped_size(path):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["strip", "-o", out.name, path], check=True)
        return os.path.getsize(out.name)


def rss(pid):
    return proc_figures.rss_kib(pid) * 1024


def mapped_libraries(pid):
    """{path: bytes mapped} of every shared library the process maps, ours left out."""
    sizes = {}
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 6 or ".so" not in fields[5]:
                continue
            path = fields[5]
            if os.path.basename(path) in OWN:
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            sizes[path] = sizes.get(path, 0) + end - start
    return sizes


def settle(pid, seconds=0.5):
    """Waits until the resident size stops moving (bounded)."""
    last, end = rss(pid), time.monotonic() + 10
    while time.monotonic() < end:
        time.sleep(seconds)
        now = rss(pid)
        if now == last:
            return now
        last = now
    return last


def measure(build):
    os.environ.update({"WSD_BUILD_DIR": build, "WSD_BIN": os.path.join(build, "platform/daemon/wsd"),
                       "WSD_EVENT_BIN": os.path.join(build, "tools/wsd-event"),
                       "WSD_PLUGIN": os.path.join(build, "libtev_service.so")})
    import importlib
    import wsd_harness
    h = importlib.reload(wsd_harness)
    figures = {name: stripped_size(os.path.join(build, path)) for name, path in PRODUCTS}
    daemon = h.Daemon(limits={"EventMessagesQueueLimit": QUEUED_EACH * 2, "EventSubscriptionsLimit": 1000},
                      settings={"Events": {"AccountSubscriptionsShare": "100"}})
    daemon.start()
    try:
        pid = daemon.proc.pid
        libraries = mapped_libraries(pid)
        figures["libraries"] = sum(libraries.values())
        figures["library count"] = len(libraries)
        figures["idle"] = settle(pid)
        onvif = h.Onvif(daemon)
        service = onvif.events()
        before = settle(pid)
        for _ in range(PULL_POINTS):
            service.CreatePullPointSubscription(InitialTerminationTime="PT3600S")
        figures["per pull point"] = (settle(pid) - before) / PULL_POINTS
        refs = [service.CreatePullPointSubscription(InitialTerminationTime="PT3600S",
                                                    Filter=h.topic_filter("tnsorlan:Device/Tamper",
                                                                          {"tnsorlan": h.VENDOR_EVENT_NS + "/topics"}))
                for _ in range(QUEUED_POINTS)]
        before = settle(pid)
        lines = "".join("raise tnsorlan:Device/Tamper Source=VideoSource_1 Reason=r%d\n" % i
                        for i in range(QUEUED_EACH))
        daemon.wsd_event("-", stdin=lines)
        h.wait_until(lambda: all("queue=%d " % QUEUED_EACH in line or "queue=" not in line
                                 for line in daemon.wsd_event("subscriptions").splitlines()
                                 if "filter='topic(tnsorlan" in line), timeout=30)
        figures["per queued message"] = (settle(pid) - before) / (QUEUED_POINTS * QUEUED_EACH)
        del refs
    finally:
        daemon.stop()
        daemon.cleanup()
    return figures, libraries


def main():
    builds = [a.split("=", 1) for a in sys.argv[1:]]
    if not builds or any(len(b) != 2 for b in builds):
        print(__doc__)
        return 2
    results = [(name, measure(os.path.abspath(path))) for name, path in builds]
    rows = [name for name, _ in PRODUCTS] + ["libraries", "library count", "idle", "per pull point",
                                               "per queued message"]

    def show(row, value):
        if row == "library count":
            return "%d" % value
        if row.startswith("per "):
            return "%.0f B" % value
        return "%.2f MiB" % (value / 1048576.0)

    reference = results[0][1][0]
    head = ["figure"] + [name for name, _ in results]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        cells = [row]
        for i, (name, (figures, _)) in enumerate(results):
            cell = show(row, figures[row])
            if i > 0 and reference[row]:
                cell += " (%.2f)" % (figures[row] / reference[row])
            cells.append(cell)
        print("| " + " | ".join(cells) + " |")
    print()
    for name, (_, libraries) in results:
        largest = sorted(libraries.items(), key=lambda kv: -kv[1])[:6]
        print("%s: largest libraries mapped: %s" % (name, ", ".join(
            "%s %.1f MiB" % (os.path.basename(p), s / 1048576.0) for p, s in largest)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
