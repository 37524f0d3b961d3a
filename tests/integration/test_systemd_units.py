"""The shipped systemd units, checked offline with systemd-analyze (no running
systemd is needed): both units verify, the sandbox scores at most 2.0, and both
reload the same way, by an upgrade in place."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from relay import binary

UNITS_DIR = os.path.join(os.environ.get("QV_SOURCE_DIR", "../.."), "deploy", "systemd")
UNITS = ["quorvantis-relay.service", "quorvantis-relay@.service"]
# What `systemd-analyze security` calls "OK"; anything above is "MEDIUM" or worse.
MAX_EXPOSURE = 2.0


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class SystemdUnits(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def staged(self, unit, instance=None):
        """The unit as shipped, except that ExecStart names the binary just built
        (verify insists that the program exists); returns the staged path."""
        with open(os.path.join(UNITS_DIR, unit)) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/quorvantis-relay\n", text)
        text = text.replace("ExecStart=/usr/bin/quorvantis-relay\n",
                            f"ExecStart={os.path.abspath(binary())}\n")
        name = unit.replace("@.", f"@{instance}.") if instance else unit
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def analyze(self, *args):
        return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True,
                              timeout=60, cwd=self.dir)

    def test_units_verify(self):
        for unit, instance in [(UNITS[0], None), (UNITS[1], None), (UNITS[1], "north")]:
            with self.subTest(unit=unit, instance=instance):
                path = self.staged(unit, instance)
                done = self.analyze("verify", path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(done.stderr.strip(), "", "verify warned")

    def test_reload_is_an_upgrade_in_place(self):
        # The main PID changes with every upgrade: the signal goes to the one systemd
        # knows now, and systemd must take the new one from the old process's
        # MAINPID= message, or it would count the service as ended and kill the new
        # process with the old one.
        for unit in UNITS:
            with self.subTest(unit=unit), open(os.path.join(UNITS_DIR, unit)) as f:
                service = f.read().split("[Service]", 1)[1].split("\n[", 1)[0].splitlines()
                self.assertIn("ExecReload=/bin/kill -HUP $MAINPID", service)
                self.assertIn("NotifyAccess=main", service)

    def test_sandbox_scores_ok(self):
        for unit, instance in [(UNITS[0], None), (UNITS[1], "north")]:
            with self.subTest(unit=unit):
                path = self.staged(unit, instance)
                done = self.analyze("security", "--offline=true", path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                match = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", done.stdout)
                self.assertIsNotNone(match, done.stdout)
                print(f"{unit}: exposure {match.group(1)} {match.group(2)}")
                self.assertLessEqual(float(match.group(1)), MAX_EXPOSURE, done.stdout)
                self.assertEqual(match.group(2), "OK")


if __name__ == "__main__":
    unittest.main()
