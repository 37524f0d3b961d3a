"""The Debian package made by CPack from this build: lintian finds no error, it
installs with dpkg, /usr/bin/quorvantis-relay then starts in public relay mode and
answers /health, and `dpkg --purge` leaves nothing of it behind, not even the links
of units an operator enabled.

Installing touches the machine, so this runs only as root (as CI does), and only
when no quorvantis-relay package was installed before the test."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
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


if __name__ == "__main__":
    unittest.main()
