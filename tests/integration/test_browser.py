"""The setup page in headless Chromium (tests/browser/setup_page.mjs), against the
relay in home relay mode on 127.0.0.1 with a local wallpaper page. The browser
trusts the relay's CA through an NSS database of its own (a temporary HOME), as a
device does once its owner installed the certificate."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from browser_pages import BROWSER_DIR, install_page_packages, needs_chromium
from lan_relay import HomeRelay

CERTUTIL = shutil.which("certutil") or "/usr/bin/certutil"

WALLPAPER = b"""<!DOCTYPE html><html><body style="background:#030">
<script>parent.postMessage({type: "quorvantis-relay-wallpaper-ready"}, "*");</script>
</body></html>"""


def browser_home_trusting(ca_file, home):
    """A HOME whose NSS database (where Chromium on Linux reads the trust anchors
    a user added) trusts `ca_file` for TLS servers."""
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run([CERTUTIL, "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True, timeout=60,
                   capture_output=True)
    subprocess.run([CERTUTIL, "-A", "-d", f"sql:{nssdb}", "-n", "Quorvantis Home Relay (test)", "-t", "C,,",
                    "-i", ca_file], check=True, timeout=60, capture_output=True)
    return home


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


@needs_chromium
class SetupPageInBrowser(unittest.TestCase):
    def test_setup_page(self):
        install_page_packages()
        wallpaper = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WallpaperPage)
        threading.Thread(target=wallpaper.serve_forever, daemon=True).start()
        tmp = tempfile.mkdtemp(prefix="qv-browser-")
        try:
            site = f"http://127.0.0.1:{wallpaper.server_address[1]}/"
            state = os.path.join(tmp, "state")
            # The secure relay's own health page opens the WebSocket, so its origin is allowed.
            relay_env = {"QUORVANTIS_RELAY_WALLPAPER_SITE": site,
                         "QUORVANTIS_ORIGINS": lambda home: f"https://127.0.0.1:{home.tls_port}"}
            with HomeRelay(state, env=relay_env) as home:
                browser_home = browser_home_trusting(os.path.join(state, "ca.crt"), os.path.join(tmp, "home"))
                env = dict(os.environ,
                           QV_SETUP_URL=f"http://127.0.0.1:{home.http_port}/",
                           QV_SECURE_ORIGIN=f"https://127.0.0.1:{home.tls_port}",
                           QV_HOST_TOKEN=home.token,
                           QV_BROWSER_HOME=browser_home,
                           QV_OUTPUT_DIR=os.path.join(BROWSER_DIR, "output"))
                done = subprocess.run(["node", os.path.join(BROWSER_DIR, "setup_page.mjs")], env=env,
                                      capture_output=True, text=True, timeout=240)
                print(done.stdout)
                print(done.stderr)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        finally:
            wallpaper.shutdown()
            wallpaper.server_close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
