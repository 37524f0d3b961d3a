"""The setup page in headless Chromium (tests/browser/setup_page.mjs), against the
relay in home relay mode on 127.0.0.1 with a local wallpaper page. The browser
trusts the relay's CA through an NSS database of its own (a temporary HOME), made
by the very command the page gives Linux users of Chrome and Chromium, as a
person does once they downloaded the certificate."""

import html
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from browser_pages import BROWSER_DIR, install_page_packages, needs_chromium
from lan_relay import HomeRelay
from relay import http_request

CERTUTIL = shutil.which("certutil") or "/usr/bin/certutil"

WALLPAPER = b"""<!DOCTYPE html><html><body style="background:#030">
<script>parent.postMessage({type: "quorvantis-relay-wallpaper-ready"}, "*");</script>
</body></html>"""


def browser_home_from_page_command(http_port, home):
    """A fresh HOME whose NSS database (where Chromium on Linux reads the trust
    anchors a user added) was made by the setup page's own command, run in a
    shell on the certificate downloaded from the page, where a browser saves it."""
    page = http_request(http_port, "GET", "/").body.decode()
    command = html.unescape(re.search(r'<code id="nss-command">(.*?)</code>', page).group(1))
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    with open(os.path.join(downloads, "quorvantis-home-relay.crt"), "wb") as f:
        f.write(http_request(http_port, "GET", "/ca.crt").body)
    path = os.path.dirname(CERTUTIL) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    done = subprocess.run(["sh", "-c", command], env={"HOME": home, "PATH": path}, capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"the page's command failed: {command}\n{done.stdout}{done.stderr}")
    return home


def drive(env, home):
    """Runs the page script, answering its requests to stop and start the relay;
    returns its exit status and everything it printed."""
    page = subprocess.Popen(["node", os.path.join(BROWSER_DIR, "setup_page.mjs")], env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The script bounds every wait it makes; this bounds the script.
    watchdog = threading.Timer(300, page.kill)
    watchdog.start()
    stderr = []
    reader = threading.Thread(target=lambda: stderr.append(page.stderr.read()), daemon=True)
    reader.start()
    printed = []
    try:
        for line in page.stdout:
            printed.append(line)
            request = line.strip()
            if request == "RELAY-STOP":
                home.stop()
                page.stdin.write("stopped\n")
                page.stdin.flush()
            elif request == "RELAY-START":
                home.start_again()
                page.stdin.write(home.token + "\n")
                page.stdin.flush()
        status = page.wait()
    finally:
        watchdog.cancel()
        reader.join(10)
    return status, "".join(printed) + "".join(stderr)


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
                browser_home = browser_home_from_page_command(home.http_port, os.path.join(tmp, "home"))
                env = dict(os.environ,
                           QV_SETUP_URL=f"http://127.0.0.1:{home.http_port}/",
                           QV_SECURE_ORIGIN=f"https://127.0.0.1:{home.tls_port}",
                           QV_HOST_TOKEN=home.token,
                           QV_BROWSER_HOME=browser_home,
                           QV_OUTPUT_DIR=os.path.join(BROWSER_DIR, "output"))
                status, output = drive(env, home)
                print(output)
                self.assertEqual(status, 0, output)
        finally:
            wallpaper.shutdown()
            wallpaper.server_close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
