#!/usr/bin/python3
"""The Debian package: CPack's DEB generator builds it from the install
rules; its control data names the package, its library dependencies (from
dpkg-shlibdeps), its configuration files and the scripts that make the
daemon's user; unpacked (dpkg-deb -x, never installed on this machine) the
tree runs: the configuration checks clean and the daemon starts and serves
from there."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

E = os.environ
BUILD_DIR = E["WSD_BUILD_DIR"]
sys.path.insert(0, os.path.join(E["WSD_SOURCE_DIR"], "tests", "e2e"))
import wsd_harness as h  # noqa: E402


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=200, **kwargs)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="wsd-deb-")
        r = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.tmp])
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = glob.glob(os.path.join(cls.tmp, "*.deb"))
        if len(debs) != 1:
            raise AssertionError("cpack made %s:\n%s" % (debs, r.stdout))
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        r = run(["dpkg-deb", "-x", cls.deb, cls.root])
        if r.returncode != 0:
            raise AssertionError(r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        r = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_control_data(self):
        self.assertEqual(self.field("Package"), "wsd")
        self.assertEqual(self.field("Version"), E["WSD_VERSION"])
        depends = self.field("Depends")
        for library in ("libglib2.0", "libgsoap", "libssl"):
            self.assertIn(library, depends)
        # libsystemd only when the daemon is built with its notification.
        parts = os.environ.get("WSD_PARTS", "broker discovery systemd").split()
        self.assertEqual("libsystemd0" in depends, "systemd" in parts, depends)
        control = os.path.join(self.tmp, "control")
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, control]).returncode, 0)
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = f.read().split()
        self.assertEqual(sorted(conffiles),
                         sorted("%s/%s" % (E["WSD_INSTALL_CONFDIR"], n)
                                for n in ("wsd.conf", "declarations.conf", "limits.conf")))
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        with open(os.path.join(control, "postinst")) as f:
            self.assertIn("systemd-sysusers", f.read())

    def test_contents_are_the_installed_tree(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        paths = {re.sub(r"^\./", "/", line.split()[-1]) for line in listing.splitlines()}
        for path in (E["WSD_INSTALL_SBINDIR"] + "/wsd", E["WSD_INSTALL_BINDIR"] + "/wsd-event",
                     E["WSD_INSTALL_PLUGINDIR"] + "/libtev_service.so",
                     E["WSD_INSTALL_CONFDIR"] + "/wsd.conf", E["WSD_INSTALL_UNITDIR"] + "/wsd.service",
                     E["WSD_INSTALL_LIBDIR"] + "/pkgconfig/eventfw.pc"):
            self.assertIn(path, paths)
        # Nothing of the build or of the tests travels with it.
        self.assertFalse([p for p in paths if "test" in os.path.basename(p) or BUILD_DIR in p], paths)

    def test_unpacked_tree_runs(self):
        wsd = self.root + E["WSD_INSTALL_SBINDIR"] + "/wsd"
        conf_dir = self.root + E["WSD_INSTALL_CONFDIR"]
        r = run([wsd, "--check-config", conf_dir + "/wsd.conf"])
        self.assertEqual(r.returncode, 0, r.stderr)
        # The unit names the installed daemon and its configuration.
        with open(self.root + E["WSD_INSTALL_UNITDIR"] + "/wsd.service") as f:
            unit = f.read()
        self.assertIn("ExecStart=%s/wsd --config %s/wsd.conf" % (E["WSD_INSTALL_SBINDIR"], E["WSD_INSTALL_CONFDIR"]),
                      unit)
        if shutil.which("systemd-analyze"):
            unit_path = self.root + E["WSD_INSTALL_UNITDIR"] + "/wsd.service"
            r = run(["systemd-analyze", "verify", "--man=no", unit_path])
            # The package is unpacked, not installed: its daemon is not at
            # its installed path on this machine.
            absent = "Command %s/wsd is not executable" % E["WSD_INSTALL_SBINDIR"]
            problems = [line for line in r.stderr.splitlines() if line.strip() and absent not in line]
            self.assertEqual(problems, [])
            # The sandboxing options are in force.
            r = run(["systemd-analyze", "security", "--offline=yes", unit_path])
            m = re.search(r"Overall exposure level for wsd.service: ([0-9.]+)", r.stdout + r.stderr)
            self.assertIsNotNone(m, r.stdout + r.stderr)
            self.assertLess(float(m.group(1)), 5.0, r.stdout)

        daemon = h.Daemon()
        self.addCleanup(daemon.cleanup)
        with open(conf_dir + "/wsd.conf") as f:
            text = f.read()
        text = re.sub(r"(?m)^ControlSocket=.*$", "ControlSocket=" + daemon.socket_path, text)
        text = re.sub(r"(?m)^AllowAnonymous=.*$", "AllowAnonymous=true", text)
        text = re.sub(r"(?m)^StateDirectory=.*$", "StateDirectory=" + os.path.join(daemon.tmp, "state"), text)
        # Multicast stays off the machine's network.
        self.assertIn("[Discovery]\n", text)
        text = re.sub(r"(\[Discovery\][^\[]*?)^Enabled=true$", r"\1Enabled=false", text, flags=re.M | re.S)
        self.assertIn("Enabled=false", text)
        daemon.config_path = os.path.join(conf_dir, "test-%d.conf" % os.getpid())
        with open(daemon.config_path, "w") as f:
            f.write(text)
        h.WSD = wsd
        daemon.start()
        self.addCleanup(daemon.stop)
        cap = h.Capture()
        h.Onvif(daemon).events(cap).GetEventProperties()
        h.assert_valid(self, cap.received[-1])
        self.assertEqual(daemon.stop(), 0, daemon.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
