"""Run the relay binary in integration tests and talk plain HTTP to it.

The binary is taken from the environment variable QV_RELAY_BINARY (CTest sets it).
Everything here talks to loopback only.

    from relay import Relay, free_port, http_request, run

    # Public relay mode on a free loopback port; returns once the listening line
    # "Quorvantis relay listening on 127.0.0.1:PORT" is on standard error.
    with Relay(env={"QUORVANTIS_ORIGINS": "http://test.invalid"}) as relay:
        res = http_request(relay.port, "GET", "/health")
        assert res.status == 200 and res.body == b"ok\\n"
    assert relay.exit_status == 0        # leaving the block sends SIGTERM and waits

    # A short-lived run (command-line checks): CompletedProcess with bytes.
    done = run(["--help"])

API
  binary() -> str                      path of the relay binary
  free_port(host="127.0.0.1") -> int   a TCP port that was free a moment ago
  run(args=(), env=None, timeout=10, input=None) -> subprocess.CompletedProcess
  Relay(args=(), env=None, host="127.0.0.1", port=None, wait_listening=True,
        timeout=10, stdin=None)
      .start() -> self                 also done by `with`
      .host, .port, .bind              the address given in QUORVANTIS_BIND
      .proc                            the subprocess.Popen object
      .wait_for_line(pattern, stream="stderr", timeout=10) -> str
                                       first line (old or new) matching the regular
                                       expression; raises if the process ends first
      .stop(sig=signal.SIGTERM, timeout=10) -> int    sends sig, returns exit status
      .wait_exit(timeout=10) -> int
      .stdout, .stderr -> str          everything written so far
      .exit_status                     None while running
  http_request(port, method="GET", path="/", headers=None, body=None,
               host="127.0.0.1", timeout=5) -> Response(status, headers, body)
      headers: dict of lower-case name -> value (last one wins); body: bytes.

Environment of the started relay: the test process's environment without any
QUORVANTIS_* variable, then `env` applied on top (a value of None removes the
variable). QUORVANTIS_BIND is set to host:port unless `env` names it.
"""

import http.client
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest
from collections import namedtuple

Response = namedtuple("Response", "status headers body")


def binary():
    path = os.environ.get("QV_RELAY_BINARY")
    if not path:
        raise RuntimeError("QV_RELAY_BINARY is not set")
    return path


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _environment(env):
    merged = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANTIS_")}
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = value
    return merged


def run(args=(), env=None, timeout=10, input=None):
    """Runs the binary to its end and returns the CompletedProcess (bytes)."""
    return subprocess.run([binary(), *args], env=_environment(env), input=input,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


class _Lines:
    """Lines of one output stream, collected by a reader thread."""

    def __init__(self, pipe, cond):
        self.lines = []
        self.closed = False
        self._cond = cond
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", errors="replace"))
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def join(self, timeout):
        self._thread.join(timeout)


class Relay:
    def __init__(self, args=(), env=None, host="127.0.0.1", port=None, wait_listening=True,
                 timeout=10, stdin=None):
        self.args = list(args)
        self.env = dict(env or {})
        self.host = host
        self._fixed_port = port
        self.port = port
        self.wait_listening = wait_listening
        self.timeout = timeout
        self.stdin = stdin
        self.proc = None
        self.exit_status = None
        self._cond = threading.Condition()
        self._out = self._err = None

    @property
    def bind(self):
        return self.env.get("QUORVANTIS_BIND") or self._bind_text()

    def _bind_text(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    def start(self):
        # A port chosen by free_port can be taken by someone else before the relay
        # binds it; only then is another one tried.
        for attempt in range(3):
            if self._fixed_port is None:
                self.port = free_port(self.host)
            self._spawn()
            if not self.wait_listening:
                return self
            try:
                self.wait_for_line(r"^Quorvantis relay listening on ", timeout=self.timeout)
                return self
            except RuntimeError:
                lost_race = "Address already in use" in self.stderr
                self.wait_exit(self.timeout)
                if self._fixed_port is not None or "QUORVANTIS_BIND" in self.env or not lost_race \
                        or attempt == 2:
                    raise
        return self

    def _spawn(self):
        env = dict(self.env)
        env.setdefault("QUORVANTIS_BIND", self._bind_text())
        self.exit_status = None
        self.proc = subprocess.Popen([binary(), *self.args], env=_environment(env),
                                     stdin=self.stdin if self.stdin is not None else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _Lines(self.proc.stdout, self._cond)
        self._err = _Lines(self.proc.stderr, self._cond)

    @property
    def stdout(self):
        with self._cond:
            return "".join(self._out.lines) if self._out else ""

    @property
    def stderr(self):
        with self._cond:
            return "".join(self._err.lines) if self._err else ""

    def wait_for_line(self, pattern, stream="stderr", timeout=10):
        regex = re.compile(pattern)
        lines = self._err if stream == "stderr" else self._out
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for line in lines.lines[seen:]:
                    if regex.search(line):
                        return line
                seen = len(lines.lines)
                if lines.closed:
                    raise RuntimeError(f"relay ended before {pattern!r} on {stream}; "
                                       f"stderr: {''.join(self._err.lines)!r}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"no {pattern!r} on {stream} within {timeout} s; "
                                       f"stderr: {''.join(self._err.lines)!r}")
                self._cond.wait(left)

    def wait_exit(self, timeout=10):
        try:
            self.exit_status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        finally:
            self._out.join(timeout)
            self._err.join(timeout)
            for pipe in (self.proc.stdout, self.proc.stderr, self.proc.stdin):
                if pipe is not None:
                    pipe.close()
        return self.exit_status

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc is not None and self.exit_status is None:
            self.stop()
        return False


def http_request(port, method="GET", path="/", headers=None, body=None, host="127.0.0.1",
                 timeout=5):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        return Response(res.status, {k.lower(): v for k, v in res.getheaders()}, data)
    finally:
        conn.close()


class RelayTestCase(unittest.TestCase):
    """One public relay for a whole test class, admitting pages of `origin`;
    its port is `cls.port`."""

    origin = "http://test.invalid"

    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(env={"QUORVANTIS_ORIGINS": cls.origin}).start()
        cls.port = cls.relay.port

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
