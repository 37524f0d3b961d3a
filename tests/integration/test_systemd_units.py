"""The shipped systemd units, checked offline with systemd-analyze (no running
systemd is needed): both units verify, and the sandbox scores at most 2.0."""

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
