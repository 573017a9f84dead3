"""Media stream measurements against the in-process stand-in cloud over real TLS on loopback, side
by side in one run. Prints figures; asserts nothing.
  1. pictures per second reaching the stand-in for one and for six streams against the rate asked,
     with the camera frames the runtime offered in the same time, and the spread of the intervals
     between two pictures of one stream;
  2. CPU of the "kv77-internetbild" thread per picture;
  3. a dart's time from the simulator's poll reply (its journal row, queued_ms) to its stored
     acknowledgement (ack_ms), with no stream and with six streams at the highest rate.
The simulated library needs tens of milliseconds to draw and encode a picture, and a stream slows
down so that encoding takes at most a quarter of its time: the per-picture encode time is printed
beside each rate.
Usage: /usr/bin/python3 bench/media_bench.py [build-dir] [seconds-per-stream-run] [darts] [WxH]"""
import json
import os
import statistics
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default")
window = float(sys.argv[2]) if len(sys.argv) > 2 else 6.0
darts = int(sys.argv[3]) if len(sys.argv) > 3 else 45
size = sys.argv[4] if len(sys.argv) > 4 else "320x240"
sys.path.insert(0, os.path.join(root, "tools", "cloud-standin"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloudstandin import StandinServer  # noqa: E402
from cloudstandin.certs import ensure_certificates  # noqa: E402
from service_client import Svc, rows, thread_cpu_s, wait  # noqa: E402

service = os.path.abspath(os.path.join(build, "korvane77-service"))
MEDIA_THREAD = "kv77-internetbi"  # the kernel keeps 15 bytes of "kv77-internetbild"
WIDTH, HEIGHT = (int(v) for v in size.split("x"))
IDENTITY = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
MODEL = {"K": [500, 0, 320, 0, 500, 240, 0, 0, 1], "dist": [0, 0, 0, 0, 0], "width": WIDTH, "height": HEIGHT}
CONFIG = {"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "OPENCV_LENS_HOMOGRAPHY_V1", "width": WIDTH,
          "height": HEIGHT, "calibrations": [IDENTITY] * 3, "camera_models": [MODEL] * 3}



def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * len(s))) - 1))]


def media_frames_calls(log):
    with open(log, "rb") as f:
        return sum(1 for line in f if b'"media_frames"' in line and b"export" not in line)


class Bench:
    def __init__(self, data):
        ensure_certificates(os.path.join(data, "tls"))
        self.cloud = StandinServer(os.path.join(data, "tls")).start()
        self.cloud.add_account("anna", "pw", "4711")
        self.cloud.set_game("media-bench", "t1")
        self.control = os.path.join(data, "ctl")
        os.makedirs(self.control)
        self.log = os.path.join(data, "sim.log")
        env = dict(os.environ, **self.cloud.service_env(), KV77_KEY_DIR=os.path.join(data, "keys"),
                   NO_PROXY="127.0.0.1,localhost", KV77_SIM_CONTROL=self.control, KV77_SIM_LOG=self.log)
        self.journal = os.path.join(data, "journal.sqlite")
        self.svc = Svc(service, data, env)
        self.svc.req("login", username="anna", password="pw")
        wait(lambda: self.svc.req("cloud_status")["result"]["game_connected"], 20)
        wait(lambda: (self.svc.req("cloud_status")["result"]["media"] or {}).get("connected"), 20)
        assert self.svc.req("start", config=CONFIG)["ok"]
        self.seq = 0

    def sim(self, action):
        self.seq += 1
        tmp = os.path.join(self.control, f".{self.seq}")
        with open(tmp, "w") as f:
            json.dump([action], f)
        os.rename(tmp, os.path.join(self.control, f"{self.seq:05d}.json"))

    def commands(self, messages):
        for m in messages:
            self.cloud.media.command(m)

    def stop_streams(self):
        self.commands([{"type": "stop_stream"}, {"type": "stop_warped_stream"}])
        time.sleep(0.5)

    def stream_run(self, label, messages, slots, asked):
        self.commands(messages)
        time.sleep(1.0)  # the streams settle
        t0 = time.monotonic()
        cpu0 = thread_cpu_s(self.svc.p.pid, MEDIA_THREAD)
        frames0 = media_frames_calls(self.log)
        time.sleep(window)
        t1 = time.monotonic()
        cpu1 = thread_cpu_s(self.svc.p.pid, MEDIA_THREAD)
        frames1 = media_frames_calls(self.log)
        streams = self.svc.req("cloud_status")["result"]["media"]["streams"]
        encode = max(s["encode_ms"] for s in streams if s["requested_fps"])
        self.stop_streams()
        pics = self.cloud.media.pictures(lambda p: t0 <= p.monotonic < t1)
        offered = (frames1 - frames0) / (t1 - t0)
        total = len(pics)
        rates, spreads, p95s = [], [], []
        for header in slots:
            mine = [p.monotonic for p in pics if p.header == header]
            rates.append(len(mine) / (t1 - t0))
            gaps = [(b - a) * 1000 for a, b in zip(mine, mine[1:])]
            if len(gaps) > 1:
                spreads.append(statistics.pstdev(gaps))
                p95s.append(pct(gaps, 95))
        cpu_per_pic = (cpu1 - cpu0) / total * 1000 if total else float("nan")
        size = statistics.mean(len(p.jpeg) for p in pics) / 1024 if pics else 0
        print(f"{label:<28} asked {asked:>2}/s  got {min(rates):5.1f}..{max(rates):5.1f}/s per stream "
              f"({total / (t1 - t0):6.1f}/s in all)  frames offered {offered:5.1f}/s  "
              f"interval sd {max(spreads) if spreads else float('nan'):5.1f} ms, p95 "
              f"{max(p95s) if p95s else float('nan'):6.1f} ms  CPU {cpu_per_pic:5.2f} ms/picture  "
              f"JPEG {size:4.0f} KiB  encode {encode:5.1f} ms")

    def dart_latency(self, label):
        acked = "SELECT count(*) FROM events WHERE kind='kv77.throw' AND receipt IS NOT NULL"
        start_count = self.rows(acked)[0][0]
        first_row = self.rows("SELECT coalesce(max(rowid),0) FROM events")[0][0]
        for i in range(darts):
            self.sim({"throw": {"field": "S20", "x": 0.0, "y": 100.0}})
            wait(lambda: self.rows(acked)[0][0] == start_count + i + 1, 15)
            if i % 3 == 2:
                self.sim({"takeout": True})
                time.sleep(0.1)
        time.sleep(0.5)
        lat = sorted(r[0] for r in self.rows(
            "SELECT d.ack_ms - d.queued_ms FROM events e JOIN delivery_times d ON d.event_id=e.rowid "
            "WHERE e.kind='kv77.throw' AND d.ack_ms IS NOT NULL AND e.rowid > ?", (first_row,)))
        print(f"{label:<28} dart in poll reply -> acknowledgement stored: median {statistics.median(lat):.0f} ms, "
              f"p99 {pct(lat, 99)} ms over {len(lat)} darts")
        return lat

    def rows(self, sql, args=()):
        return rows(self.journal, sql, args)


def main():
    with tempfile.TemporaryDirectory() as data:
        b = Bench(data)
        print(f"pictures {WIDTH}x{HEIGHT}, {window:.0f} s per run, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
        for fps in (10, 20, 30):
            b.stream_run(f"1 stream (raw camera 1)", [{"type": "start_stream", "camId": 0, "fps": fps}], [0], fps)
        for fps in (5, 10, 30):
            six = [m for cam in range(3) for m in (
                {"type": "start_media_stream", "camId": cam, "fps": fps, "view": "raw"},
                {"type": "start_media_stream", "camId": cam, "fps": fps})]
            b.stream_run("6 streams (raw + warped)", six, [0, 1, 2, 16, 17, 18], fps)
        base = b.dart_latency("no stream")
        b.commands([m for cam in range(3) for m in (
            {"type": "start_media_stream", "camId": cam, "fps": 30, "view": "raw"},
            {"type": "start_media_stream", "camId": cam, "fps": 30})])
        time.sleep(1.0)
        busy = b.dart_latency("6 streams at 30/s")
        print(f"added by six streams: median {statistics.median(busy) - statistics.median(base):+.0f} ms, "
              f"p99 {pct(busy, 99) - pct(base, 99):+d} ms")
        errors = b.cloud.validation_errors()
        if errors:
            print(f"stand-in found {len(errors)} faults, first: {errors[0].message}")
        b.svc.req("stop")
        b.svc.stop()
        b.cloud.close()


if __name__ == "__main__":
    main()
