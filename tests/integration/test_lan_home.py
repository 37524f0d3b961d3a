"""Home relay mode against the running binary on 127.0.0.1: banner, certificates
on disk, the setup page and its downloads, the TLS relay server, /status and the
host controls."""

import asyncio
import hashlib
import http.client
import json
import os
import plistlib
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import unittest

import websockets
import websockets.client
import websockets.exceptions

from lan_relay import ORIGIN, HomeRelay
from relay import free_port, http_request, run

TIMEOUT = 10
ENGINE = "a" * 64
DATA = "b" * 64
SETTINGS = {"map": "scm01ea", "mapHash": "c" * 64, "gameSpeed": 3, "credits": 5000,
            "units": 3, "bases": True, "crates": False, "tiberium": True}
SECURITY_HEADERS = {
    "cache-control": "no-store",
    "referrer-policy": "no-referrer",
    "x-content-type-options": "nosniff",
}
LOOPBACK_WARNING = ("Warning: 127.0.0.1 is a loopback address: phones and other computers cannot reach it. "
                    "Start without --lan-ip to choose a home-network address.\n")
CSP = ("default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self'; "
       "font-src 'self' data:; frame-src https://quorvantis.com/relay-wallpaper.html; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")


def arun(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def wss(home, origin=ORIGIN):
    return websockets.client.connect(f"wss://127.0.0.1:{home.tls_port}/rooms", origin=origin,
                                     ssl=home.tls_client(), ping_interval=None, open_timeout=TIMEOUT,
                                     close_timeout=2)


async def next_event(ws, type_, timeout=TIMEOUT):
    async def wait():
        while True:
            event = json.loads(await ws.recv())
            if event.get("type") == type_:
                return event
    return await asyncio.wait_for(wait(), timeout)


def control(home, body, token=None, origin="default", content_type="application/json"):
    headers = {}
    if content_type is not None:
        headers["Content-Type"] = content_type
    if origin is not None:
        headers["Origin"] = home.origin if origin == "default" else origin
    headers["X-Quorvantis-Host"] = home.token if token is None else token
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    return http_request(home.http_port, "POST", "/control", headers=headers, body=body)


def read_bytes(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


def status(home):
    res = http_request(home.http_port, "GET", "/status")
    return res.body.decode()


class HomeRelayServing(unittest.TestCase):
    """One relay, read-only checks."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-lan-")
        cls.state_dir = os.path.join(cls.tmp, "state")
        cls.home = HomeRelay(cls.state_dir).start()

    @classmethod
    def tearDownClass(cls):
        cls.exit_status = cls.home.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_banner_lines_and_fingerprint_of_served_ca(self):
        h = self.home
        self.assertEqual(h.relay.stdout,
                         "\nQuorvantis LAN relay\n"
                         f"Device setup: http://127.0.0.1:{h.http_port}/\n"
                         f"Secure relay: wss://127.0.0.1:{h.tls_port}/rooms\n"
                         f"Host controls: http://127.0.0.1:{h.http_port}/#host={h.token}\n"
                         f"CA SHA-256: {h.fingerprint}\n\n"
                         "Scan the setup page QR on each device and follow its certificate instructions.\n"
                         "Push-to-talk and notifications are disabled. Keep this window open; Ctrl+C exits.\n\n")
        res = http_request(h.http_port, "GET", "/ca.crt")
        self.assertEqual(res.status, 200)
        der = ssl.PEM_cert_to_DER_cert(res.body.decode())
        digest = hashlib.sha256(der).hexdigest().upper()
        self.assertEqual(h.fingerprint, ":".join(digest[i:i + 2] for i in range(0, 64, 2)))
        self.assertEqual(res.body, read_bytes(self.state_dir, "ca.crt"))
        self.assertEqual(res.headers["content-type"], "application/x-x509-ca-cert")
        self.assertEqual(res.headers["content-disposition"], "attachment; filename=quorvantis-home-relay.crt")
        self.assertNotIn(h.token, h.relay.stderr)

    def test_loopback_address_gets_one_warning_line(self):
        self.home.relay.wait_for_line(r"^Warning: ")
        self.assertEqual(self.home.relay.stderr, LOOPBACK_WARNING)

    def test_state_directory_files_are_private(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.state_dir).st_mode), 0o700)
        for name in ("address.txt", "ca.crt", "ca-key.pem", "server.crt", "server.key"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.state_dir, name)).st_mode), 0o600, name)
        with open(os.path.join(self.state_dir, "address.txt")) as f:
            self.assertEqual(f.read(), "127.0.0.1")

    def test_every_page_response_carries_the_security_headers(self):
        cases = [("GET", "/", 200, "text/html; charset=utf-8"),
                 ("GET", "/qr.svg", 200, "image/svg+xml"),
                 ("GET", "/font-license.txt", 200, "text/plain; charset=utf-8"),
                 ("GET", "/ca.crt", 200, "application/x-x509-ca-cert"),
                 ("GET", "/ios.mobileconfig", 200, "application/x-apple-aspen-config"),
                 ("GET", "/status", 200, "application/json"),
                 ("HEAD", "/", 200, None),
                 ("GET", "/nowhere", 404, None),
                 ("POST", "/status", 405, None)]
        for method, path, code, ctype in cases:
            with self.subTest(method=method, path=path):
                res = http_request(self.home.http_port, method, path)
                self.assertEqual(res.status, code)
                for name, value in SECURITY_HEADERS.items():
                    self.assertEqual(res.headers.get(name), value)
                self.assertEqual(res.headers.get("content-security-policy"), CSP)
                if ctype:
                    self.assertEqual(res.headers.get("content-type"), ctype)
        # /control sits outside the page layer, whatever its answer.
        for res in (control(self.home, {"action": "nothing"}), control(self.home, "x" * 5000),
                    http_request(self.home.http_port, "GET", "/control")):
            self.assertIn(res.status, (400, 405, 413))
            for name in ("referrer-policy", "x-content-type-options", "content-security-policy"):
                self.assertNotIn(name, res.headers)

    def test_font_license_size(self):
        res = http_request(self.home.http_port, "GET", "/font-license.txt")
        self.assertEqual(len(res.body), 20421)

    def test_qr_code_decodes_to_the_setup_url_and_is_large_enough(self):
        res = http_request(self.home.http_port, "GET", "/qr.svg")
        svg = res.body.decode()
        width = int(re.search(r'<svg[^>]* width="(\d+)"', svg).group(1))
        height = int(re.search(r'<svg[^>]* height="(\d+)"', svg).group(1))
        self.assertEqual(width, height)
        self.assertGreaterEqual(width, 256)
        with tempfile.TemporaryDirectory() as d:
            svg_path, png_path = os.path.join(d, "qr.svg"), os.path.join(d, "qr.png")
            with open(svg_path, "wb") as f:
                f.write(res.body)
            subprocess.run(["rsvg-convert", "-o", png_path, svg_path], check=True, timeout=30)
            with open(png_path, "rb") as f:
                png = f.read()
            self.assertEqual(int.from_bytes(png[16:20], "big"), width)
            self.assertEqual(int.from_bytes(png[20:24], "big"), height)
            decoded = subprocess.run(["zbarimg", "--raw", "-q", png_path], capture_output=True,
                                     timeout=30, check=True).stdout.decode().strip()
        self.assertEqual(decoded, f"http://127.0.0.1:{self.home.http_port}/")

    def test_configuration_profiles_differ_in_uuids_only(self):
        first = http_request(self.home.http_port, "GET", "/ios.mobileconfig")
        second = http_request(self.home.http_port, "GET", "/ios.mobileconfig")
        self.assertEqual(first.headers["content-disposition"],
                         "attachment; filename=quorvantis-home-relay.mobileconfig")
        a, b = plistlib.loads(first.body), plistlib.loads(second.body)
        self.assertNotEqual(a["PayloadUUID"], b["PayloadUUID"])
        self.assertNotEqual(a["PayloadContent"][0]["PayloadUUID"], b["PayloadContent"][0]["PayloadUUID"])
        self.assertNotEqual(a["PayloadUUID"], a["PayloadContent"][0]["PayloadUUID"])
        self.assertEqual(a["PayloadIdentifier"], "com.quorvantis.lan." + a["PayloadUUID"])
        self.assertEqual(a["PayloadContent"][0]["PayloadIdentifier"], a["PayloadIdentifier"] + ".ca")
        ca = ssl.PEM_cert_to_DER_cert(http_request(self.home.http_port, "GET", "/ca.crt").body.decode())
        self.assertEqual(a["PayloadContent"][0]["PayloadContent"], ca)
        self.assertEqual(b["PayloadContent"][0]["PayloadContent"], ca)
        self.assertEqual(a["PayloadType"], "Configuration")
        self.assertEqual(a["PayloadContent"][0]["PayloadType"], "com.apple.security.root")

    def test_setup_page_names_this_relay_without_the_token(self):
        page = http_request(self.home.http_port, "GET", "/").body.decode()
        self.assertIn(f"<code>http://127.0.0.1:{self.home.http_port}/</code>", page)
        self.assertIn(f'href="https://127.0.0.1:{self.home.tls_port}/healthz"', page)
        self.assertIn(f'<code id="fingerprint">{self.home.fingerprint}</code>', page)
        self.assertNotIn(self.home.token, page)
        self.assertNotIn("{{", page)

    def test_tls_relay_server_trusted_through_the_ca_alone(self):
        ctx = self.home.tls_client()
        ctx.set_alpn_protocols(["http/1.1"])  # h2 is checked by the HTTP/2 tests
        conn = http.client.HTTPSConnection("127.0.0.1", self.home.tls_port, context=ctx, timeout=TIMEOUT)
        conn.request("GET", "/healthz")
        res = conn.getresponse()
        self.assertEqual((res.status, res.read()), (200, b"ok\n"))
        self.assertEqual(conn.sock.selected_alpn_protocol(), "http/1.1")
        self.assertIn(conn.sock.version(), ("TLSv1.2", "TLSv1.3"))
        conn.close()
        # TLS 1.1 is refused.
        old = self.home.tls_client()
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        with self.assertRaises((ssl.SSLError, OSError)):
            c = http.client.HTTPSConnection("127.0.0.1", self.home.tls_port, context=old, timeout=TIMEOUT)
            c.request("GET", "/healthz")
            c.getresponse()

    def test_tls_1_2_offers_only_forward_secret_aead_suites_in_server_order(self):
        def negotiate(ciphers):
            ctx = self.home.tls_client()
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers(ciphers)
            with socket.create_connection(("127.0.0.1", self.home.tls_port), timeout=TIMEOUT) as raw:
                with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    return tls.cipher()[0]
        # The client's order does not win: the relay's first suite does.
        for client_order in ("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"):
            with self.subTest(client_order=client_order):
                self.assertEqual(negotiate(client_order), "ECDHE-ECDSA-AES128-GCM-SHA256")
        self.assertEqual(negotiate("ECDHE-ECDSA-CHACHA20-POLY1305"), "ECDHE-ECDSA-CHACHA20-POLY1305")
        # CBC suites, with or without forward secrecy, are not there to choose.
        for refused in ("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA",
                        "AES128-SHA256:AES128-GCM-SHA256"):
            with self.subTest(refused=refused), self.assertRaises(ssl.SSLError):
                negotiate(refused)

    def test_websocket_over_tls_gets_capabilities(self):
        async def scenario():
            async with wss(self.home) as ws:
                await ws.send(json.dumps({"type": "capabilities"}))
                return await next_event(ws, "capabilities")
        event = arun(scenario())
        self.assertEqual(event["games"], ["td", "ra", "ts"])
        self.assertFalse(event["voice"])

    def test_onboarding_server_is_not_the_relay(self):
        self.assertEqual(http_request(self.home.http_port, "GET", "/health").status, 404)
        self.assertEqual(http_request(self.home.http_port, "GET", "/rooms").status, 404)


class HostControls(unittest.TestCase):
    """A fresh relay per test: the controls change it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-lan-")
        self.home = HomeRelay(os.path.join(self.tmp, "state")).start()

    def tearDown(self):
        self.assertEqual(self.home.stop(), 0)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_fresh_status(self):
        self.assertEqual(status(self.home), '{"connections":0,"rooms":0,"running":true,"windows":false}')

    def test_stop_closes_every_seated_player_then_start_reopens(self):
        home = self.home

        async def scenario():
            players = []
            for _ in range(2):
                host = await wss(home).__aenter__()
                players.append(host)
                await host.send(json.dumps({"type": "create", "protocol": 1, "game": "td", "engine": ENGINE,
                                            "data": DATA, "name": "Host", "settings": SETTINGS}))
                room = (await next_event(host, "joined"))["room"]
                for n in range(2):
                    guest = await wss(home).__aenter__()
                    players.append(guest)
                    await guest.send(json.dumps({"type": "join", "protocol": 1, "room": room, "game": "td",
                                                 "engine": ENGINE, "data": DATA, "name": f"Guest{n}"}))
                    await next_event(guest, "joined")
            bystander = await wss(home).__aenter__()
            await bystander.send(json.dumps({"type": "capabilities"}))
            await next_event(bystander, "capabilities")
            self.assertEqual(status(home), '{"connections":7,"rooms":2,"running":true,"windows":false}')

            res = control(home, {"action": "stop"})
            self.assertEqual(res.status, 200)
            self.assertEqual(json.loads(res.body),
                             {"message": "Games stopped. You can start the relay again here."})
            closed = 0
            for ws in players:
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), TIMEOUT)
                except websockets.exceptions.ConnectionClosed:
                    closed += 1
            self.assertEqual(closed, 6)
            # The player that sat nowhere keeps its connection.
            await bystander.send(json.dumps({"type": "capabilities"}))
            await next_event(bystander, "capabilities")
            self.assertEqual(json.loads(status(home))["rooms"], 0)
            self.assertFalse(json.loads(status(home))["running"])
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with wss(home):
                    pass
            self.assertEqual(refused.exception.status_code, 503)

            res = control(home, {"action": "start"})
            self.assertEqual((res.status, json.loads(res.body)), (200, {"message": "Relay started"}))
            self.assertTrue(json.loads(status(home))["running"])
            async with wss(home) as ws:
                await ws.send(json.dumps({"type": "capabilities"}))
                await next_event(ws, "capabilities")
            await bystander.close()
        arun(scenario())

    def test_refusals(self):
        home = self.home
        token = home.token
        off_by_one = token[:-1] + ("0" if token[-1] != "0" else "1")
        big = json.dumps({"action": "stop", "pad": "x" * 5000})
        cases = [
            ("token one character off", dict(body={"action": "stop"}, token=off_by_one), 403, b""),
            ("no origin", dict(body={"action": "stop"}, origin=None), 403, b""),
            ("localhost origin", dict(body={"action": "stop"}, origin=f"http://localhost:{home.http_port}"), 403, b""),
            ("5000-byte body, wrong token", dict(body=big, token="nope"), 413, None),
            ("capital Stop", dict(body={"action": "Stop"}), 400, b""),
            ("extra member", dict(body={"action": "stop", "x": 1}), 422, None),
            ("not JSON type", dict(body={"action": "stop"}, content_type="text/plain"), 415, None),
            ("malformed", dict(body='{"action":', token="nope"), 400, None),
        ]
        for what, kwargs, code, body in cases:
            with self.subTest(what):
                res = control(home, **kwargs)
                self.assertEqual(res.status, code)
                if body is not None:
                    self.assertEqual(res.body, body)
                else:
                    self.assertTrue(res.body)
        self.assertEqual(status(home), '{"connections":0,"rooms":0,"running":true,"windows":false}')

    def test_windows_only_buttons(self):
        for action, text in (("trust", "Use your system's certificate trust settings; automatic trust is Windows-only."),
                             ("firewall", "Configure your host firewall manually; this button is Windows-only.")):
            res = control(self.home, {"action": action})
            self.assertEqual((res.status, json.loads(res.body)), (400, {"message": text}))

    def test_sigint_also_ends_with_status_zero_and_says_so(self):
        self.assertEqual(self.home.stop(signal.SIGINT), 0)
        # A terminal shows "^C" where Ctrl+C was pressed; the line after it says what happened.
        self.assertTrue(self.home.relay.stdout.endswith("\n\nRelay stopped.\n"), self.home.relay.stdout[-80:])


class HomeRelayStartUp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-lan-")
        self.state = os.path.join(self.tmp, "state")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_public_address_refused(self):
        done = run(["--lan", "--lan-ip", "8.8.8.8", "--lan-state", self.state, "--no-browser"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"LAN mode requires a private, link-local or loopback IPv4 address. "
                                      b"8.8.8.8 is not one: start without --lan-ip to choose one of this "
                                      b"computer's home-network addresses.\n")
        self.assertFalse(os.path.exists(self.state))

    def test_prompt_over_a_pipe_asks_again_after_a_slip(self):
        # The prompt lists this machine's private addresses; a machine without one
        # cannot show it. Either way the run ends before anything is bound.
        done = run(["--lan", "--lan-state", self.state, "--no-browser"], input=b"wifi\n0\n")
        if b"No private IPv4 LAN interface found" in done.stderr:
            self.skipTest("this machine has no private IPv4 address to list")
        out = done.stdout.decode()
        count = len(re.findall(r"^  \d+\. ", out, re.M))
        hint = f"Type a number from 1 to {count}, or just press Enter for 1.\n" if count > 1 \
            else "Type 1, or just press Enter.\n"
        self.assertIn(f'Address number [1]: "wifi" is not one of the numbers above. {hint}'
                      f'Address number [1]: "0" is not one of the numbers above. {hint}'
                      "Address number [1]: ", out)
        self.assertEqual((done.returncode, done.stderr), (1, b"Choose a listed address\n"))
        self.assertFalse(os.path.exists(self.state))

    def test_state_folder_that_cannot_be_made_names_the_option(self):
        blocker = os.path.join(self.tmp, "a-file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        state = os.path.join(blocker, "state")
        done = run(["--lan", "--lan-ip", "127.0.0.1", "--lan-state", state, "--no-browser",
                    "--lan-http-port", str(free_port()), "--lan-tls-port", str(free_port())])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         f"LAN relay: Cannot create state directory {state}: Not a directory. "
                         "Choose a folder you can write to with --lan-state.\n")

    def args(self, *extra):
        return ["--lan", "--lan-ip", "127.0.0.1", "--lan-state", self.state, "--no-browser",
                "--lan-http-port", str(free_port()), "--lan-tls-port", str(free_port()), *extra]

    def test_second_copy_on_the_same_ports_fails_and_changes_nothing(self):
        with HomeRelay(self.state) as first:
            names = ("address.txt", "ca.crt", "ca-key.pem", "server.crt", "server.key")
            before = {n: (read_bytes(self.state, n), os.stat(os.path.join(self.state, n)).st_mtime_ns)
                      for n in names}
            done = run(first.args())
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, b"")
            self.assertEqual(done.stderr.decode(),
                             f"LAN relay: Cannot listen on 127.0.0.1:{first.http_port}: Address already in use. "
                             "The relay may already be running in another window; close it there, or choose "
                             "another port with --lan-http-port.\n")
            after = {n: (read_bytes(self.state, n), os.stat(os.path.join(self.state, n)).st_mtime_ns)
                     for n in names}
            self.assertEqual(after, before)
            self.assertEqual(http_request(first.http_port, "GET", "/status").status, 200)

    def test_address_that_is_not_on_this_computer(self):
        address = "10.255.255.254"
        try:
            with socket.socket() as probe:
                probe.bind((address, 0))
            self.skipTest(f"{address} is an address of this machine")
        except OSError:
            pass
        done = run(["--lan", "--lan-ip", address, "--lan-state", self.state, "--no-browser",
                    "--lan-http-port", "18081", "--lan-tls-port", "18443"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr.decode(),
                         f"LAN relay: Cannot listen on {address}:18081: Cannot assign requested address. "
                         f"{address} is not an address of this computer; start without --lan-ip to choose "
                         "one of its addresses.\n")
        self.assertFalse(os.path.exists(self.state))

    def test_restart_keeps_certificates_and_incomplete_ca_refuses(self):
        with HomeRelay(self.state) as first:
            pass
        names = ("ca.crt", "ca-key.pem", "server.crt", "server.key")
        before = {n: (read_bytes(self.state, n), os.stat(os.path.join(self.state, n)).st_mtime_ns) for n in names}
        with HomeRelay(self.state) as second:
            self.assertEqual(second.fingerprint, first.fingerprint)
        after = {n: (read_bytes(self.state, n), os.stat(os.path.join(self.state, n)).st_mtime_ns) for n in names}
        self.assertEqual(after, before)

        os.remove(os.path.join(self.state, "ca-key.pem"))
        done = run(self.args())
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         "LAN relay: Incomplete CA state. Restore both CA files from backup; do not silently "
                         f"replace trusted keys. ca-key.pem is missing from {self.state}; ca.crt is there. To start "
                         "over instead, delete ca.crt too: the next start makes a new CA, which every device must "
                         "then trust again.\n")
        self.assertEqual(read_bytes(self.state, "ca.crt"), before["ca.crt"][0])

        os.remove(os.path.join(self.state, "ca.crt"))
        with HomeRelay(self.state) as third:
            self.assertNotEqual(third.fingerprint, first.fingerprint)
        server = read_bytes(self.state, "server.crt")
        self.assertNotEqual(server, before["server.crt"][0])
        self.assertEqual(server.count(b"-----BEGIN CERTIFICATE-----"), 2)

    def test_server_certificate_verifies_with_openssl(self):
        with HomeRelay(self.state):
            pass
        chain = read_bytes(self.state, "server.crt").decode()
        leaf = chain[:chain.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")] + "\n"
        leaf_path = os.path.join(self.tmp, "leaf.pem")
        with open(leaf_path, "w") as f:
            f.write(leaf)
        ok = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(self.state, "ca.crt"),
                             "-verify_ip", "127.0.0.1", leaf_path], capture_output=True, timeout=30)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        # The CA itself may only vouch for home-network addresses (checked in depth
        # by the certificate unit tests).
        text = subprocess.run(["openssl", "x509", "-in", os.path.join(self.state, "ca.crt"), "-noout", "-text"],
                              capture_output=True, timeout=30, check=True).stdout.decode()
        self.assertIn("X509v3 Name Constraints: critical", text)

    def test_bad_wallpaper_site_ends_before_the_banner(self):
        done = run(self.args(), env={"QUORVANTIS_RELAY_WALLPAPER_SITE": "https://example.com/"})
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr,
                         b"LAN relay: Wallpaper site must be Quorvantis HTTPS or an explicit local HTTP preview\n")

    def test_ca_from_before_the_constraints_is_kept_with_one_line_on_how_to_replace_it(self):
        os.makedirs(self.state, mode=0o700)
        ca_cert, ca_key = os.path.join(self.state, "ca.crt"), os.path.join(self.state, "ca-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", ca_key, "-out", ca_cert, "-days", "3650", "-subj", "/CN=Quorvantis Home Relay old",
                        "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, capture_output=True, timeout=30)
        before = read_bytes(ca_cert)
        with HomeRelay(self.state) as home:
            line = home.relay.wait_for_line(r"^Note: ")
            self.assertEqual(line,
                             f"Note: this relay's CA (ca.crt in {self.state}) was made before home relay CAs were "
                             "limited to home-network addresses, so a device that trusts it would accept it for any "
                             "site. To get a limited one, stop the relay and delete ca.crt and ca-key.pem: the next "
                             "start makes a new CA, which every device must then trust again.\n")
            self.assertEqual(http_request(home.http_port, "GET", "/ca.crt").body, before)
        self.assertEqual(read_bytes(ca_cert), before)

    def test_browser_opener_output_stays_off_the_console(self):
        # What xdg-open prints on a machine without a browser, then its failure status.
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\n"
                    "for b in www-browser links2 elinks links lynx w3m; do echo \"xdg-open: $b: not found\" >&2; done\n"
                    "echo \"xdg-open: no method available for opening '$1'\"\n"
                    "exit 3\n")
        os.chmod(opener, 0o755)
        with HomeRelay(self.state, env={"PATH": bin_dir}, browser=True) as home:
            home.relay.wait_for_line(r"^Open the setup URL manually: ")
            self.assertEqual(home.relay.stderr,
                             LOOPBACK_WARNING +
                             "Open the setup URL manually: xdg-open found no browser to start. "
                             'Open the "Host controls" link shown above in a browser on this computer.\n')
            self.assertNotIn("xdg-open", home.relay.stdout)

    def test_missing_browser_opener_is_reported_and_serving_goes_on(self):
        empty = os.path.join(self.tmp, "bin")
        os.mkdir(empty)
        with HomeRelay(self.state, env={"PATH": empty}, browser=True) as home:
            line = home.relay.wait_for_line(r"^Open the setup URL manually: ")
            self.assertTrue(line.endswith('. Open the "Host controls" link shown above in a browser on this computer.\n'),
                            line)
            self.assertEqual(http_request(home.http_port, "GET", "/status").status, 200)
            self.assertNotIn(home.token, home.relay.stderr)


if __name__ == "__main__":
    unittest.main()
