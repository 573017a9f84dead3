"""Sign-in and signed-in CPU measurements against the stand-in cloud on loopback. Prints figures;
asserts nothing. Usage: /usr/bin/python3 bench/signin_bench.py [build-dir] [idle-seconds]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_client import Svc, process_cpu_s  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default")
idle_s = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
service = os.path.abspath(os.path.join(build, "korvane77-service"))


def main():
    with tempfile.TemporaryDirectory() as data:
        cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tools", "cloud-standin", "standin.py"),
                                  "--port", "0", "--state-dir", os.path.join(data, "cloud"),
                                  "--account", "anna:pw:4711"], stdout=subprocess.PIPE, text=True)
        where = json.loads(cloud.stdout.readline())
        env = dict(os.environ, KV77_CLOUD_URL=where["url"], KV77_CLOUD_CA_FILE=where["ca_file"],
                   KV77_KEY_DIR=os.path.join(data, "keys"), NO_PROXY="127.0.0.1,localhost",
                   KV77_SIM_CONTROL=os.path.join(data, "ctl"))
        os.makedirs(env["KV77_SIM_CONTROL"])
        svc = Svc(service, data, env)
        times = []
        for _ in range(10):
            svc.req("logout")
            t0 = time.perf_counter()
            svc.req("login", username="anna", password="pw")
            while not svc.req("cloud_status")["result"]["authenticated"]:
                pass
            times.append((time.perf_counter() - t0) * 1000)
        print(f"login to authenticated (polling cloud_status): median {statistics.median(times):.1f} ms, "
              f"max {max(times):.1f} ms over {len(times)} sign-ins")

        before = process_cpu_s(svc.p.pid)
        time.sleep(idle_s)
        used = process_cpu_s(svc.p.pid) - before
        print(f"signed in, board stopped, {idle_s:.0f} s: {used * 1000:.0f} ms CPU = {used / idle_s * 100:.2f} % of one core")

        svc.req("start", local_test=True, config={"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW"})
        before = process_cpu_s(svc.p.pid)
        time.sleep(idle_s / 2)
        used = process_cpu_s(svc.p.pid) - before
        print(f"signed in, board started (local test, polling every turn), {idle_s / 2:.0f} s: {used * 1000:.0f} ms CPU "
              f"= {used / (idle_s / 2) * 100:.2f} % of one core (service and simulated library together)")
        svc.req("stop")
        svc.stop()
        cloud.terminate()
        cloud.wait()


if __name__ == "__main__":
    main()
