"""The shipped reverse-proxy configurations in front of the real relay, over
loopback: nginx with a certificate made here carries a browser-like wss:// match
(create, join, start, hundreds of packets both ways), survives its own reload and an
idle spell longer than the relay's keep-alive, and caps connections per address;
HAProxy's configuration passes its own check and carries a match too.

Each proxy also runs with the relay set up as the operator's page says (the proxy
listed in QUORVANTIS_TRUSTED_PROXIES, its X-Forwarded-For read): whatever
X-Forwarded-For a client sends, the relay counts it by the address the proxy saw.
The client reaches the proxy on 127.0.0.1 and the proxy the relay on ::1, so that
the listed proxy and its client are two addresses."""

import asyncio
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

import websockets.client

from relay import Relay, free_port
from ws_client import next_event, send
from test_match import DATA, ENGINE, EVERYONE, MAP_HASH, SETTINGS, next_binary, plain

SOURCE = os.environ.get("QV_SOURCE_DIR", "../..")
ORIGIN = "https://game.test.invalid"
PACKETS = 300
BATCH = 50
# The per-address cap both shipped configurations set.
PER_ADDRESS = 16
# Longer than the relay's 15-second keep-alive interval.
IDLE_SECONDS = 17
# The relay's own cap per client address where the relay trusts the proxy: below
# the proxies' 16, so that the relay is the one that refuses.
RELAY_PER_ADDRESS = 4
# X-Forwarded-For values a client might send to pass for somebody else; the proxy
# appends the address it saw.
FORGED = ['"203.0.113.9', "203.0.113.10", "203.0.113.11, 198.51.100.7", "2001:db8::1", '"', "unknown"]


def trusting_relay():
    """A relay on ::1 that believes the proxy connecting from ::1."""
    return Relay(host="::1", port=free_port("::1"),
                 env={"QUORVANTIS_ORIGINS": ORIGIN, "QUORVANTIS_TRUSTED_PROXIES": "::1",
                      "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS": str(RELAY_PER_ADDRESS)}).start()


def make_certificate(directory):
    """A self-signed certificate for "localhost" and 127.0.0.1; returns (cert, key)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def replace_once(text, old, new):
    assert text.count(old) == 1, f"the shipped configuration no longer holds {old!r}"
    return text.replace(old, new)


def client_tls(cert):
    context = ssl.create_default_context(cafile=cert)
    context.check_hostname = True
    return context


def connect(port, tls, forwarded_for=None):
    headers = [("X-Forwarded-For", forwarded_for)] if forwarded_for is not None else None
    return websockets.client.connect(f"wss://127.0.0.1:{port}/rooms", origin=ORIGIN, ssl=tls,
                                     extra_headers=headers, ping_interval=None, max_size=None,
                                     open_timeout=10, close_timeout=2)


async def refused_after_forged_headers(port, tls):
    """Opens one connection per forged X-Forwarded-For until one is refused; returns
    (connections admitted, status of the refusal)."""
    sockets = []
    try:
        for forged in FORGED:
            try:
                sockets.append(await connect(port, tls, forged))
            except websockets.exceptions.InvalidStatusCode as refused:
                return len(sockets), refused.status_code
        return len(sockets), None
    finally:
        for ws in sockets:
            await ws.close()


async def exchange(sender, receiver, sender_id, count, tag):
    """`count` packets from sender to receiver in batches small enough for the
    receiver's queue; returns what arrived."""
    got = []
    for first in range(0, count, BATCH):
        numbers = range(first, min(first + BATCH, count))
        for n in numbers:
            await sender.send(plain(EVERYONE, b"%s %d" % (tag, n)))
        for _ in numbers:
            got.append(await next_binary(receiver))
    expected = [plain(sender_id, b"%s %d" % (tag, n)) for n in range(count)]
    return got == expected


async def start_two(port, tls):
    a, b = await connect(port, tls), await connect(port, tls)
    await send(a, {"type": "create", "protocol": 1, "game": "td", "engine": ENGINE, "data": DATA,
                   "name": "Alpha", "settings": SETTINGS})
    joined_a = await next_event(a, "joined")
    await send(b, {"type": "join", "protocol": 1, "room": joined_a["room"], "game": "td",
                   "engine": ENGINE, "data": DATA, "name": "Bravo"})
    joined_b = await next_event(b, "joined")
    for ws in (a, b):
        await send(ws, {"type": "ready", "ready": True, "map_hash": MAP_HASH})
    await next_event(a, "room", lambda e: len(e["players"]) == 2 and all(p["ready"] for p in e["players"]))
    await send(a, {"type": "start"})
    await next_event(a, "start")
    await next_event(b, "start")
    return a, b, joined_a["peer"], joined_b["peer"]


class Proxy:
    """One proxy process in the foreground, its files in a private directory."""

    def __init__(self, argv, log):
        self.argv, self.log = argv, log

    def start(self, ready):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.argv[0]} ended: {self.proc.stderr.read().decode()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.argv[0]} did not come up")
            time.sleep(0.05)
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT if "nginx" in self.argv[0] else signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()


def listening(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def log_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


def start_nginx(relay_host_port):
    """The shipped nginx site on a free port of 127.0.0.1 in front of the relay at
    `relay_host_port` ("127.0.0.1:PORT" or "[::1]:PORT"); returns (directory, client
    TLS context, port, Proxy, error log)."""
    directory = tempfile.mkdtemp()
    os.chmod(directory, 0o755)  # nginx workers may run as another user
    cert, key = make_certificate(directory)
    port = free_port()
    with open(os.path.join(SOURCE, "deploy", "nginx", "quorvantis-relay.conf")) as f:
        site = f.read()
    site = replace_once(site, "    listen 443 ssl http2;\n", f"    listen 127.0.0.1:{port} ssl http2;\n")
    site = replace_once(site, "    listen [::]:443 ssl http2;\n", "")
    site = replace_once(site, "/etc/ssl/relay.example.org/fullchain.pem", cert)
    site = replace_once(site, "/etc/ssl/relay.example.org/privkey.pem", key)
    site = site.replace("http://127.0.0.1:8090", f"http://{relay_host_port}")
    with open(os.path.join(directory, "site.conf"), "w") as f:
        f.write(site)
    error_log = os.path.join(directory, "error.log")
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
pid {directory}/nginx.pid;
error_log {error_log} notice;
worker_processes 1;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {directory}/body;
    proxy_temp_path {directory}/proxy;
    fastcgi_temp_path {directory}/fastcgi;
    uwsgi_temp_path {directory}/uwsgi;
    scgi_temp_path {directory}/scgi;
    include {directory}/site.conf;
}}
""")
    check = subprocess.run([NGINX, "-t", "-p", directory, "-c", conf, "-e", error_log],
                           capture_output=True, text=True, timeout=30)
    assert check.returncode == 0, check.stderr
    nginx = Proxy([NGINX, "-p", directory, "-c", conf, "-e", error_log], error_log)
    nginx.start(lambda: listening(port))
    return directory, client_tls(cert), port, nginx, error_log


def start_haproxy(test, relay_host_port):
    """The shipped HAProxy configuration on a free port of 127.0.0.1 in front of the
    relay at `relay_host_port`, stopped at the end of `test`; returns (port, client
    TLS context)."""
    directory = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, directory, True)
    cert, key = make_certificate(directory)
    bundle = os.path.join(directory, "bundle.pem")
    with open(bundle, "w") as out, open(cert) as c, open(key) as k:
        out.write(c.read() + k.read())
    port = free_port()
    with open(os.path.join(SOURCE, "deploy", "haproxy", "quorvantis-relay.cfg")) as f:
        cfg = f.read()
    cfg = replace_once(cfg, "    bind :443 ssl crt /etc/haproxy/certs/relay.example.org.pem",
                       f"    bind 127.0.0.1:{port} ssl crt {bundle}")
    cfg = re.sub(r"(?m)^    bind :::443 .*\n", "", cfg)
    cfg = replace_once(cfg, "127.0.0.1:8090", relay_host_port)
    path = os.path.join(directory, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(cfg)
    check = subprocess.run([HAPROXY, "-c", "-f", path], capture_output=True, text=True, timeout=30)
    test.assertEqual(check.returncode, 0, check.stdout + check.stderr)
    proxy = Proxy([HAPROXY, "-db", "-f", path], None).start(lambda: listening(port))
    test.addCleanup(proxy.stop)
    return port, client_tls(cert)


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class NginxInFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}).start()
        cls.dir, cls.tls, cls.port, cls.nginx, cls.error_log = start_nginx(f"127.0.0.1:{cls.relay.port}")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.relay.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def reload(self):
        """SIGHUP, then wait until the new worker is up and the old one is retiring."""
        before = log_text(self.error_log).count("start worker process")
        self.nginx.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while log_text(self.error_log).count("start worker process") <= before:
            self.assertLess(time.monotonic(), deadline, log_text(self.error_log))
            time.sleep(0.05)

    def test_health_through_proxy(self):
        import urllib.request
        for path, status, expected in [("/health", 200, b"ok\n"), ("/healthz", 200, b"ok\n"),
                                       ("/readyz", 200, b"ready\n"), ("/metrics", 404, b""), ("/", 404, b"")]:
            with self.subTest(path=path):
                try:
                    with urllib.request.urlopen(f"https://localhost:{self.port}{path}",
                                                context=self.tls, timeout=5) as res:
                        got, body = res.status, res.read()
                except urllib.error.HTTPError as e:
                    got, body = e.code, b""
                self.assertEqual(got, status)
                self.assertEqual(body, expected)

    def test_match_survives_reload_and_idle_spell(self):
        async def go():
            a, b, id_a, id_b = await start_two(self.port, self.tls)
            try:
                results = {"a to b": await exchange(a, b, id_a, PACKETS, b"a"),
                           "b to a": await exchange(b, a, id_b, PACKETS, b"b")}
                # The open match stays with the retiring worker; new pages reach the new one.
                await asyncio.get_running_loop().run_in_executor(None, self.reload)
                c = await connect(self.port, self.tls)
                await send(c, {"type": "ping"})
                await c.close()
                results["after reload"] = await exchange(a, b, id_a, BATCH, b"r")
                # Idle past one keep-alive interval: the relay's pings (answered by the
                # client library) keep the tunnel open, so the proxy must not cut it.
                await asyncio.sleep(IDLE_SECONDS)
                results["after idle"] = await exchange(b, a, id_b, BATCH, b"i")
                return results
            finally:
                await a.close()
                await b.close()
        results = asyncio.run(asyncio.wait_for(go(), 120))
        self.assertEqual(results, {k: True for k in results})

    def test_connections_per_address_are_capped(self):
        async def go():
            sockets = []
            try:
                for _ in range(PER_ADDRESS):
                    sockets.append(await connect(self.port, self.tls))
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                    sockets.append(await connect(self.port, self.tls))
                return refused.exception.status_code
            finally:
                for ws in sockets:
                    await ws.close()
        self.assertEqual(asyncio.run(asyncio.wait_for(go(), 60)), 429)


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class NginxNamesTheClient(unittest.TestCase):
    def test_forged_forwarded_for_counts_as_the_address_nginx_saw(self):
        relay = trusting_relay()
        self.addCleanup(relay.stop)
        directory, tls, port, nginx, _ = start_nginx(f"[::1]:{relay.port}")
        self.addCleanup(shutil.rmtree, directory, True)
        self.addCleanup(nginx.stop)
        admitted, status = asyncio.run(asyncio.wait_for(refused_after_forged_headers(port, tls), 60))
        # The relay's own refusal (nginx would answer 429, and only after 16).
        self.assertEqual((admitted, status), (RELAY_PER_ADDRESS, 503))


@unittest.skipUnless(shutil.which("haproxy") or os.path.exists("/usr/sbin/haproxy"), "haproxy is not installed")
class HaproxyInFront(unittest.TestCase):
    def test_shipped_configuration_carries_a_match(self):
        relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}).start()
        self.addCleanup(relay.stop)
        port, tls = start_haproxy(self, f"127.0.0.1:{relay.port}")

        async def go():
            a, b, id_a, id_b = await start_two(port, tls)
            try:
                return (await exchange(a, b, id_a, PACKETS, b"a"),
                        await exchange(b, a, id_b, PACKETS, b"b"))
            finally:
                await a.close()
                await b.close()
        self.assertEqual(asyncio.run(asyncio.wait_for(go(), 60)), (True, True))

    def test_forged_forwarded_for_counts_as_the_address_haproxy_saw(self):
        relay = trusting_relay()
        self.addCleanup(relay.stop)
        port, tls = start_haproxy(self, f"[::1]:{relay.port}")
        admitted, status = asyncio.run(asyncio.wait_for(refused_after_forged_headers(port, tls), 60))
        self.assertEqual((admitted, status), (RELAY_PER_ADDRESS, 503))


if __name__ == "__main__":
    unittest.main()
