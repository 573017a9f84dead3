"""A short scripted exchange with the service, printed line by line."""
import json
import os
import subprocess
import sys
import tempfile

build = sys.argv[1]
service = os.path.join(build, "korvane77-service")

with tempfile.TemporaryDirectory(prefix="kv77-demo-") as data:
    journal = os.path.join(data, "journal.sqlite")
    proc = subprocess.Popen([service, journal], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)

    def show(direction, text):
        print(f"{direction} {text}")

    def read_line():
        line = proc.stdout.readline().decode()
        show("<-", line.rstrip("\n"))
        return json.loads(line)

    def send(request, note):
        print(f"\n# {note}")
        text = json.dumps(request, separators=(",", ":"))
        show("->", text)
        proc.stdin.write(text.encode() + b"\n")
        proc.stdin.flush()
        return read_line()

    print(f"# starting {service} {journal}")
    ready = read_line()
    assert ready["type"] == "service_ready"

    send({"id": 1, "command": "status"}, "status is passed to the board runtime whole; its reply comes back unchanged")
    send({"id": 2, "command": "snapshot"}, "the last known board status (the board is stopped)")
    send({"id": "x", "command": "start"}, "starting the board needs a signed-in account")
    send({"id": 3, "command": "no_such_command"}, "an unknown command is answered with an error code")
    send({"id": 4, "command": "shutdown"}, "shutdown: the reply carries no result, then the runtime is stopped")
    proc.stdin.close()
    code = proc.wait(timeout=10)
    err = proc.stderr.read().decode()
    print(f"\n# service exited with status {code}" + (f"; stderr: {err}" if err else ""))
    sys.exit(code)
