"""The Debian package made by CPack from this build: lintian finds no error, it
installs with dpkg, /usr/bin/quorvantis-relay then starts in public relay mode and
answers /health, and `dpkg --purge` leaves nothing of it behind, not even the links
of units an operator enabled.

Installing touches the machine, so this runs only as root (as CI does), and only
when no quorvantis-relay package was installed before the test.

The maintainer scripts' handling of running relays is checked apart, against stand-in
systemctl and deb-systemd-* commands in a mount namespace of its own that claims a
running systemd: an upgrade reloads every running relay that can upgrade in place
and stops none."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from relay import Relay, http_request

BUILD_DIR = os.environ.get("QV_BUILD_DIR", "")
PACKAGE = "quorvantis-relay"
# Other worktrees on this machine may run the same test; dpkg allows one at a time.
LOCK_FILE = "/run/lock/quorvantis-relay-package-test.lock"
EXPECTED_FILES = [
    "/usr/bin/quorvantis-relay",
    "/usr/lib/systemd/system/quorvantis-relay.service",
    "/usr/lib/systemd/system/quorvantis-relay@.service",
    "/usr/share/man/man1/quorvantis-relay.1.gz",
    "/etc/quorvantis-relay/relay.env",
    "/usr/share/doc/quorvantis-relay/README.md",
    "/usr/share/doc/quorvantis-relay/operations.md",
    "/usr/share/doc/quorvantis-relay/copyright",
    "/usr/share/doc/quorvantis-relay/changelog.Debian.gz",
    "/usr/share/doc/quorvantis-relay/examples/prometheus/quorvantis-relay.rules.yml",
]
# What `systemctl enable` of the unit and of one instance of the template makes.
ENABLED_LINKS = [
    "/etc/systemd/system/multi-user.target.wants/quorvantis-relay.service",
    "/etc/systemd/system/multi-user.target.wants/quorvantis-relay@north.service",
]


def installed():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return done.returncode == 0 and "installed" in done.stdout.split()


def dpkg(*args):
    """dpkg, retried while another dpkg (an apt run elsewhere) holds its lock."""
    deadline = time.monotonic() + 300
    while True:
        done = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=300,
                              env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(2)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "installing a package needs root")
@unittest.skipUnless(BUILD_DIR and shutil.which("cpack") and shutil.which("dpkg"), "cpack or dpkg missing")
class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.lock = open(LOCK_FILE, "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if installed():
            self.skipTest(f"{PACKAGE} is installed on this machine already; not touching it")
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def build_package(self):
        done = subprocess.run(["cpack", "-G", "DEB", "-B", self.dir], cwd=BUILD_DIR,
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        debs = glob.glob(os.path.join(self.dir, f"{PACKAGE}_*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(self.dir))
        return debs[0]

    def test_lintian_install_run_purge(self):
        deb = self.build_package()

        fields = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout
        for library in ["libssl3", "libnghttp2-14", "libc6"]:
            self.assertIn(library, fields, "dependencies come from the linked libraries")

        if shutil.which("lintian"):
            lint = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True,
                                  timeout=300)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

        owned = []
        try:
            done = dpkg("-i", deb)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertTrue(installed())
            for path in EXPECTED_FILES:
                self.assertTrue(os.path.isfile(path), path)
            self.assertTrue(os.access("/usr/bin/quorvantis-relay", os.X_OK))
            listed = subprocess.run(["dpkg", "-L", PACKAGE], capture_output=True, text=True).stdout
            owned = [p for p in listed.splitlines() if p.startswith("/") and not os.path.isdir(p)]

            with mock.patch.dict(os.environ, {"QV_RELAY_BINARY": "/usr/bin/quorvantis-relay"}):
                relay = Relay(env={"QUORVANTIS_ORIGINS": "https://quorvantis.com"}).start()
                try:
                    res = http_request(relay.port, "GET", "/health")
                finally:
                    status = relay.stop()
            self.assertEqual((res.status, res.body), (200, b"ok\n"))
            self.assertEqual(status, 0)

            # An operator enables both units (no running systemd is needed for the links).
            with open("/etc/quorvantis-relay/north.env", "w") as f:
                f.write("QUORVANTIS_BIND=127.0.0.1:8091\n")
            done = subprocess.run(["systemctl", "enable", "quorvantis-relay.service",
                                   "quorvantis-relay@north.service"], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            for link in ENABLED_LINKS:
                self.assertTrue(os.path.islink(link), link)

            # The manual page renders without a warning.
            if shutil.which("man"):
                page = subprocess.run(["man", "--warnings", "-l", "/usr/share/man/man1/quorvantis-relay.1.gz"],
                                      capture_output=True, text=True, timeout=60,
                                      env={k: v for k, v in {**os.environ, "MANWIDTH": "80"}.items()
                                           if k != "MAN_KEEP_FORMATTING"})
                self.assertEqual(page.returncode, 0, page.stderr)
                self.assertEqual(page.stderr, "")
                # Bold and underline reach a pipe as overstrikes on some set-ups.
                self.assertIn("QUORVANTIS_ORIGINS", re.sub(".\b", "", page.stdout))
        finally:
            if installed():
                done = dpkg("--purge", PACKAGE)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        self.assertFalse(installed())
        left = [p for p in owned + ENABLED_LINKS + ["/etc/quorvantis-relay", "/usr/share/doc/quorvantis-relay"]
                + glob.glob("/var/lib/systemd/deb-systemd-helper-*/**/quorvantis-relay*", recursive=True)
                if os.path.lexists(p)]
        self.assertEqual(left, [], "purge left files behind")


SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = os.path.join(SOURCE, "deploy", "debian")
# Stand-ins that log their arguments; systemctl answers from files of the test.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "systemctl $*" >> "$QV_FAKE_DIR/log"
case "$1" in
    list-units) cat "$QV_FAKE_DIR/active" ;;
    show) cat "$QV_FAKE_DIR/pid-$4" 2>/dev/null || echo 0 ;;
esac
exit 0
"""
FAKE_LOGGER = """#!/bin/sh
echo "$(basename "$0") $*" >> "$QV_FAKE_DIR/log"
exit 0
"""
# A relay that upgrades in place has a SIGHUP handler; one built before does not.
NEW_RELAY = ("import signal, sys, time\n"
             "signal.signal(signal.SIGHUP, lambda *a: None)\n"
             "print('ready', flush=True)\n"
             "time.sleep(120)\n")


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare"),
                     "a mount namespace needs root and unshare")
class MaintainerScriptsAndRunningRelays(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name, text in [("systemctl", FAKE_SYSTEMCTL), ("deb-systemd-invoke", FAKE_LOGGER),
                           ("deb-systemd-helper", FAKE_LOGGER)]:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        new = self.process([sys.executable, "-c", NEW_RELAY])
        self.assertEqual(new.stdout.readline(), b"ready\n")
        old = self.process(["sleep", "120"])
        self.running = {"quorvantis-relay.service": new.pid, "quorvantis-relay@north.service": new.pid,
                        "quorvantis-relay@south.service": old.pid}

    def process(self, args):
        proc = subprocess.Popen(args, stdout=subprocess.PIPE)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def run_script(self, script, args, systemd=True):
        """Runs a maintainer script of the package; returns (calls, stderr)."""
        with open(os.path.join(self.dir, "active"), "w") as f:
            f.writelines(f"{unit} loaded active running Quorvantis relay\n" for unit in self.running)
        for unit, pid in self.running.items():
            with open(os.path.join(self.dir, f"pid-{unit}"), "w") as f:
                f.write(f"{pid}\n")
        log = os.path.join(self.dir, "log")
        if os.path.exists(log):
            os.unlink(log)
        # /run is this namespace's own; with /run/systemd/system the scripts see a running systemd.
        setup = "mount -t tmpfs none /run" + (" && mkdir -p /run/systemd/system" if systemd else "")
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               f'{setup} && exec sh "$0" "$@"', os.path.join(SCRIPTS, script), *args],
                              env={**os.environ, "PATH": f"{self.bin}:{os.environ['PATH']}",
                                   "QV_FAKE_DIR": self.dir},
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        if not os.path.exists(log):
            return [], done.stderr
        with open(log) as f:
            return f.read().splitlines(), done.stderr

    def test_upgrade_reloads_running_relays_and_stops_none(self):
        reload = "deb-systemd-invoke reload"
        cases = [
            # (script, arguments, systemd running, units reloaded)
            ("postinst", ["configure", "0.1.0"], True,
             ["quorvantis-relay.service", "quorvantis-relay@north.service"]),
            ("postinst", ["configure"], True, []),            # a first install starts nothing
            ("postinst", ["configure", "0.1.0"], False, []),  # no systemd, nothing to reload
            ("postinst", ["abort-upgrade", "0.2.0"], True, []),
        ]
        for script, args, systemd, reloaded in cases:
            with self.subTest(script=script, args=args, systemd=systemd):
                calls, stderr = self.run_script(script, args, systemd)
                self.assertEqual([c[len(reload) + 1:] for c in calls if c.startswith(reload)], reloaded)
                self.assertFalse([c for c in calls if " stop" in c or " restart" in c], calls)
                if reloaded:
                    # The relay of an older build would die of SIGHUP: it is named and left running.
                    self.assertIn("quorvantis-relay@south.service runs a version that cannot upgrade in place",
                                  stderr)
                    daemon_reload = calls.index("systemctl --system daemon-reload")
                    self.assertLess(daemon_reload, calls.index(f"{reload} {reloaded[0]}"),
                                    "the new unit files are read before the reload")

        for args, stops in [(["upgrade", "0.2.0"], False), (["remove"], True)]:
            with self.subTest(script="prerm", args=args):
                calls, _ = self.run_script("prerm", args)
                self.assertEqual(any(c.startswith("deb-systemd-invoke stop") for c in calls), stops, calls)


if __name__ == "__main__":
    unittest.main()
