"""A match played by real Chromium WebSockets through the relay in public relay mode
(tests/browser/match.mjs): plain packets and then the reliable transport, 2 000
packets from each of three players, every one checked at both receivers."""

import os
import subprocess
import unittest

from browser_pages import BROWSER_DIR, install_page_packages, needs_chromium
from relay import Relay, free_port


@needs_chromium
class MatchInBrowser(unittest.TestCase):
    def test_chromium_plays_a_plain_and_a_reliable_match(self):
        install_page_packages()
        port = free_port()
        origin = f"http://127.0.0.1:{port}"
        with Relay(port=port, env={"QUORVANTIS_ORIGINS": origin}):
            done = subprocess.run(["node", "match.mjs"], cwd=BROWSER_DIR, env={**os.environ, "QV_RELAY_ORIGIN": origin},
                                  capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("plain match: every player got 2000", done.stdout)
        self.assertIn("reliable match: every player got 2000", done.stdout)


if __name__ == "__main__":
    unittest.main()
