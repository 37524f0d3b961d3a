"""Command line and environment of the real binary: standard output, standard
error and exit status."""

import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

from relay import Relay, free_port, http_request, run

USAGE = (b"Quorvantis LAN relay\n"
         b"Double-click on Windows, or run --lan.\n"
         b"Options: --lan-ip IP --lan-state DIRECTORY --lan-http-port 8081 --lan-tls-port 8443 --no-browser\n"
         b"PTT and notifications are disabled. Close the console or press Ctrl+C to exit.\n")

VARIABLES = [b"QUORVANTIS_BIND", b"QUORVANTIS_ORIGINS", b"QUORVANTIS_TRUSTED_PROXIES",
             b"QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", b"QUORVANTIS_MAX_ROOMS_PER_ADDRESS",
             b"QUORVANTIS_METRICS_BIND"]


class HelpAndErrors(unittest.TestCase):
    def test_help_wins_wherever_it_stands(self):
        cases = [
            ["--help"],
            ["-h"],
            ["--lan", "--help"],
            ["--foo", "-h"],
            ["--lan", "--bogus", "--help"],
            ["--lan", "--lan-http-port", "0", "-h"],
            ["--lan-ip", "--help"],  # "--help" would otherwise be read as the address
        ]
        for args in cases:
            with self.subTest(args=args):
                done = run(args)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, b"")
                # The household's text first, unchanged; then public relay mode and
                # its environment, the same text whatever else stood there.
                self.assertTrue(done.stdout.startswith(USAGE), done.stdout)
                self.assertEqual(done.stdout, run(["--help"]).stdout)
                for needle in VARIABLES + [b"public relay mode", b"--check", b"--version", b"/readyz"]:
                    self.assertIn(needle, done.stdout[len(USAGE):])

    def test_errors(self):
        cases = [
            (["--lan", "--foo"], "Unknown option: --foo. Use --help."),
            (["--lan", "--foo", "--bar"], "Unknown option: --foo. Use --help."),
            (["--lan-x"], "Unknown option: --lan-x. Use --help."),
            (["--lan", "--lan-ip"], "Missing LAN IP"),
            (["--lan", "--lan-state"], "Missing state directory"),
            (["--lan", "--lan-http-port"], "Missing HTTP port"),
            (["--lan", "--lan-tls-port"], "Missing TLS port"),
            (["--lan", "--lan-ip", "--no-browser"], "--lan-ip: invalid IPv4 address syntax"),
            (["--lan", "--lan-ip", "10.0.0.300"], "--lan-ip: invalid IPv4 address syntax"),
            (["--lan", "--lan-http-port", "65536"],
             "--lan-http-port: \"65536\" is not a port number; use a number from 1 to 65535."),
            (["--lan", "--lan-http-port", ""],
             "--lan-http-port: \"\" is not a port number; use a number from 1 to 65535."),
            (["--lan", "--lan-http-port", "-80"],
             "--lan-http-port: \"-80\" is not a port number; use a number from 1 to 65535."),
            (["--lan", "--lan-tls-port", "++9443"],
             "--lan-tls-port: \"++9443\" is not a port number; use a number from 1 to 65535."),
            (["--lan", "--lan-http-port", "8443"],
             "Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both 8443 "
             "(unless given, they are 8081 and 8443); give one of them another number."),
            (["--lan", "--lan-tls-port", "0"],
             "Choose two different nonzero ports: --lan-tls-port is 0; use numbers from 1 to 65535."),
            # "+9443" is read as 9443: it collides with the HTTP port given as 9443.
            (["--lan", "--lan-tls-port", "+9443", "--lan-http-port", "9443"],
             "Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both 9443 "
             "(unless given, they are 8081 and 8443); give one of them another number."),
            # Without "--lan" an option starting with "--lan-" still selects home relay mode.
            (["--lan-http-port", "8443"],
             "Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both 8443 "
             "(unless given, they are 8081 and 8443); give one of them another number."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run(args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr, message.encode() + b"\n")

    def test_argument_that_is_not_utf8_stops_the_process(self):
        for args in ([b"\xff"], [b"--help", b"\xc3\x28"], [b"--lan", b"--lan-state", b"/tmp/\xff"]):
            with self.subTest(args=args):
                done = run(args)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, b"")
                self.assertNotIn(b"listening", done.stderr)


class VersionAndCheck(unittest.TestCase):
    def test_version(self):
        for args in (["--version"], ["--foo", "--version"], ["--lan", "--version"]):
            with self.subTest(args=args):
                done = run(args)
                self.assertEqual(done.returncode, 0)
                self.assertRegex(done.stdout.decode(), r"^quorvantis-relay \d+\.\d+\.\d+\n$")
                self.assertEqual(done.stderr, b"")
        # Help wins over it as over everything.
        self.assertTrue(run(["--version", "--help"]).stdout.startswith(USAGE))

    def test_check_says_what_the_relay_would_do_and_binds_nothing(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [
                # env, status, lines on standard output, standard error
                ({}, 0, ["mode: public relay", "listen: plain HTTP on 127.0.0.1:8090 (default)",
                         "origins: https://quorvantis.com (default)", "metrics: off", "the relay would start"], ""),
                # A port in use is not tried: the running relay holds its own.
                ({"QUORVANTIS_BIND": f"127.0.0.1:{port}", "QUORVANTIS_ORIGINS": "quorvantis.com"}, 0,
                 [f"listen: plain HTTP on 127.0.0.1:{port}", "origins: quorvantis.com", "the relay would start"],
                 'warning: QUORVANTIS_ORIGINS: "quorvantis.com" has no scheme, which every origin a browser sends '
                 'has; write "https://quorvantis.com"\n'),
                ({"QUORVANTIS_BIND": "127.0.0.1"}, 1, ["the relay would not start"],
                 'bind relay listener: QUORVANTIS_BIND: invalid socket address syntax: "127.0.0.1"\n'),
                ({"QUORVANTIS_METRICS_BIND": "localhost:8090"}, 1, ["the relay would not start"],
                 "bind metrics listener: localhost:8090 is the relay's own address (QUORVANTIS_BIND=127.0.0.1:8090); "
                 "give QUORVANTIS_METRICS_BIND a port of its own, for example QUORVANTIS_METRICS_BIND=127.0.0.1:9464\n"),
                ({"QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS": "none"}, 1, ["the relay would not start"],
                 "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS must be a whole number of at least 1\n"),
            ]
            for env, status, lines, err in cases:
                with self.subTest(env=env):
                    done = run(["--check"], env=env)
                    self.assertEqual(done.returncode, status, done.stderr)
                    out = done.stdout.decode().splitlines()
                    for line in lines:
                        self.assertIn(line, out)
                    self.assertEqual(done.stderr.decode(), err)

    def test_check_in_home_relay_mode_asks_nothing_and_creates_nothing(self):
        with tempfile.TemporaryDirectory(prefix="qv-state-") as tmp:
            state = os.path.join(tmp, "state")
            done = run(["--lan", "--check", "--lan-state", state, "--lan-http-port", "9081"])
            self.assertEqual(done.returncode, 0, done.stderr)
            out = done.stdout.decode().splitlines()
            for line in ["mode: home relay (--lan)", f"state directory: {state}",
                         "LAN address: chosen at start from this machine's addresses",
                         "onboarding page: plain HTTP on port 9081", "the relay would start"]:
                self.assertIn(line, out)
            self.assertFalse(os.path.exists(state))
            self.assertEqual(run(["--lan", "--check", "--lan-http-port", "8443"]).returncode, 1)


class HomeRelayPortInUse(unittest.TestCase):
    """The commonest first-evening mistake: a port already taken, most often by a
    second copy of the relay. It ends before the banner, with advice."""

    def test_port_in_use_ends_with_status_one_and_nothing_on_standard_output(self):
        with tempfile.TemporaryDirectory(prefix="qv-state-") as tmp:
            state = os.path.join(tmp, "state")
            for option in ("--lan-http-port", "--lan-tls-port"):
                with self.subTest(option=option), socket.socket() as taken:
                    taken.bind(("127.0.0.1", 0))
                    taken.listen()
                    port = taken.getsockname()[1]
                    other = free_port()
                    ports = {"--lan-http-port": other, "--lan-tls-port": other, option: port}
                    done = run(["--lan", "--lan-ip", "127.0.0.1", "--lan-state", state, "--no-browser",
                                "--lan-http-port", str(ports["--lan-http-port"]),
                                "--lan-tls-port", str(ports["--lan-tls-port"])])
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual(done.stderr.decode(),
                                     f"LAN relay: Cannot listen on 127.0.0.1:{port}: Address already in use. "
                                     "The relay may already be running in another window; close it there, "
                                     f"or choose another port with {option}.\n")
                    # Nothing was written: the state directory is not even created.
                    self.assertFalse(os.path.exists(state))


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except ConnectionRefusedError:
        return True


class SecondSignal(unittest.TestCase):
    """After the first signal the relay lets HTTP exchanges finish (up to the
    request timeout); a second one means "now"."""

    def test_second_signal_ends_the_process_while_an_exchange_drains(self):
        for first, second in ((signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGINT),
                              (signal.SIGTERM, signal.SIGTERM)):
            with self.subTest(first=first.name, second=second.name):
                relay = Relay().start()
                try:
                    with socket.create_connection(("127.0.0.1", relay.port), timeout=5) as client:
                        # One whole exchange proves the connection is being served; then the
                        # first line of another request leaves an exchange in progress.
                        client.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n\r\n")
                        self.assertTrue(client.recv(1024).startswith(b"HTTP/1.1 200"))
                        client.sendall(b"GET /health HTTP/1.1\r\n")
                        relay.proc.send_signal(first)
                        deadline = time.monotonic() + 10
                        while not refused(relay.port):  # the first signal closed the listener
                            self.assertLess(time.monotonic(), deadline, "listener still open")
                            time.sleep(0.02)
                        self.assertIsNone(relay.proc.poll(), "the exchange in progress was not waited for")
                        relay.proc.send_signal(second)
                        self.assertEqual(relay.wait_exit(timeout=5), -second)
                finally:
                    if relay.exit_status is None:
                        relay.proc.kill()
                        relay.wait_exit()


class PublicMode(unittest.TestCase):
    def test_unknown_arguments_are_ignored_in_public_mode(self):
        with Relay(args=["--foo", "bar", "--la", "--LAN", "-lan-ip"]) as relay:
            self.assertEqual(http_request(relay.port, "GET", "/health").status, 200)
            # Each one named, in order, before the listening line.
            self.assertEqual(relay.stderr.splitlines()[:6], [
                "ignoring --foo", "ignoring bar", "ignoring --la",
                "ignoring --LAN; home relay mode is --lan", "ignoring -lan-ip; home relay mode is --lan",
                f"Quorvantis relay listening on {relay.bind}"])
        self.assertEqual(relay.exit_status, 0)

    def test_origins_no_browser_sends_are_warned_about_and_the_relay_starts(self):
        cases = [
            ("quorvantis.com", ['warning: QUORVANTIS_ORIGINS: "quorvantis.com" has no scheme, which every origin '
                                'a browser sends has; write "https://quorvantis.com"']),
            ("https://a.test/, https://b.test/play", [
                'warning: QUORVANTIS_ORIGINS: "https://a.test/" ends with a slash, which no browser sends in an '
                'origin; write "https://a.test"',
                'warning: QUORVANTIS_ORIGINS: "https://b.test/play" has a path, which no browser sends in an '
                'origin; write "https://b.test"']),
            ("", ["warning: QUORVANTIS_ORIGINS is set but names no origin: every browser will be refused"]),
            ("https://a.test", []),
        ]
        for origins, warnings in cases:
            with self.subTest(origins=origins), Relay(env={"QUORVANTIS_ORIGINS": origins}) as relay:
                lines = relay.stderr.splitlines()
                self.assertEqual(lines[:len(warnings) + 1],
                                 warnings + [f"Quorvantis relay listening on {relay.bind}"])

    def test_start_and_stop_lines_name_the_settings(self):
        metrics = free_port()
        env = {"QUORVANTIS_ORIGINS": "https://a.test,https://b.test", "QUORVANTIS_TRUSTED_PROXIES": "127.0.0.1",
               "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{metrics}", "QUORVANTIS_MAX_ROOMS_PER_ADDRESS": "3"}
        relay = Relay(env=env).start()
        version = run(["--version"]).stdout.decode().split()[1]
        relay.wait_for_line(r"^event=metrics_listening ")
        self.assertEqual(relay.stop(), 0)
        self.assertEqual(relay.stderr.splitlines(), [
            f"Quorvantis relay listening on {relay.bind}",
            f"event=relay_started version={version} mode=public bind={relay.bind} origins=https://a.test,https://b.test "
            "trusted_proxies=127.0.0.1 max_connections=512 max_connections_per_address=64 max_rooms=64 "
            f"max_rooms_per_address=3 metrics=127.0.0.1:{metrics}",
            f"event=metrics_listening bind=127.0.0.1:{metrics}",
            "event=shutdown signal=SIGTERM",
            "event=relay_stopped status=0",
        ])

    def test_metrics_on_the_relays_own_address_says_so(self):
        port = free_port()
        done = run(env={"QUORVANTIS_BIND": f"127.0.0.1:{port}", "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{port}"})
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         f"bind metrics listener: 127.0.0.1:{port} is the relay's own address "
                         f"(QUORVANTIS_BIND=127.0.0.1:{port}); give QUORVANTIS_METRICS_BIND a port of its own, "
                         "for example QUORVANTIS_METRICS_BIND=127.0.0.1:9464\n")

    def test_default_bind_is_loopback_8090(self):
        # Only where 8090 is free on this machine; the relay must not fight a neighbour.
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 8090))
        except OSError:
            self.skipTest("port 8090 is in use on this machine")
        relay = Relay(env={"QUORVANTIS_BIND": None}, port=8090)
        relay.start()
        try:
            self.assertEqual(relay.stderr.splitlines()[0], "Quorvantis relay listening on 127.0.0.1:8090")
            self.assertEqual(http_request(8090, "GET", "/healthz").body, b"ok\n")
        finally:
            self.assertEqual(relay.stop(), 0)

    def test_bind_that_is_not_utf8_falls_back_to_the_default(self):
        # The environment holds bytes; an undecodable value counts as unset.
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 8090))
        except OSError:
            self.skipTest("port 8090 is in use on this machine")
        env = {"QUORVANTIS_BIND": os.fsdecode(b"127.0.0.1:\xff")}
        relay = Relay(env=env, port=8090)
        relay.start()
        try:
            self.assertIn("listening on 127.0.0.1:8090\n", relay.stderr)
        finally:
            self.assertEqual(relay.stop(), 0)


def upgrade_status(port, origin):
    """Status code of a WebSocket upgrade request to /rooms with this Origin."""
    request = ("GET /rooms HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{port}\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               + (f"Origin: {origin}\r\n" if origin is not None else "")
               + "\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request.encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(1024)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1])


class AllowedOrigins(unittest.TestCase):
    def check(self, env, expectations):
        with Relay(env=env) as relay:
            for origin, status in expectations:
                with self.subTest(env=env, origin=origin):
                    self.assertEqual(upgrade_status(relay.port, origin), status)

    def test_list_is_split_trimmed_and_kept_as_written(self):
        self.check({"QUORVANTIS_ORIGINS": " http://a.test , ,http://b.test"}, [
            ("http://a.test", 101),
            ("http://b.test", 101),
            ("http://a.test:80", 403),
            ("http://a.test/", 403),
            ("HTTP://A.TEST", 403),
            ("https://quorvantis.com", 403),
        ])

    def test_default_is_the_product_site(self):
        self.check({}, [("https://quorvantis.com", 101), ("https://quorvantis.com/", 403),
                        ("http://quorvantis.com", 403), (None, 403)])

    def test_only_commas_and_blanks_admit_nobody(self):
        self.check({"QUORVANTIS_ORIGINS": " , ,\t"}, [("https://quorvantis.com", 403), ("", 403)])


class StateDirectory(unittest.TestCase):
    """Home relay mode creates its state directory first thing; where it lands shows
    how the environment was read."""

    def home_relay_creates(self, env, expected):
        http_port, tls_port = free_port(), free_port()
        args = ["--lan", "--lan-ip", "127.0.0.1", "--no-browser",
                "--lan-http-port", str(http_port), "--lan-tls-port", str(tls_port)]
        relay = Relay(args=args, env=env, wait_listening=False)
        relay.start()
        try:
            deadline = time.monotonic() + 10
            while not os.path.isdir(expected):
                if relay.proc.poll() is not None:
                    relay.wait_exit()
                    self.fail(f"relay ended without creating {expected}: {relay.stderr!r}")
                if time.monotonic() > deadline:
                    self.fail(f"{expected} not created: {relay.stderr!r}")
                time.sleep(0.02)
        finally:
            if relay.exit_status is None:
                relay.stop()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-state-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_xdg_state_home(self):
        self.home_relay_creates({"XDG_STATE_HOME": self.tmp, "HOME": "/nonexistent"},
                                os.path.join(self.tmp, "quorvantis-relay"))

    def test_home_when_xdg_is_unset(self):
        self.home_relay_creates({"XDG_STATE_HOME": None, "HOME": self.tmp},
                                os.path.join(self.tmp, ".local", "state", "quorvantis-relay"))


if __name__ == "__main__":
    unittest.main()
