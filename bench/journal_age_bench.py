"""The journal at any age, side by side: for a journal with 0, 100,000 and 1,000,000 rows of
history (one bulk insert each, timed), one append of a cloud event, next_pending_event,
outbox_stats and one delivery (bench_journal_age, in process), and the "cloud_status" round trip
of the real binary signed in to the stand-in cloud as the account and board the history belongs
to. Prints figures; asserts nothing.
Usage: /usr/bin/python3 bench/journal_age_bench.py [build-dir] [history rows ...]
Files go to $KV77_BENCH_DIR, else the system's temporary folder."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_client import Svc  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default")
sizes = [int(a) for a in sys.argv[2:]] or [0, 100_000, 1_000_000]
service = os.path.abspath(os.path.join(build, "korvane77-service"))
helper = os.path.abspath(os.path.join(build, "bench", "bench_journal_age"))
ROUND_TRIPS = 300


def helper_json(*args):
    out = subprocess.run([helper, *map(str, args)], check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def signed_in(svc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = svc.req("cloud_status")["result"]
        if result["authenticated"]:
            return result
        time.sleep(0.05)
    raise SystemExit("not signed in: " + json.dumps(result))


def prepare(i, rows, cloud, data):
    """Signs a service on a new journal in once as account i to learn its owner and board id,
    then adds the history of that owner and board. Returns the environment and the row."""
    env = dict(os.environ, KV77_CLOUD_URL=cloud["url"], KV77_CLOUD_CA_FILE=cloud["ca_file"],
               KV77_KEY_DIR=os.path.join(data, "keys"), NO_PROXY="127.0.0.1,localhost",
               KV77_SIM_CONTROL=os.path.join(data, "ctl"))
    os.makedirs(env["KV77_SIM_CONTROL"])
    svc = Svc(service, data, env)
    svc.req("login", username=f"age{i}", password="pw")
    status = signed_in(svc)
    svc.stop()
    row = {"rows": rows, "owner": status["owner"], "board": status["board_id"],
           "journal": os.path.join(data, "journal.sqlite"), "env": env, "data": data}
    row["built_s"] = helper_json("history", row["journal"], rows, row["owner"], row["board"])["seconds"]
    return row


def measure_cloud_status(rows):
    """Starts one service per journal (each signs in again with its stored session) and times
    "cloud_status" round trips, one service after the other in turn."""
    services = []
    for r in rows:
        t0 = time.perf_counter()
        services.append(Svc(service, r["data"], r["env"]))
        r["ready_ms"] = (time.perf_counter() - t0) * 1000
    for svc in services:
        signed_in(svc)
        for _ in range(20):
            svc.req("cloud_status")
    times = [[] for _ in services]
    for _ in range(ROUND_TRIPS):
        for k, svc in enumerate(services):
            t0 = time.perf_counter()
            reply = svc.req("cloud_status")
            times[k].append((time.perf_counter() - t0) * 1e6)
            rows[k]["transport"] = reply["result"]["transport"]
    for r, t, svc in zip(rows, times, services):
        t.sort()
        r["cloud_status"] = {"median_us": statistics.median(t), "p95_us": t[int(len(t) * 0.95)]}
        svc.stop()


def main():
    base = os.environ.get("KV77_BENCH_DIR") or None
    with tempfile.TemporaryDirectory(dir=base) as work:
        accounts = [a for i in range(len(sizes)) for a in ("--account", f"age{i}:pw:{4700 + i}")]
        cloud_proc = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tools", "cloud-standin", "standin.py"),
                                       "--port", "0", "--state-dir", os.path.join(work, "cloud"), *accounts],
                                      stdout=subprocess.PIPE, text=True)
        try:
            cloud = json.loads(cloud_proc.stdout.readline())
            rows = []
            for i, n in enumerate(sizes):
                data = os.path.join(work, f"board-{i}")
                os.makedirs(data)
                rows.append(prepare(i, n, cloud, data))
                print(f"history of {n} rows built in {rows[-1]['built_s']:.1f} s", file=sys.stderr, flush=True)
            measured = helper_json("measure", *[x for r in rows for x in (r["journal"], r["owner"], r["board"])])
            for r, m in zip(rows, measured):
                r.update(m)
            measure_cloud_status(rows)
        finally:
            cloud_proc.terminate()
            cloud_proc.wait()

    cols = [("append", "append"), ("next_pending_event", "next_pending_event"), ("outbox_stats", "outbox_stats"),
            ("send+ack", "send_and_acknowledge"), ("cloud_status", "cloud_status")]
    print("median (p95) in microseconds, the sizes measured in turn; append and send+ack include the fsync of "
          "synchronous FULL")
    print(f"{'history rows':>12} {'built in':>9} {'open':>8} " + " ".join(f"{c:>20}" for c, _ in cols))
    for r in rows:
        cells = " ".join(f"{r[k]['median_us']:>10.1f} ({r[k]['p95_us']:>7.1f})" for _, k in cols)
        print(f"{r['rows']:>12} {r['built_s']:>8.1f}s {r['open_us'] / 1000:>6.1f}ms {cells}")
    if len(rows) > 1 and rows[0]["rows"] == 0:
        for r in rows[1:]:
            ratios = " ".join(f"{r[k]['median_us'] / rows[0][k]['median_us']:>20.2f}" for _, k in cols)
            print(f"{str(r['rows']) + ' / 0':>12} {'':>9} {'':>8} {ratios}")
    for r in rows:
        print(f"history {r['rows']}: outbox_stats {json.dumps(r['outbox_stats_result'], sort_keys=True)}, "
              f"cloud_status transport {json.dumps(r['transport'], sort_keys=True)}, "
              f"start to ServiceReady {r['ready_ms']:.0f} ms")


if __name__ == "__main__":
    main()
