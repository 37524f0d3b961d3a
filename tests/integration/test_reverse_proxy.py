"""The shipped reverse-proxy configurations in front of the real relay, over
loopback: nginx with a certificate made here carries a browser-like wss:// match
(create, join, start, hundreds of packets both ways), survives its own reload and an
idle spell longer than the relay's keep-alive, and caps connections per address;
HAProxy's configuration passes its own check and carries a match too."""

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


def connect(port, tls):
    return websockets.client.connect(f"wss://localhost:{port}/rooms", origin=ORIGIN, ssl=tls,
                                     ping_interval=None, max_size=None, open_timeout=10,
                                     close_timeout=2)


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


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class NginxInFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        os.chmod(cls.dir, 0o755)  # nginx workers may run as another user
        cert, key = make_certificate(cls.dir)
        cls.tls = client_tls(cert)
        cls.relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}).start()
        cls.port = free_port()
        with open(os.path.join(SOURCE, "deploy", "nginx", "quorvantis-relay.conf")) as f:
            site = f.read()
        site = replace_once(site, "    listen 443 ssl http2;\n", f"    listen 127.0.0.1:{cls.port} ssl http2;\n")
        site = replace_once(site, "    listen [::]:443 ssl http2;\n", "")
        site = replace_once(site, "/etc/ssl/relay.example.org/fullchain.pem", cert)
        site = replace_once(site, "/etc/ssl/relay.example.org/privkey.pem", key)
        site = site.replace("http://127.0.0.1:8090", f"http://127.0.0.1:{cls.relay.port}")
        with open(os.path.join(cls.dir, "site.conf"), "w") as f:
            f.write(site)
        cls.error_log = os.path.join(cls.dir, "error.log")
        conf = os.path.join(cls.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
pid {cls.dir}/nginx.pid;
error_log {cls.error_log} notice;
worker_processes 1;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {cls.dir}/body;
    proxy_temp_path {cls.dir}/proxy;
    fastcgi_temp_path {cls.dir}/fastcgi;
    uwsgi_temp_path {cls.dir}/uwsgi;
    scgi_temp_path {cls.dir}/scgi;
    include {cls.dir}/site.conf;
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        check = subprocess.run([nginx, "-t", "-p", cls.dir, "-c", conf, "-e", cls.error_log],
                               capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stderr
        cls.nginx = Proxy([nginx, "-p", cls.dir, "-c", conf, "-e", cls.error_log], cls.error_log)
        cls.nginx.start(lambda: listening(cls.port))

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


@unittest.skipUnless(shutil.which("haproxy") or os.path.exists("/usr/sbin/haproxy"), "haproxy is not installed")
class HaproxyInFront(unittest.TestCase):
    def test_shipped_configuration_carries_a_match(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory, True)
        cert, key = make_certificate(directory)
        bundle = os.path.join(directory, "bundle.pem")
        with open(bundle, "w") as out, open(cert) as c, open(key) as k:
            out.write(c.read() + k.read())
        port = free_port()
        relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN}).start()
        self.addCleanup(relay.stop)
        with open(os.path.join(SOURCE, "deploy", "haproxy", "quorvantis-relay.cfg")) as f:
            cfg = f.read()
        cfg = replace_once(cfg, "    bind :443 ssl crt /etc/haproxy/certs/relay.example.org.pem",
                           f"    bind 127.0.0.1:{port} ssl crt {bundle}")
        cfg = re.sub(r"(?m)^    bind :::443 .*\n", "", cfg)
        cfg = replace_once(cfg, "127.0.0.1:8090", f"127.0.0.1:{relay.port}")
        path = os.path.join(directory, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(cfg)
        haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
        check = subprocess.run([haproxy, "-c", "-f", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        proxy = Proxy([haproxy, "-db", "-f", path], None).start(lambda: listening(port))
        self.addCleanup(proxy.stop)
        tls = client_tls(cert)

        async def go():
            a, b, id_a, id_b = await start_two(port, tls)
            try:
                return (await exchange(a, b, id_a, PACKETS, b"a"),
                        await exchange(b, a, id_b, PACKETS, b"b"))
            finally:
                await a.close()
                await b.close()
        self.assertEqual(asyncio.run(asyncio.wait_for(go(), 60)), (True, True))


if __name__ == "__main__":
    unittest.main()
