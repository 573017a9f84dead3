"""End-to-end harness: starts the real service binary with the simulated vision library on a
temporary data folder and talks JSON lines to it as the desktop application does."""
import json
import os
import select
import subprocess
import time
import uuid

import pytest

BUILD_DIR = os.environ.get("KV77_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "default")
SERVICE_BIN = os.path.abspath(os.path.join(BUILD_DIR, "korvane77-service"))
SIM_LIB = os.path.abspath(os.path.join(BUILD_DIR, "korvane77_native.so"))
SIM_NOCALL_LIB = os.path.abspath(os.path.join(BUILD_DIR, "korvane77_native_nocall.so"))
TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

DEFAULT_TIMEOUT = 10.0


class SimControl:
    """The simulated library's control folder and request log."""

    def __init__(self, folder, log_path):
        self.folder = folder
        self.log_path = log_path
        os.makedirs(folder, exist_ok=True)
        self._seq = 0

    def send(self, actions):
        """Writes one control file (an action object or a list of them) atomically."""
        self._seq += 1
        name = f"{self._seq:06d}-{uuid.uuid4().hex}.json"
        tmp = os.path.join(self.folder, name + ".tmp")
        with open(tmp, "w") as f:
            json.dump(actions, f)
        os.rename(tmp, os.path.join(self.folder, name))

    def log_lines(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, "rb") as f:
            return [line.decode() for line in f.read().splitlines() if line]

    def requests(self, command=None):
        """Runtime requests as parsed objects, optionally only those with the given command."""
        out = []
        for line in self.log_lines():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict) and "export" not in value and "control_error" not in value:
                if command is None or value.get("command") == command:
                    out.append(value)
        return out

    def wait_for(self, predicate, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = predicate(self)
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError("simulator log condition not met in time")


class Service:
    """One running service process."""

    def __init__(self, data_dir, journal_name="journal.sqlite", library=None, env=None, args=None,
                 cwd=None, sim_control=True, binary=None, closed=()):
        self.data_dir = data_dir
        self.journal = os.path.join(data_dir, journal_name) if journal_name else None
        full_env = dict(os.environ)
        full_env["NO_PROXY"] = "127.0.0.1,localhost"
        full_env["no_proxy"] = "127.0.0.1,localhost"
        self.sim = SimControl(os.path.join(data_dir, "sim-control"), os.path.join(data_dir, "sim-log.jsonl"))
        full_env["KV77_SIM_LOG"] = self.sim.log_path
        if sim_control:
            full_env["KV77_SIM_CONTROL"] = self.sim.folder
        full_env.setdefault("KV77_KEY_DIR", os.path.join(data_dir, "keys"))
        if env:
            full_env.update(env)
        if args is None:
            args = [self.journal, library or SIM_LIB]
        argv = [binary or SERVICE_BIN, *args]
        if closed:
            # The standard descriptors named in `closed` (0, 1, 2) are closed when the service starts;
            # the shell's exec keeps the process id.
            argv = ["/bin/sh", "-c", 'exec "$@" ' + " ".join(f"{fd}>&-" for fd in closed), "sh", *argv]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd or data_dir)
        self._buf = b""
        self._next_id = 1000

    # -- raw I/O --
    def write(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def _fill(self, deadline):
        fd = self.proc.stdout.fileno()
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no output from the service in time")
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            raise TimeoutError("no output from the service in time")
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            raise EOFError("service closed its standard output")
        self._buf += chunk

    def read_line(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            self._fill(deadline)
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()

    def read_bytes(self, n, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self._buf) < n:
            self._fill(deadline)
        data, self._buf = self._buf[:n], self._buf[n:]
        return data

    def read_rest(self, timeout=DEFAULT_TIMEOUT):
        """Everything the service still writes until it closes its standard output."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._fill(deadline)
            except EOFError:
                data, self._buf = self._buf, b""
                return data

    def read_json(self, timeout=DEFAULT_TIMEOUT):
        return json.loads(self.read_line(timeout))

    def no_output_within(self, seconds):
        """True when nothing at all arrives on standard output within the time."""
        if self._buf:
            return False
        ready, _, _ = select.select([self.proc.stdout.fileno()], [], [], seconds)
        return not ready

    # -- protocol --
    def ready(self, timeout=DEFAULT_TIMEOUT):
        msg = self.read_json(timeout)
        assert msg["type"] == "service_ready", msg
        return msg

    def send(self, request):
        self.write(json.dumps(request, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")

    def reply(self, timeout=DEFAULT_TIMEOUT):
        """The next reply line, skipping (and keeping) local event lines."""
        while True:
            msg = self.read_json(timeout)
            if msg.get("type") == "local_event":
                self.events.append(msg)
                continue
            return msg

    def request(self, command, timeout=DEFAULT_TIMEOUT, **params):
        self._next_id += 1
        req = {"id": self._next_id, "command": command, **params}
        self.send(req)
        rep = self.reply(timeout)
        assert rep.get("id") == self._next_id, rep
        return rep

    def replies_before_marker(self, data: bytes, timeout=DEFAULT_TIMEOUT):
        """Writes raw input, then a "snapshot" marker request; returns the raw reply lines that
        arrived before the marker's reply (checked to be the snapshot answer)."""
        self._next_id += 1
        marker = f"marker-{self._next_id}"
        self.write(data + b'\n{"command":"snapshot","id":"' + marker.encode() + b'"}\n')
        before = []
        while True:
            line = self.read_line(timeout)
            msg = json.loads(line)
            if msg.get("id") == marker and msg.get("type") == "reply":
                assert msg.get("ok") is True and isinstance(msg.get("result"), dict), msg
                return before
            before.append(line)

    events: list

    def wait(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise

    def stderr_text(self):
        return self.proc.stderr.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path)


@pytest.fixture
def start_service(data_dir):
    """Factory: start_service(**kwargs) starts a service; all are stopped after the test."""
    started = []

    def factory(**kwargs):
        kwargs.setdefault("data_dir", data_dir)
        svc = Service(**kwargs)
        svc.events = []
        started.append(svc)
        return svc

    yield factory
    for svc in started:
        svc.stop()


@pytest.fixture
def service(start_service):
    """A running service whose ServiceReady line has been read."""
    svc = start_service()
    svc.ready_msg = svc.ready()
    return svc

from cloud_fixtures import *  # noqa
