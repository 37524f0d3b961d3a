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
                self.assertEqual(done.stdout, USAGE)
                self.assertEqual(done.stderr, b"")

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
        with Relay(args=["--foo", "bar", "--la"]) as relay:
            self.assertEqual(http_request(relay.port, "GET", "/health").status, 200)
        self.assertEqual(relay.exit_status, 0)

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
            self.assertEqual(relay.stderr, "Quorvantis relay listening on 127.0.0.1:8090\n")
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
