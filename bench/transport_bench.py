"""Board transport measurements against the in-process stand-in cloud over real TLS on loopback,
side by side in one run. Prints figures; asserts nothing.
  1. dart latency: from a dart in the simulator's poll reply (its journal row, queued_ms) to its
     acknowledgement stored in the journal (ack_ms), the cloud acknowledging at once;
  2. backlog drain: 10,000 pending events delivered after a reconnect, events per second, and the
     bound the protocol sets (one event in flight: a round trip plus two journal commits each);
  3. CPU of the "kv77-cloud" thread while connected and idle.
Usage: /usr/bin/python3 bench/transport_bench.py [build-dir] [backlog]"""
import hashlib
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default")
backlog = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
sys.path.insert(0, os.path.join(root, "tools", "cloud-standin"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloudstandin import StandinServer  # noqa: E402
from service_client import Svc, rows, thread_cpu_s, wait  # noqa: E402
from cloudstandin.certs import ensure_certificates  # noqa: E402

service = os.path.abspath(os.path.join(build, "korvane77-service"))
BOARD = "KV77-bench-board"
GAME = "bench-game"


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)




def prefill(journal, n):
    """n pending throw events of the bench game, stored as the service stores them."""
    con = sqlite3.connect(journal)
    now = int(time.time() * 1000)
    session = compact(GAME)
    with con:
        for i in range(n):
            dart_id = f"backlog:{i // 3}:{i % 3 + 1}"
            key = compact(["4711", BOARD, dart_id, 1, "kv77.throw"])
            envelope = {"data": {"engineId": dart_id, "field": "S20", "number": 20}, "gameSessionId": GAME,
                        "kind": "kv77.throw", "transportId": hashlib.sha256(key.encode()).hexdigest(), "ts": now,
                        "turnId": "t1", "v": "1.0"}
            body = ('{"owner":"4711","board":"%s","session":%s,"dart_id":"%s","revision":1,"kind":"kv77.throw",'
                    '"payload":%s}' % (BOARD, json.dumps(session), dart_id, compact(envelope)))
            cur = con.execute("INSERT INTO events(owner,board,session,dart_id,revision,kind,body,receipt) "
                              "VALUES(?,?,?,?,?,?,?,NULL)", ("4711", BOARD, session, dart_id, 1, "kv77.throw", body))
            con.execute("INSERT INTO delivery_times(event_id,queued_ms) VALUES(?,?)", (cur.lastrowid, now))
    con.close()


def commit_ms(folder, n=300):
    """Median time of one small write transaction with WAL and synchronous FULL on this disk."""
    path = os.path.join(folder, "commit-probe.sqlite")
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE t(x)")
    times = []
    for i in range(n):
        t0 = time.perf_counter()
        con.execute("BEGIN IMMEDIATE")
        con.execute("INSERT INTO t VALUES(?)", (i,))
        con.execute("COMMIT")
        times.append((time.perf_counter() - t0) * 1000)
    con.close()
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as data:
        ensure_certificates(os.path.join(data, "tls"))
        cloud = StandinServer(os.path.join(data, "tls")).start()
        cloud.add_account("anna", "pw", "4711")
        cloud.set_game(GAME, "t1")
        with open(os.path.join(data, "hardware-id.txt"), "w") as f:
            f.write(BOARD)
        control = os.path.join(data, "ctl")
        os.makedirs(control)
        env = dict(os.environ, **cloud.service_env(), KV77_KEY_DIR=os.path.join(data, "keys"),
                   NO_PROXY="127.0.0.1,localhost", KV77_SIM_CONTROL=control)
        journal = os.path.join(data, "journal.sqlite")
        svc = Svc(service, data, env)
        svc.req("login", username="anna", password="pw")
        wait(lambda: svc.req("cloud_status")["result"]["connected"], 20)
        assert svc.req("start", config={"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW"})["ok"]

        # 3. CPU of the cloud thread while connected and idle.
        before = thread_cpu_s(svc.p.pid, "kv77-cloud")
        time.sleep(10)
        idle = thread_cpu_s(svc.p.pid, "kv77-cloud") - before
        print(f"kv77-cloud thread, connected and idle, 10 s: {idle * 1000:.0f} ms CPU = {idle / 10 * 100:.2f} % of one core")

        # 1. Dart latency, one dart at a time; the darts are removed after every third.
        seq = 0

        def board_does(action):
            nonlocal seq
            seq += 1
            tmp = os.path.join(control, f".{seq}")
            with open(tmp, "w") as f:
                json.dump([action], f)
            os.rename(tmp, os.path.join(control, f"{seq:05d}.json"))

        acked = "SELECT count(*) FROM events WHERE kind='kv77.throw' AND receipt IS NOT NULL"
        for i in range(60):
            board_does({"throw": {"field": "S20", "x": 0.0, "y": 100.0}})
            wait(lambda: rows(journal, acked)[0][0] == i + 1, 10)
            if i % 3 == 2:
                board_does({"takeout": True})
                time.sleep(0.1)
        time.sleep(1)
        lat = sorted(r[0] for r in rows(journal, "SELECT d.ack_ms - d.queued_ms FROM events e JOIN delivery_times d "
                                               "ON d.event_id=e.rowid WHERE e.kind='kv77.throw' AND d.ack_ms IS NOT NULL"))
        print(f"dart in poll reply -> acknowledgement stored: median {statistics.median(lat):.0f} ms, "
              f"p99 {lat[min(len(lat) - 1, int(len(lat) * 0.99))]} ms over {len(lat)} darts")
        svc.req("stop")
        svc.stop()

        # 2. Backlog drain after a reconnect.
        prefill(journal, backlog)
        svc = Svc(service, data, env)  # signs in again from the stored session and reconnects
        wait(lambda: rows(journal, "SELECT count(*) FROM events WHERE receipt IS NULL")[0][0] == 0, 1800)
        first, last, n = rows(journal, "SELECT min(d.first_send_ms), max(d.ack_ms), count(*) FROM events e JOIN "
                                       "delivery_times d ON d.event_id=e.rowid WHERE e.dart_id LIKE 'backlog:%'")[0]
        seconds = (last - first) / 1000
        print(f"backlog of {n} events drained in {seconds:.1f} s = {n / seconds:.0f} events/s "
              f"({seconds / n * 1000:.2f} ms per event)")
        rtt = statistics.median(r[0] for r in rows(journal, "SELECT d.ack_ms - d.last_send_ms FROM events e JOIN "
                                                         "delivery_times d ON d.event_id=e.rowid WHERE e.dart_id "
                                                         "LIKE 'backlog:%'"))
        commit = commit_ms(data)
        bound = rtt + 2 * commit
        print(f"protocol bound: send-to-acknowledgement {rtt:.1f} ms (median, includes the send record's commit) "
              f"+ 2 commits of {commit:.2f} ms = {bound:.2f} ms per event = {1000 / bound:.0f} events/s")
        svc.stop()
        cloud.close()


if __name__ == "__main__":
    main()
