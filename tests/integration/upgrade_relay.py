"""The relay in public relay mode, followed across upgrades in place.

The relay is started from a copy of its binary in a directory of the caller's, so
that the file at the path it was started from can be swapped (removed, replaced by
another build or by a wrapper script) as a package upgrade would. Every process of
the relay writes to the same standard error, so one list of lines holds the event
log of all of them.

    relay = UpgradableRelay(directory, env={...}).start()
    done = relay.upgrade()                # SIGHUP, then the events of a hand-over
    relay.reap(done.old_pid)              # 0: the old process answered its HTTP and left
    relay.stop()                          # SIGTERM to the current main process

The calling process becomes a child subreaper: a new relay process, orphaned when
the old one exits, becomes its child, so its exit status can be read too.

Loopback only.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import threading
import time
from collections import namedtuple

from relay import _Lines, _environment, binary, free_port

PR_SET_CHILD_SUBREAPER = 36
_FIELD = re.compile(r'([a-z_]+)=("(?:[^"\\]|\\.)*"|\S*)')

Upgrade = namedtuple("Upgrade", "old_pid new_pid started complete restored since")


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def event_fields(line):
    """{'event': ..., key: value} of one event log line; None for any other line."""
    if not line.startswith("event="):
        return None
    out = {}
    for key, value in _FIELD.findall(line.rstrip("\n")):
        if value.startswith('"'):
            value = re.sub(r'\\(.)', lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)),
                           value[1:-1])
        out[key] = value
    return out


def other_format_binary():
    """The build that writes and reads a state format two versions ahead, next to the relay."""
    return os.path.join(os.path.dirname(os.path.abspath(binary())), "quorvantis-relay-other-format")


def process_state(pid):
    """The one-letter state of /proc/PID/stat ('T' once stopped), or None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


class UpgradeFailed(AssertionError):
    pass


class UpgradableRelay:
    def __init__(self, directory, env=None, metrics=False, origins=()):
        self.dir = directory
        self.path = os.path.join(directory, "quorvantis-relay")
        shutil.copy2(binary(), self.path)
        self.env = dict(env or {})
        self.metrics = metrics
        self.origins = list(origins)
        self.port = self.metrics_port = None
        self.proc = None
        self.pid = None
        self.pids = []          # every main process this run has had
        self._cond = threading.Condition()
        self._err = self._out = None

    # ---- the file at the relay's path ------------------------------------------------

    def install(self, source):
        """Puts a copy of `source` at the relay's path, replacing the file (a new inode,
        as dpkg leaves it)."""
        staged = self.path + ".new"
        shutil.copy2(source, staged)
        os.replace(staged, self.path)

    def install_real(self):
        self.install(binary())

    def remove_binary(self):
        os.unlink(self.path)

    def install_script(self, body):
        """A shell script at the relay's path; `body` ends by starting the real binary."""
        staged = self.path + ".new"
        with open(staged, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(staged, 0o755)
        os.replace(staged, self.path)

    def install_stop_wrapper(self):
        """The real binary with the test hook that stops the new process after it took
        the state and before it confirms."""
        self.install_script(f'exec env QUORVANTIS_TEST_UPGRADE_STOP=1 "{os.path.abspath(binary())}" "$@"')

    def install_gated_wrapper(self, fifo):
        """The real binary, started only once a line is written to `fifo`: an upgrade
        that stays in progress, waiting for the new process to say hello."""
        self.install_script(f'read go < "{fifo}"\nexec "{os.path.abspath(binary())}" "$@"')

    # ---- start, stop --------------------------------------------------------------

    def start(self, timeout=30):
        for attempt in range(3):
            self.port = free_port()
            env = dict(self.env)
            env["QUORVANTIS_BIND"] = f"127.0.0.1:{self.port}"
            origins = self.origins + [f"http://127.0.0.1:{self.port}"]
            env.setdefault("QUORVANTIS_ORIGINS", ",".join(origins))
            if self.metrics:
                self.metrics_port = free_port()
                env["QUORVANTIS_METRICS_BIND"] = f"127.0.0.1:{self.metrics_port}"
            self.proc = subprocess.Popen([self.path], env=_environment(env), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self._out = _Lines(self.proc.stdout, self._cond)
            self._err = _Lines(self.proc.stderr, self._cond)
            self.pid = self.proc.pid
            self.pids = [self.pid]
            try:
                self.wait_event("relay_started", 0, timeout=timeout)
                if self.metrics:
                    self.wait_event("metrics_listening", 0, timeout=timeout)
                return self
            except RuntimeError:
                lost_race = "Address already in use" in self.stderr
                self.proc.wait(timeout)
                if not lost_race or attempt == 2:
                    raise
        return self

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Signals the current main process and returns its exit status."""
        self.signal(sig)
        return self.reap(self.pid, timeout)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def kill_everything(self):
        """Clean-up after a failed test: SIGKILL to every process of this run still alive."""
        # Every process an upgrade started, whether or not the test followed it.
        started = [int(f["new_pid"]) for f in self.events("upgrade_started") if f.get("new_pid", "").isdigit()]
        for pid in dict.fromkeys(self.pids + started):
            if process_state(pid) not in (None, "Z"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for pid in self.pids:
            try:
                self.reap(pid, 5)
            except Exception:
                pass
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()

    def reap(self, pid, timeout=20):
        """Waits for the process to end and returns its exit status (negative: its signal).
        The first process is our own child; every later one became ours when its
        parent, the process before it, exited."""
        if pid == self.proc.pid:
            return self.proc.wait(timeout)
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            fd = None
        if fd is not None:
            try:
                if not select.select([fd], [], [], timeout)[0]:
                    raise TimeoutError(f"relay process {pid} still runs after {timeout} s")
            finally:
                os.close(fd)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    # ---- the event log ------------------------------------------------------------------

    @property
    def stderr(self):
        with self._cond:
            return "".join(self._err.lines) if self._err else ""

    def mark(self):
        """The index of the next line; pass it as `since` to wait for what follows."""
        with self._cond:
            return len(self._err.lines)

    def events(self, name, since=0):
        with self._cond:
            lines = self._err.lines[since:]
        return [f for f in map(event_fields, lines) if f and f["event"] == name]

    def wait_event(self, names, since, where=lambda f: True, timeout=30):
        """The fields of the first event line at or after `since` whose event is one of
        `names` (one name or a tuple) and that meets `where`."""
        names = (names,) if isinstance(names, str) else tuple(names)
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = since
            while True:
                for line in self._err.lines[seen:]:
                    fields = event_fields(line)
                    if fields and fields["event"] in names and where(fields):
                        return fields
                seen = max(seen, len(self._err.lines))
                if self._err.closed:
                    raise RuntimeError(f"every relay process ended before {names}; stderr: {self.stderr_locked()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"no {names} within {timeout} s; stderr: {self.stderr_locked()}")
                self._cond.wait(left)

    def stderr_locked(self):
        return "".join(self._err.lines[-60:])

    # ---- upgrades -------------------------------------------------------------------

    def hang_up(self):
        """SIGHUP to the main process; returns the mark of the lines that follow."""
        since = self.mark()
        self.signal(signal.SIGHUP)
        return since

    def upgrade(self, timeout=30):
        """One upgrade that must succeed: SIGHUP, `upgrade_started`, the old process's
        `upgrade_complete` and the new one's `upgrade_restored`. The new process is the
        main process from here on. The old one may still be answering HTTP: reap it."""
        old = self.pid
        since = self.hang_up()
        started = self.wait_event("upgrade_started", since, timeout=timeout)
        new = int(started["new_pid"])
        self.pids.append(new)
        outcome = self.wait_event(("upgrade_complete", "upgrade_failed"), since, timeout=timeout)
        if outcome["event"] == "upgrade_failed":
            raise UpgradeFailed(f"upgrade failed: {outcome.get('reason')!r}")
        restored = self.wait_event("upgrade_restored", since, lambda f: f.get("pid") == str(new), timeout=timeout)
        self.pid = new
        return Upgrade(old, new, started, outcome, restored, since)
