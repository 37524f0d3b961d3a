"""Start the relay in home relay mode on 127.0.0.1 and talk to its three servers.

    with HomeRelay(state_dir) as home:      # waits for the banner and both ports
        home.http_port, home.tls_port, home.token, home.fingerprint
        home.restart()                       # same ports and state, a new token
        home.stop(); home.start_again()      # the same in two steps
        res = http_request(home.http_port, "GET", "/status")
        ctx = home.tls_client()              # trusts only the relay's ca.crt

    # An environment value may depend on the ports chosen at start:
    HomeRelay(state_dir, env={"QUORVANTIS_ORIGINS": lambda home: f"https://127.0.0.1:{home.tls_port}"})

Everything here talks to loopback only.
"""

import os
import re
import socket
import ssl
import time

from relay import Relay, free_port

ORIGIN = "http://test.invalid"


def wait_accepting(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class HomeRelay:
    def __init__(self, state_dir, extra_args=(), env=None, browser=False):
        self.state_dir = state_dir
        self.extra_args = list(extra_args)
        self.env = {"QUORVANTIS_ORIGINS": ORIGIN, **(env or {})}
        self.browser = browser
        self.relay = None

    def args(self):
        args = ["--lan", "--lan-ip", "127.0.0.1", "--lan-state", self.state_dir,
                "--lan-http-port", str(self.http_port), "--lan-tls-port", str(self.tls_port)]
        if not self.browser:
            args.append("--no-browser")
        return args + self.extra_args

    def start(self):
        for attempt in range(3):
            self.http_port = free_port()
            self.tls_port = free_port()
            if self.http_port == self.tls_port:
                continue
            try:
                return self._launch()
            except (RuntimeError, OSError):
                lost_race = "Address already in use" in self.relay.stderr
                self.relay.stop()
                if not lost_race or attempt == 2:
                    raise
        raise RuntimeError("no free port pair")

    def restart(self):
        """Stops the relay and starts it again on the same ports and state, as a
        person does with Ctrl+C and the same command: a new host token."""
        self.relay.stop()
        return self.start_again()

    def start_again(self):
        """Starts a stopped relay on the ports and state it had."""
        return self._launch()

    def _launch(self):
        env = {k: (v(self) if callable(v) else v) for k, v in self.env.items()}
        self.relay = Relay(self.args(), env=env, wait_listening=False)
        self.relay.start()
        self.relay.wait_for_line(r"^CA SHA-256: ", stream="stdout")
        self._read_banner()
        wait_accepting(self.http_port)
        wait_accepting(self.tls_port)
        return self

    def _read_banner(self):
        self.token = re.search(r"^Host controls: http://127\.0\.0\.1:\d+/#host=([0-9a-f]{32})$",
                               self.relay.stdout, re.M).group(1)
        self.fingerprint = re.search(r"^CA SHA-256: (\S+)$", self.relay.stdout, re.M).group(1)

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.http_port}"

    def tls_client(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(cafile=os.path.join(self.state_dir, "ca.crt"))
        return ctx

    def stop(self, sig=None):
        return self.relay.stop() if sig is None else self.relay.stop(sig)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.relay is not None and self.relay.exit_status is None:
            self.relay.stop()
        return False
