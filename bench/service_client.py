"""What the end-to-end benchmarks share: the service process driven over its JSON lines, CPU time
read from /proc, waiting for a condition and reading the journal."""
import json
import os
import select
import sqlite3
import subprocess
import time

TICK = os.sysconf("SC_CLK_TCK")


class Svc:
    """One service process on `data`/journal.sqlite; `req` sends a request and returns its reply."""

    def __init__(self, service, data, env):
        self.p = subprocess.Popen([service, os.path.join(data, "journal.sqlite")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env)
        self.buf, self.n = b"", 0
        self.line()  # ServiceReady

    def line(self):
        while b"\n" not in self.buf:
            select.select([self.p.stdout], [], [], 10)
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                raise SystemExit("the service closed its output")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def req(self, command, **kw):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "command": command, **kw}).encode() + b"\n")
        self.p.stdin.flush()
        while True:
            msg = self.line()
            if msg.get("type") == "reply":
                return msg

    def stop(self):
        self.req("shutdown")
        self.p.wait(timeout=20)


def process_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu_s(pid, name):
    """CPU seconds of the process's threads called `name`."""
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICK
        except FileNotFoundError:
            pass
    return total


def wait(pred, seconds, step=0.05):
    """The first true value of `pred`, polled every `step` seconds; ends the run after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise SystemExit("condition not reached")


def rows(journal, sql, args=()):
    """The rows of one read-only query on the journal file."""
    con = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()
