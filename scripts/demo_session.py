"""A scripted session with the service, as the desktop application would run it: the stand-in
cloud is started, the board signs in, starts a local test game on the simulated board, and the
darts it recognises are shown as they arrive."""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
service = os.path.join(build, "korvane77-service")


def show(direction, text):
    print(f"{direction} {text}", flush=True)


with tempfile.TemporaryDirectory(prefix="kv77-demo-") as data:
    # The stand-in cloud with one account.
    cloud = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(root, "tools", "cloud-standin", "standin.py"), "--port", "0",
         "--state-dir", os.path.join(data, "cloud"), "--account", "anna:dart-demo:4711"],
        stdout=subprocess.PIPE, text=True)
    where = json.loads(cloud.stdout.readline())
    print(f"# stand-in cloud listening at {where['url']}")

    env = dict(os.environ, KV77_CLOUD_URL=where["url"], KV77_CLOUD_CA_FILE=where["ca_file"],
               KV77_KEY_DIR=os.path.join(data, "keys"), NO_PROXY="127.0.0.1,localhost")
    journal = os.path.join(data, "journal.sqlite")
    print(f"# starting {service} {journal}")
    proc = subprocess.Popen([service, journal], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    buf = b""

    def read_line(timeout=10.0):
        global buf
        deadline = time.monotonic() + timeout
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            buf += chunk
        line, buf = buf.split(b"\n", 1)
        return line.decode()

    def event_line(line):
        msg = json.loads(line)
        if msg.get("type") == "local_event":
            ev = msg["event"]
            p = ev["payload"]
            what = f"dart {ev['dart_id']} rev {ev['revision']}: {p.get('field')}" if ev["kind"] != "board.empty" \
                else f"darts removed ({ev['dart_id']})"
            show("<-", f"[{ev['kind']}] {what}")
            return True
        return False

    def send(request, note):
        print(f"\n# {note}")
        text = json.dumps(request, separators=(",", ":"))
        show("->", text)
        proc.stdin.write(text.encode() + b"\n")
        proc.stdin.flush()
        while True:
            line = read_line()
            if line is None:
                raise SystemExit("no reply from the service")
            if not event_line(line):
                show("<-", line)
                return json.loads(line)

    show("<-", read_line())
    send({"id": 1, "command": "snapshot"}, "the board is stopped and nobody is signed in")
    send({"id": 2, "command": "login", "username": "anna", "password": "dart-demo"},
         "sign in; the sign-in itself runs in the background")
    for _ in range(10):
        time.sleep(0.5)
        status = send({"id": 3, "command": "cloud_status"}, "is the sign-in through?")
        if status["result"].get("authenticated"):
            break
    send({"id": 4, "command": "legal_accept", "share_calibration_samples": False}, "accept the terms")
    send({"id": 5, "command": "start", "local_test": True,
          "config": {"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW", "width": 1280, "height": 720}},
         "start the board for a local test game (no cloud game needed)")
    print("\n# the simulated board throws by itself; darts arrive as local events")
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        line = read_line(timeout=max(0.1, deadline - time.monotonic()))
        if line and not event_line(line):
            show("<-", line)
    send({"id": 6, "command": "snapshot"}, "the last runtime status with the last detection")
    send({"id": 7, "command": "cloud_status"}, "the cloud status: signed in, journal statistics")
    send({"id": 8, "command": "stop"}, "stop the board")
    send({"id": 9, "command": "shutdown"}, "shut the service down")
    proc.stdin.close()
    code = proc.wait(timeout=10)
    print(f"\n# service exited with status {code}")
    cloud.send_signal(signal.SIGTERM)
    cloud.wait(timeout=10)
    sys.exit(code)
