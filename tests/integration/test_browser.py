"""The setup page in headless Chromium (tests/browser/setup_page.mjs), against the
relay in home relay mode on 127.0.0.1 with a local wallpaper page."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from lan_relay import HomeRelay

SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE, "tests", "browser")
CHROMIUM = "/usr/bin/chromium"

WALLPAPER = b"""<!DOCTYPE html><html><body style="background:#030">
<script>parent.postMessage({type: "quorvantis-relay-wallpaper-ready"}, "*");</script>
</body></html>"""


class WallpaperPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/relay-wallpaper.html":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(WALLPAPER)))
        self.end_headers()
        self.wfile.write(WALLPAPER)

    def log_message(self, *args):
        pass


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed (apt-get install chromium)")
class SetupPageInBrowser(unittest.TestCase):
    def test_setup_page(self):
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent"], cwd=BROWSER_DIR,
                           check=True, timeout=300)
        wallpaper = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WallpaperPage)
        threading.Thread(target=wallpaper.serve_forever, daemon=True).start()
        tmp = tempfile.mkdtemp(prefix="qv-browser-")
        try:
            site = f"http://127.0.0.1:{wallpaper.server_address[1]}/"
            with HomeRelay(os.path.join(tmp, "state"), env={"QUORVANTIS_RELAY_WALLPAPER_SITE": site}) as home:
                env = dict(os.environ,
                           QV_SETUP_URL=f"http://127.0.0.1:{home.http_port}/",
                           QV_HOST_TOKEN=home.token,
                           QV_OUTPUT_DIR=os.path.join(BROWSER_DIR, "output"))
                done = subprocess.run(["node", os.path.join(BROWSER_DIR, "setup_page.mjs")], env=env,
                                      capture_output=True, text=True, timeout=240)
                print(done.stdout)
                print(done.stderr)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        finally:
            wallpaper.shutdown()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
