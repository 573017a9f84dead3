"""Remote board command measurements against the in-process stand-in cloud over real TLS on
loopback, side by side in one run. Prints figures; asserts nothing.
  1. "engine_stop": from the command leaving the stand-in to the board's final result arriving
     there, against the round trip of a plain board transport message ("get_state" -> "state");
  2. darts thrown while a remote command runs: dart in the poll reply (its journal row, queued_ms)
     to its acknowledgement stored (ack_ms), median and p99, with and without a command running
     (a remote "start" kept waiting for camera pictures, which asks the runtime every turn).
Usage: /usr/bin/python3 bench/remote_command_bench.py [build-dir] [rounds]"""
import hashlib
import json
import os
import statistics
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
sys.path.insert(0, os.path.join(root, "tools", "cloud-standin"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloudstandin import StandinServer  # noqa: E402
from cloudstandin.board_commands import RemoteCommands  # noqa: E402
from cloudstandin.certs import ensure_certificates  # noqa: E402
from service_client import Svc, rows, wait  # noqa: E402

service = os.path.abspath(os.path.join(build, "korvane77-service"))
ACCOUNT = "4711"
CONFIG = {"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW"}




def figures(values):
    values = sorted(values)
    return statistics.median(values), values[min(len(values) - 1, int(len(values) * 0.99))]


def main():
    with tempfile.TemporaryDirectory() as data:
        ensure_certificates(os.path.join(data, "tls"))
        cloud = StandinServer(os.path.join(data, "tls")).start()
        cloud.add_account("anna", "pw", ACCOUNT)
        cloud.set_game("bench-game", "t1")
        profile = os.path.join(data, "profiles", hashlib.sha256(ACCOUNT.encode()).hexdigest())
        os.makedirs(profile)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(CONFIG, f)
        with open(os.path.join(profile, "active-config.txt"), "w") as f:
            f.write(os.path.join(data, "config.json"))
        control = os.path.join(data, "ctl")
        os.makedirs(control)
        env = dict(os.environ, **cloud.service_env(), KV77_KEY_DIR=os.path.join(data, "keys"),
                   NO_PROXY="127.0.0.1,localhost", KV77_SIM_CONTROL=control)
        journal = os.path.join(data, "journal.sqlite")
        svc = Svc(service, data, env)
        svc.req("login", username="anna", password="pw")
        wait(lambda: svc.req("cloud_status")["result"]["connected"], 20, step=0.01)
        cmds = RemoteCommands(cloud)
        seq = 0

        def board_does(action):
            nonlocal seq
            seq += 1
            tmp = os.path.join(control, f".{seq}")
            with open(tmp, "w") as f:
                json.dump([action], f)
            os.rename(tmp, os.path.join(control, f"{seq:05d}.json"))

        # 1. engine_stop against a plain round trip, alternating, the board started before each stop.
        stops, trips = [], []
        for _ in range(rounds):
            assert svc.req("start", config=dict(CONFIG))["ok"]
            request_id = cmds.send("stop")
            sent = cmds.sent()[-1].monotonic
            stops.append((cmds.final(request_id).monotonic - sent) * 1000)
            req = cloud.request_state()
            [asked] = [f for f in cloud.frames() if f.index == req.request_frame]
            trips.append((req.answer.monotonic - asked.monotonic) * 1000)
        s_med, s_p99 = figures(stops)
        t_med, t_p99 = figures(trips)
        print(f"engine_stop arriving -> final result leaving the board (seen at the cloud): "
              f"median {s_med:.1f} ms, p99 {s_p99:.1f} ms over {rounds}")
        print(f"plain round trip get_state -> state:                                       "
              f"median {t_med:.1f} ms, p99 {t_p99:.1f} ms over {rounds}")

        # 2. Dart to acknowledgement, without and with a remote command running.
        def darts(n):
            acked = "SELECT count(*) FROM events WHERE kind='kv77.throw' AND receipt IS NOT NULL"
            start = rows(journal, acked)[0][0]
            first_row = rows(journal, "SELECT coalesce(max(rowid),0) FROM events")[0][0]
            for i in range(n):
                board_does({"throw": {"field": "S20", "x": 0.0, "y": 100.0}})
                wait(lambda: rows(journal, acked)[0][0] == start + i + 1, 10, step=0.01)
                if i % 3 == 2:
                    board_does({"takeout": True})
                    time.sleep(0.1)
            return [r[0] for r in rows(journal, "SELECT d.ack_ms - d.queued_ms FROM events e JOIN delivery_times d "
                                                "ON d.event_id=e.rowid WHERE e.kind='kv77.throw' AND e.rowid > ? "
                                                "AND d.ack_ms IS NOT NULL", (first_row,))]

        assert svc.req("start", config=dict(CONFIG))["ok"]
        time.sleep(0.5)
        without = darts(rounds)
        board_does({"camera": {"index": 1, "frame_age_ms": 5000}})
        running = cmds.send("start")
        cmds.wait_for(running, lambda r: r.message.startswith("Engine gestartet"), timeout=10)
        started = time.monotonic()
        with_command = darts(rounds)
        still = not any(r.final for r in cmds.results(running))
        took = time.monotonic() - started
        w_med, w_p99 = figures(without)
        c_med, c_p99 = figures(with_command)
        print(f"dart -> acknowledgement, no remote command:      median {w_med:.0f} ms, p99 {w_p99} ms "
              f"over {len(without)} darts")
        print(f"dart -> acknowledgement, remote start running:   median {c_med:.0f} ms, p99 {c_p99} ms "
              f"over {len(with_command)} darts ({took:.1f} s, command {'still running' if still else 'ended'})")
        svc.stop()
        cloud.close()


if __name__ == "__main__":
    main()
