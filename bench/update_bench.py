"""Update download and installation preparation of a 100 MiB installer against the stand-in cloud
on loopback, side by side with curl and sha256sum on the same file. Prints figures; asserts
nothing. Usage: /usr/bin/python3 bench/update_bench.py [build-dir] [size-bytes]

- throughput: "update_download" until "downloaded" (polling "cloud_status" every 20 ms) against
  `curl -o` of the same URL into the same folder;
- resident memory: VmRSS of the service sampled every 20 ms during its download (and before);
- "update_install": the round trip of the request (the main loop answers nothing else meanwhile)
  against `sha256sum` of the same file."""
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tools", "cloud-standin"))
from service_client import Svc  # noqa: E402
from cloudstandin import StandinServer  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default")
size = int(sys.argv[2]) if len(sys.argv) > 2 else 100 * 1024 * 1024
service = os.path.abspath(os.path.join(build, "korvane77-service"))
VERSION = "0.56.0"
ROUNDS = 3


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_installer(path):
    block = hashlib.sha256(b"kv77").digest() * 2048  # 64 KiB
    with open(path, "wb") as f:
        left = size
        n = 0
        while left > 0:
            piece = hashlib.sha256(n.to_bytes(8, "little")).digest() + block[32:]
            f.write(piece[:min(left, len(piece))])
            left -= len(piece)
            n += 1


def main():
    with tempfile.TemporaryDirectory() as tmp:
        installer = os.path.join(tmp, "installer.bin")
        make_installer(installer)
        cloud = StandinServer(os.path.join(tmp, "tls")).start()
        cloud.add_account("anna", "pw", "4711")
        cloud.publish_update(VERSION, file=installer, chunk_size=256 * 1024)
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        env = dict(os.environ, KV77_CLOUD_URL=cloud.url, KV77_CLOUD_CA_FILE=cloud.ca_file,
                   KV77_KEY_DIR=os.path.join(tmp, "keys"), NO_PROXY="127.0.0.1,localhost",
                   no_proxy="127.0.0.1,localhost", KV77_SIM_CONTROL=os.path.join(tmp, "ctl"))
        os.makedirs(env["KV77_SIM_CONTROL"])
        svc = Svc(service, data, env)
        svc.req("login", username="anna", password="pw")
        while True:
            u = svc.req("cloud_status")["result"]
            if u["authenticated"] and u["updates"]["available"] and not u["updates"]["busy"]:
                break
            time.sleep(0.02)
        token = cloud.live_tokens("anna")[0]
        url = f"{cloud.url}/api/updates/download/{VERSION}"

        curl_s, svc_s, peak_rss, install_s, sha_s = [], [], [], [], []
        base_rss = rss_kib(svc.p.pid)
        for _ in range(ROUNDS):
            out = os.path.join(tmp, "curl-copy.exe")
            t0 = time.perf_counter()
            subprocess.run(["curl", "-sS", "--fail", "--noproxy", "*", "--cacert", cloud.ca_file,
                            "-H", f"Authorization: Bearer {token}", "-o", out, url], check=True)
            curl_s.append(time.perf_counter() - t0)
            os.remove(out)

            t0 = time.perf_counter()
            assert svc.req("update_download")["ok"]
            peak = rss_kib(svc.p.pid)
            while True:
                peak = max(peak, rss_kib(svc.p.pid))
                u = svc.req("cloud_status")["result"]["updates"]
                if not u["busy"]:
                    break
                time.sleep(0.02)
            svc_s.append(time.perf_counter() - t0)
            peak_rss.append(peak)
            if not u["downloaded"]:
                raise SystemExit(f"download failed: {u['status']}")

            t0 = time.perf_counter()
            reply = svc.req("update_install")
            install_s.append(time.perf_counter() - t0)
            if not reply["ok"]:
                raise SystemExit(f"update_install failed: {reply}")
            svc.req("update_install_cancel")
            t0 = time.perf_counter()
            subprocess.run(["sha256sum", reply["result"]["path"]], check=True, stdout=subprocess.DEVNULL)
            sha_s.append(time.perf_counter() - t0)

        mib = size / 1048576
        c, s = statistics.median(curl_s), statistics.median(svc_s)
        print(f"installer: {size} bytes ({mib:.0f} MiB), {ROUNDS} rounds, medians")
        print(f"download: curl {mib / c:.0f} MiB/s ({c * 1000:.0f} ms), service {mib / s:.0f} MiB/s "
              f"({s * 1000:.0f} ms): {c / s:.2f} of curl's throughput")
        print(f"service resident memory: {base_rss / 1024:.1f} MiB before, peak {max(peak_rss) / 1024:.1f} MiB "
              f"during the downloads")
        i, h = statistics.median(install_s), statistics.median(sha_s)
        print(f"update_install blocks the main loop {i * 1000:.0f} ms; sha256sum of the same file "
              f"{h * 1000:.0f} ms: {i / h:.2f} times sha256sum")
        svc.stop()
        cloud.close()


if __name__ == "__main__":
    main()
