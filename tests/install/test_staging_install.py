#!/usr/bin/python3
"""The installed tree, as a device integrator gets it from `cmake --install`.

The build is installed into a staging root (DESTDIR) and everything runs
from there: the files sit where a Debian system expects them, the binaries
find their libraries through the staged tree and never through the build
tree, the installed configuration checks clean, the staged daemon (loading
its plug-in from the installed plug-in folder) serves a zeep client that
opens a pull point and pulls an event raised with the staged wsd-event, it
tells a notify socket of its readiness, reloads and stop as systemd expects,
and a producer compiled against the installed headers and pkg-config file
raises events through the installed libeventfw."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

E = os.environ
BUILD_DIR = E["WSD_BUILD_DIR"]
STAGE = tempfile.mkdtemp(prefix="wsd-stage-")


def staged(path):
    return STAGE + path


# The harness runs the staged programs.
os.environ["WSD_BIN"] = staged(E["WSD_INSTALL_SBINDIR"] + "/wsd")
os.environ["WSD_EVENT_BIN"] = staged(E["WSD_INSTALL_BINDIR"] + "/wsd-event")
os.environ["WSD_PLUGIN"] = staged(E["WSD_INSTALL_PLUGINDIR"] + "/libtev_service.so")
sys.path.insert(0, os.path.join(E["WSD_SOURCE_DIR"], "tests", "e2e"))
import wsd_harness as h  # noqa: E402

WSD = os.environ["WSD_BIN"]
WSD_EVENT = os.environ["WSD_EVENT_BIN"]
CONF_DIR = staged(E["WSD_INSTALL_CONFDIR"])


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def installed_config(daemon, **changes):
    """The installed wsd.conf with @changes ("Group/Key": value), written
    beside it so that its relative paths still name the installed files."""
    with open(os.path.join(CONF_DIR, "wsd.conf")) as f:
        lines = f.read().splitlines()
    group = None
    out = []
    for line in lines:
        m = re.match(r"\[(.*)\]$", line)
        if m:
            group = m.group(1)
        else:
            m = re.match(r"([A-Za-z]+)=", line)
            if m and "%s/%s" % (group, m.group(1)) in changes:
                line = "%s=%s" % (m.group(1), changes.pop("%s/%s" % (group, m.group(1))))
        out.append(line)
    assert not changes, "not in the installed configuration: %s" % changes
    path = os.path.join(CONF_DIR, "test-%d.conf" % os.getpid())
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    daemon.config_path = path
    return path


class StagingInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        r = run(["cmake", "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=STAGE))
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        cls.install_log = r.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(STAGE, ignore_errors=True)

    def test_layout(self):
        libdir, mandir = E["WSD_INSTALL_LIBDIR"], E["WSD_INSTALL_MANDIR"]
        expected = [
            E["WSD_INSTALL_SBINDIR"] + "/wsd",
            E["WSD_INSTALL_BINDIR"] + "/wsd-event",
            libdir + "/libwsd.so",
            libdir + "/libeventfw.so",
            E["WSD_INSTALL_PLUGINDIR"] + "/libtev_service.so",
            E["WSD_INSTALL_CONFDIR"] + "/wsd.conf",
            E["WSD_INSTALL_CONFDIR"] + "/declarations.conf",
            E["WSD_INSTALL_CONFDIR"] + "/limits.conf",
            E["WSD_INSTALL_UNITDIR"] + "/wsd.service",
            E["WSD_INSTALL_SYSUSERSDIR"] + "/wsd.conf",
            libdir + "/pkgconfig/eventfw.pc",
            E["WSD_INSTALL_INCLUDEDIR"] + "/eventfw/eventfw.h",
            mandir + "/man8/wsd.8",
            mandir + "/man1/wsd-event.1",
            mandir + "/man5/wsd.conf.5",
        ]
        for path in expected:
            self.assertTrue(os.path.isfile(staged(path)), "not installed: " + path)
        for program in (WSD, WSD_EVENT):
            self.assertTrue(os.access(program, os.X_OK), program)
        if E["WSD_INSTALL_PREFIX"] == "/usr":
            # The Debian layout: configuration under /etc, the socket under /run.
            self.assertEqual(E["WSD_INSTALL_CONFDIR"], "/etc/wsd")
            with open(os.path.join(CONF_DIR, "wsd.conf")) as f:
                self.assertIn("ControlSocket=/run/wsd/events.sock", f.read())

    def test_binaries_find_their_libraries_in_the_installed_tree(self):
        libdir = staged(E["WSD_INSTALL_LIBDIR"])
        for binary in (WSD, WSD_EVENT, os.environ["WSD_PLUGIN"], libdir + "/libeventfw.so"):
            dynamic = run(["readelf", "-d", binary]).stdout
            self.assertNotIn(BUILD_DIR, dynamic, "%s points into the build tree" % binary)
            for line in run(["ldd", binary]).stdout.splitlines():
                m = re.match(r"\s*(libwsd\.so|libeventfw\.so) => (\S+)", line)
                if m:
                    self.assertTrue(os.path.realpath(m.group(2)).startswith(os.path.realpath(STAGE)),
                                    "%s takes %s from %s" % (binary, m.group(1), m.group(2)))
                self.assertNotIn("not found", line, binary)

    def test_installed_configuration_checks_clean(self):
        r = run([WSD, "--check-config", os.path.join(CONF_DIR, "wsd.conf")])
        self.assertEqual(r.returncode, 0, r.stderr)
        for program, name in ((WSD, "wsd"), (WSD_EVENT, "wsd-event")):
            r = run([program, "--version"])
            self.assertEqual((r.returncode, r.stdout), (0, "%s %s\n" % (name, E["WSD_VERSION"])))

    def test_man_pages_render(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        for page in ("man8/wsd.8", "man1/wsd-event.1", "man5/wsd.conf.5"):
            r = run(["man", "--warnings", "-l", "-P", "cat", staged(E["WSD_INSTALL_MANDIR"] + "/" + page)],
                    env=dict(os.environ, MANWIDTH="80"))
            self.assertEqual(r.returncode, 0, page + ": " + r.stderr)
            self.assertEqual(r.stderr.strip(), "", page)
            self.assertIn("SEE ALSO", r.stdout, page)

    def test_wsd_event_page_has_an_entry_for_every_command_of_its_help(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        r = run([WSD_EVENT, "--help"])
        self.assertEqual(r.returncode, 0, r.stderr)
        block = r.stdout.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
        commands = {m.group(1) for m in re.finditer(r"^  (\S+)", block, re.M)}
        self.assertIn("raise", commands)
        page = run(["man", "-l", "-P", "cat", staged(E["WSD_INSTALL_MANDIR"] + "/man1/wsd-event.1")],
                   env=dict(os.environ, MANWIDTH="80")).stdout
        section = page.split("\nCOMMANDS\n", 1)[1].split("\nOPTIONS\n", 1)[0]
        # Each entry's tag starts its line at the indent of seven.
        entries = {m.group(1) for m in re.finditer(r"^ {7}(\S+)", section, re.M)}
        self.assertEqual(commands - entries, set(), "commands of --help without an entry in wsd-event(1)")

    def test_staged_daemon_serves_a_real_client(self):
        daemon = h.Daemon()
        self.addCleanup(daemon.cleanup)
        installed_config(daemon, **{
            "Events/ControlSocket": daemon.socket_path,
            "Daemon/AllowAnonymous": "true",
            "Daemon/StateDirectory": os.path.join(daemon.tmp, "state"),
            # Multicast stays off the machine's network.
            "Discovery/Enabled": "false",
        })
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify_path = os.path.join(daemon.tmp, "notify")
        notify.bind(notify_path)
        notify.settimeout(h.WAIT)
        os.environ["NOTIFY_SOCKET"] = notify_path
        try:
            daemon.start()
        finally:
            del os.environ["NOTIFY_SOCKET"]
        self.addCleanup(daemon.stop)

        # Built without systemd's notification (WSD_WITH_SYSTEMD=OFF) the
        # daemon tells the socket nothing.
        notifies = "systemd" in os.environ.get("WSD_PARTS", "broker discovery systemd").split()
        if notifies:
            self.assertIn("READY=1", notify.recv(4096).decode())
        plugin = os.path.realpath(os.environ["WSD_PLUGIN"])
        self.assertEqual(daemon.log_count("loaded plug-in " + plugin), 1, daemon.log_text())

        onvif = h.Onvif(daemon)
        cap = h.Capture()
        services = {s.Namespace: s for s in onvif.device(cap).GetServices(IncludeCapability=False)}
        h.assert_valid(self, cap.received[-1])
        self.assertEqual(services[h.NS["tev"]].XAddr, daemon.event_url)
        reference = onvif.create_pull_point(capture=cap).SubscriptionReference
        h.assert_valid(self, cap.received[-1])
        r = run([WSD_EVENT, "--config", daemon.config_path, "raise", "tns1:VideoSource/MotionAlarm",
                 "Source=VideoSource_1", "State=true"])
        self.assertEqual(r.returncode, 0, r.stderr)
        messages = h.messages_of(onvif.pull(reference, timeout="PT10S", capture=cap))
        h.assert_valid(self, cap.received[-1])
        self.assertIn("tns1:VideoSource/MotionAlarm", [h.topic_of(m) for m in messages])

        # Reload and stop, as systemd sees them.
        daemon.proc.send_signal(h.signal.SIGHUP)
        if notifies:
            self.assertIn("RELOADING=1", notify.recv(4096).decode())
            self.assertIn("READY=1", notify.recv(4096).decode())
        self.assertTrue(h.wait_until(lambda: daemon.log_count("reloaded ") == 1), daemon.log_text())
        self.assertEqual(daemon.stop(), 0, daemon.log_text())
        if notifies:
            self.assertIn("STOPPING=1", notify.recv(4096).decode())
        else:
            notify.setblocking(False)
            self.assertRaises(BlockingIOError, notify.recv, 4096)
        self.assertFalse(os.path.exists(daemon.socket_path))

    def test_producer_builds_against_the_installed_headers(self):
        source = os.path.join(STAGE, "producer.c")
        with open(source, "w") as f:
            f.write(PRODUCER)
        # The installed eventfw.pc, moved with the staged tree (its prefix
        # made the staging root's).
        with open(staged(E["WSD_INSTALL_LIBDIR"] + "/pkgconfig/eventfw.pc")) as f:
            pc = f.read()
        self.assertIn("prefix=%s\n" % E["WSD_INSTALL_PREFIX"], pc)
        pc_dir = os.path.join(STAGE, "pc")
        os.makedirs(pc_dir, exist_ok=True)
        with open(os.path.join(pc_dir, "eventfw.pc"), "w") as f:
            f.write(pc.replace("prefix=%s\n" % E["WSD_INSTALL_PREFIX"], "prefix=%s\n" % staged(E["WSD_INSTALL_PREFIX"]), 1))
        flags = run(["pkg-config", "--cflags", "--libs", "eventfw"], env=dict(os.environ, PKG_CONFIG_PATH=pc_dir))
        self.assertEqual(flags.returncode, 0, flags.stderr)
        self.assertIn(STAGE, flags.stdout)
        sanitize = ["-fsanitize=address,undefined"] if E.get("WSD_SANITIZE") == "address" else []
        program = os.path.join(STAGE, "producer")
        r = run(["cc", "-std=c11", "-Wall", "-Werror"] + sanitize + [source, "-o", program] + flags.stdout.split())
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([program], env=dict(os.environ, LD_LIBRARY_PATH=staged(E["WSD_INSTALL_LIBDIR"])))
        self.assertEqual((r.returncode, r.stdout), (0, "raised tns1:Device/Trigger/Relay\n"), r.stderr)


# An in-process producer: declares a topic and raises an event on it.
PRODUCER = r"""
#include <stdio.h>
#include <eventfw.h>

static int
fail(const char *what, GError *error)
{
    fprintf(stderr, "%s: %s\n", what, error ? error->message : "failed");
    return 1;
}

int main(void)
{
    event_framework_init();
    GError *error = NULL;
    event *declaration = event_new("tns1:Device/Trigger/Relay");
    event_set_is_property(declaration, TRUE);
    if (!event_declaration_add_item(declaration, "Source", "RelayToken tt:ReferenceToken", &error) ||
        !event_declaration_add_item(declaration, "Data", "LogicalState tt:RelayLogicalState", &error))
        return fail("item", error);
    if (!event_framework_declare(declaration, &error))
        return fail("declare", error);
    const char *names[] = {"RelayToken", "LogicalState"};
    const char *values[] = {"Relay_1", "active"};
    if (!event_framework_raise("tns1:Device/Trigger/Relay", names, values, 2, &error))
        return fail("raise", error);
    /* A raise that does not fit the declaration is refused. */
    if (event_framework_raise("tns1:Device/Trigger/Relay", names, values, 1, NULL))
        return fail("incomplete raise accepted", NULL);
    event_framework_flush();
    printf("raised %s\n", "tns1:Device/Trigger/Relay");
    event_framework_shutdown();
    return 0;
}
"""

if __name__ == "__main__":
    unittest.main(verbosity=2)
