"""Real Chromium WebSockets with permessage-deflate through the relay
(tests/browser/compression.mjs): the extension is agreed, status pushes, room events
and chat decode correctly, and Chromium's compressed commands are read within the
size limits. The relay's own byte counters then show that both directions were
compressed: far fewer bytes crossed the sockets than the pages sent and received."""

import json
import os
import re
import subprocess
import unittest

from browser_pages import BROWSER_DIR, install_page_packages, needs_chromium
from relay import Relay, free_port, http_request


def counter(metrics_port, name):
    body = http_request(metrics_port, "GET", "/metrics").body.decode()
    match = re.search(rf"^{name} (\S+)$", body, re.M)
    assert match, f"{name} not in /metrics"
    return float(match.group(1))


@needs_chromium
class CompressionInBrowser(unittest.TestCase):
    def test_chromium_negotiates_deflate_and_both_directions_are_compressed(self):
        install_page_packages()
        port = free_port()
        metrics_port = free_port()
        origin = f"http://127.0.0.1:{port}"
        with Relay(port=port, env={"QUORVANTIS_ORIGINS": origin,
                                   "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{metrics_port}"}):
            done = subprocess.run(["node", "compression.mjs"], cwd=BROWSER_DIR,
                                  env={**os.environ, "QV_RELAY_ORIGIN": origin},
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            wire_in = counter(metrics_port, "quorvantis_relay_websocket_bytes_received_total")
            wire_out = counter(metrics_port, "quorvantis_relay_websocket_bytes_sent_total")
        self.assertIn("status pushes, room events and chat decoded", done.stdout)
        pages = json.loads(done.stdout.strip().splitlines()[-1])
        # The pages sent about 50 kB of commands, mostly long runs of one letter, and
        # were sent status summaries and room events that deflate several times over.
        self.assertLess(wire_in, pages["sent"] / 10, (wire_in, pages))
        self.assertLess(wire_out, pages["received"] * 0.7, (wire_out, pages))


if __name__ == "__main__":
    unittest.main()
