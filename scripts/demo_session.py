"""A scripted session with the service, as the desktop application would run it. The stand-in
cloud runs in this process; the board signs in, plays a local test game, then a cloud game: the
cloud announces a game, the simulated board throws, corrects and removes darts, and each dart's
road from the board to its acknowledgement by the cloud is shown; then the cloud stops, starts,
calibrates and stops the board remotely, and each command's results are shown as the cloud sees them."""
import hashlib
import json
import os
import select
import sqlite3
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tools", "cloud-standin"))
from cloudstandin import StandinServer  # noqa: E402
from cloudstandin.board_commands import RemoteCommands  # noqa: E402
from cloudstandin.certs import ensure_certificates  # noqa: E402
from demo_media import CALIBRATED, show_media  # noqa: E402

service = os.path.join(build, "korvane77-service")


def show(direction, text):
    print(f"{direction} {text}", flush=True)


class Board:
    """The service process and its simulated board's control folder."""

    def __init__(self, data, env):
        self.control = os.path.join(data, "sim-control")
        os.makedirs(self.control)
        self.journal = os.path.join(data, "journal.sqlite")
        env = dict(env, KV77_SIM_CONTROL=self.control)
        self.proc = subprocess.Popen([service, self.journal], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.buf = b""
        self.n = 0
        self.seq = 0

    def read_line(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def show_event(self, line):
        msg = json.loads(line)
        if msg.get("type") != "local_event":
            return False
        ev = msg["event"]
        if ev["kind"] == "board.empty":
            show("<-", f"[board.empty] darts removed ({ev['dart_id']})")
        else:
            show("<-", f"[{ev['kind']}] dart {ev['dart_id']} rev {ev['revision']}: {ev['payload'].get('field')}")
        return True

    def send(self, command, note, quiet=False, **params):
        self.n += 1
        request = {"id": self.n, "command": command, **params}
        text = json.dumps(request, separators=(",", ":"), ensure_ascii=False)
        if not quiet:
            print(f"\n# {note}")
            show("->", text)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            line = self.read_line()
            if line is None:
                raise SystemExit("no reply from the service")
            if not self.show_event(line):
                if not quiet:
                    show("<-", line if len(line) < 400 else line[:400] + " …")
                return json.loads(line)

    def board_does(self, *actions):
        self.seq += 1
        tmp = os.path.join(self.control, f".{self.seq}.tmp")
        with open(tmp, "w") as f:
            json.dump(list(actions), f)
        os.rename(tmp, os.path.join(self.control, f"{self.seq:04d}.json"))

    def watch(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            line = self.read_line(timeout=max(0.05, deadline - time.monotonic()))
            if line:
                self.show_event(line)

    def cloud_rows(self):
        con = sqlite3.connect(f"file:{self.journal}?mode=ro", uri=True)
        try:
            return con.execute("SELECT e.kind, e.dart_id, e.revision, coalesce(e.receipt, 'pending'), d.attempts, "
                               "d.ack_ms - d.queued_ms FROM events e JOIN delivery_times d ON d.event_id = e.rowid "
                               "WHERE e.kind LIKE 'kv77.%' ORDER BY e.rowid").fetchall()
        finally:
            con.close()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return None


def remote_command(board, cmds, action):
    """The cloud sends one remote board command; every result the board sends back is shown."""
    request_id = cmds.send(action)
    print(f"\n# the cloud sends engine_{action} ({request_id})")
    shown = 0
    while True:
        results = cmds.results(request_id)
        for r in results[shown:]:
            print(f"#   cloud <- board: {r.status:9} {r.message}")
        shown = len(results)
        if results and results[-1].final:
            return results[-1]
        board.watch(0.05)


def remote_control_demo(board, cloud, data):
    print("\n# ---- the cloud steers the board remotely ----")
    # The account's saved calibration, which a remote start uses.
    profile = os.path.join(data, "profiles", hashlib.sha256(b"4711").hexdigest())
    os.makedirs(profile, exist_ok=True)
    config = os.path.join(data, "saved-config.json")
    with open(config, "w") as f:
        json.dump({"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW", "width": 1280, "height": 720}, f)
    with open(os.path.join(profile, "active-config.txt"), "w") as f:
        f.write(config)
    cmds = RemoteCommands(cloud)
    remote_command(board, cmds, "stop")
    remote_command(board, cmds, "start")
    remote_command(board, cmds, "calibrate")
    remote_command(board, cmds, "stop")
    board.send("snapshot", "the desktop application sees the board stopped")
    bad = cmds.send("reset", empty_confirmed=False)
    print(f"\n# a malformed command: engine_reset without the empty-board confirmation ({bad})")
    answer = cmds.answer(bad)
    print(f"#   cloud <- board: {answer.status:9} {answer.message}")


with tempfile.TemporaryDirectory(prefix="kv77-demo-") as data:
    tls = os.path.join(data, "tls")
    ensure_certificates(tls)
    cloud = StandinServer(tls).start()
    cloud.add_account("anna", "dart-demo", "4711")
    print(f"# stand-in cloud listening at {cloud.url}")

    env = dict(os.environ, **cloud.service_env(), KV77_KEY_DIR=os.path.join(data, "keys"),
               NO_PROXY="127.0.0.1,localhost")
    board = Board(data, env)
    print(f"# started {service} {board.journal}")
    show("<-", board.read_line())
    board.send("snapshot", "the board is stopped and nobody is signed in")
    board.send("login", "sign in; the sign-in itself runs in the background", username="anna", password="dart-demo")
    status = wait_for(lambda: (lambda r: r if r["result"].get("connected") else None)(
        board.send("cloud_status", "", quiet=True)), 15)
    board.send("cloud_status", "signed in, and the board transport to the cloud is open")
    board.send("legal_accept", "accept the terms", share_calibration_samples=False)

    print("\n# ---- a cloud game ----")
    cloud.set_game("game-2026-12-16", "turn-1")
    print("# the cloud announces game 'game-2026-12-16', turn 'turn-1'")
    time.sleep(1.5)
    board.send("start", "start the board for the cloud game",
               config={"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW", "width": 1280, "height": 720,
                       **CALIBRATED})
    print("\n# the simulated board: three darts, a correction of the second, then the darts are removed")
    board.board_does({"throw": {"field": "T20", "x": 0.0, "y": 103.0}})
    board.watch(0.5)
    board.board_does({"throw": {"field": "S5", "x": -30.0, "y": 95.0}})
    board.watch(0.5)
    board.board_does({"throw": {"field": "D1", "x": 40.0, "y": 160.0}})
    board.watch(0.5)
    board.board_does({"correct": {"dart": 1, "field": "T5"}})
    board.watch(0.5)
    board.board_does({"takeout": True})
    board.watch(1.5)

    print("\n# each cloud event's road: stored in the journal, sent over the board transport, acknowledged")
    wait_for(lambda: all(r[3] != "pending" for r in board.cloud_rows()) and board.cloud_rows(), 20)
    for kind, dart_id, revision, receipt, attempts, ack_delay in board.cloud_rows():
        print(f"#   {kind:22} {dart_id[:48]:48} rev {revision}: {receipt} after {attempts} send(s), "
              f"{ack_delay} ms from journal to acknowledgement")
    seen = cloud.events_seen()
    print(f"# the cloud saw {len(seen)} events, each transport id checked; validation errors: "
          f"{len(cloud.validation_errors())}")

    show_media(board, cloud)
    remote_control_demo(board, cloud, data)

    board.send("cloud_status", "the final cloud status: last delivery, outbox statistics, the dart list")
    board.send("stop", "stop the board")
    board.send("shutdown", "shut the service down")
    board.proc.stdin.close()
    code = board.proc.wait(timeout=10)
    print(f"\n# service exited with status {code}")
    cloud.close()
    sys.exit(code)
