"""End-to-end measurements of the service process: start-up time, resident memory, idle CPU and
the round trip of "snapshot". Prints figures; asserts nothing.
Usage: /usr/bin/python3 bench/service_bench.py [build-dir]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "default")
service = os.path.abspath(os.path.join(build, "korvane77-service"))
sim = os.path.abspath(os.path.join(build, "korvane77_native.so"))
TICK = os.sysconf("SC_CLK_TCK")


def start(data):
    env = dict(os.environ, KV77_SIM_CONTROL=os.path.join(data, "ctl"))  # the board stays idle
    os.makedirs(env["KV77_SIM_CONTROL"], exist_ok=True)
    t0 = time.perf_counter()
    proc = subprocess.Popen([service, os.path.join(data, "journal.sqlite"), sim], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    line = proc.stdout.readline()
    ready_s = time.perf_counter() - t0
    assert json.loads(line)["type"] == "service_ready"
    return proc, ready_s


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def stop(proc):
    proc.stdin.write(b'{"command":"shutdown"}\n')
    proc.stdin.flush()
    proc.stdout.readline()
    proc.wait(timeout=10)


def main():
    for label, fresh in (("new journal", True), ("existing journal", False)):
        readies = []
        with tempfile.TemporaryDirectory() as kept:
            for _ in range(20):
                with tempfile.TemporaryDirectory() as new:
                    proc, ready_s = start(new if fresh else kept)
                    readies.append(ready_s * 1000)
                    stop(proc)
        readies.sort()
        print(f"start to ServiceReady ({label}): median {statistics.median(readies):.1f} ms, "
              f"max {readies[-1]:.1f} ms over {len(readies)} starts")

    with tempfile.TemporaryDirectory() as data:
        proc, _ = start(data)
        time.sleep(0.5)
        print(f"resident memory after start-up: {rss_kib(proc.pid) / 1024:.1f} MiB")

        before = cpu_ticks(proc.pid)
        time.sleep(10)
        used = (cpu_ticks(proc.pid) - before) / TICK
        print(f"idle CPU over 10 s, board inactive: {used * 1000:.0f} ms of CPU = {used / 10 * 100:.2f} % of one core")

        n = 10000
        times = []
        for i in range(n):
            req = b'{"id":%d,"command":"snapshot"}\n' % i
            t0 = time.perf_counter()
            proc.stdin.write(req)
            proc.stdin.flush()
            proc.stdout.readline()
            times.append((time.perf_counter() - t0) * 1e6)
        times.sort()
        print(f"snapshot round trip over {n}: median {times[n // 2]:.0f} us, "
              f"p99 {times[int(n * 0.99)]:.0f} us, max {times[-1]:.0f} us")
        stop(proc)


if __name__ == "__main__":
    main()
