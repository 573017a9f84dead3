"""The calibration sample upload over HTTPS against the stand-in cloud, run through
calibration_upload_probe (the upload function of the service in a small program of its own, until
the calibration commands start it from the service)."""
import base64
import http.client
import json
import os
import socket
import subprocess
import threading

import pytest

from cloudstandin.server import server_ssl_context
from conftest import BUILD_DIR
from signin_helpers import session_file

PROBE = os.path.abspath(os.path.join(BUILD_DIR, "calibration_upload_probe"))
UPLOAD_PATH = "/api/board-reports/file"
LIMIT = 12_582_911
METADATA = {"camera": 2, "created_day": "2026-10-01", "reason": "Kalibrierung nicht akzeptiert", "ä": "ü"}


@pytest.fixture
def sample(tmp_path):
    """A sample folder with three pictures of different content."""
    folder = tmp_path / "data" / "profiles" / "p" / "calibrations" / "sample-1"
    folder.mkdir(parents=True)
    for cam in (1, 2, 3):
        (folder / f"CAM_{cam}.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes([cam]) * (1000 * cam))
    return folder


@pytest.fixture
def data(tmp_path):
    folder = tmp_path / "data"
    folder.mkdir(exist_ok=True)
    return folder


@pytest.fixture
def account(cloud):
    return cloud.add_account("anna", "geheim", "4711", token="upload-token-" + "x" * 32)


def run_probe(cloud, data, sample, metadata=METADATA, token=None, timeout=90):
    env = dict(os.environ)
    env.update(cloud.service_env())
    env["KV77_KEY_DIR"] = str(data / "keys")
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    args = [PROBE, str(data), str(sample), json.dumps(metadata, ensure_ascii=False)]
    if token is not None:
        args.append(token)
    done = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout.decode())


def report_path(record):
    return base64.b64decode(record.header("X-Report-Path")).decode()


def test_four_files_with_their_report_paths(cloud, account, data, sample):
    assert run_probe(cloud, data, sample, token=account.token) == {"ok": True}
    requests = cloud.requests(UPLOAD_PATH)
    assert [r.method for r in requests] == ["POST"] * 4
    assert cloud.validation_errors() == []
    files = cloud.board_report_files()
    assert [f.file_name for f in files] == ["CAM_1.png", "CAM_2.png", "CAM_3.png", "meta.json"]
    assert [f.status for f in files] == [200] * 4
    upload_id = files[0].upload_id
    for f in files:
        assert f.report_path == f"calibration-samples/2026-10-01/{upload_id}/{f.file_name}"
        assert f.token == account.token
    for cam in (1, 2, 3):
        assert files[cam - 1].body == (sample / f"CAM_{cam}.png").read_bytes()
    assert files[3].body == json.dumps(METADATA, indent=2, sort_keys=True, ensure_ascii=False).encode()
    # The headers as sent: the X-Report-Path values differ only in the encoded file name.
    for r in requests:
        assert r.header("Authorization") == "Bearer " + account.token
        assert r.header("Content-Type") == "application/octet-stream"
    assert report_path(requests[3]) == f"calibration-samples/2026-10-01/{upload_id}/meta.json"
    # A second upload has its own id.
    assert run_probe(cloud, data, sample) == {"ok": True}
    assert cloud.board_report_files()[4].upload_id != upload_id


def test_without_session_nothing_is_sent(cloud, data, sample):
    assert run_probe(cloud, data, sample) == {"error": "Keine Sitzung"}
    assert cloud.requests() == []


def test_missing_third_picture_sends_nothing(cloud, account, data, sample):
    (sample / "CAM_3.png").unlink()
    assert run_probe(cloud, data, sample, token=account.token) == {"error": "No such file or directory"}
    assert cloud.requests() == []


def test_size_limit(cloud, account, data, sample):
    (sample / "CAM_2.png").write_bytes(b"\x01" * LIMIT)
    assert run_probe(cloud, data, sample, token=account.token) == {"ok": True}
    files = cloud.board_report_files()
    assert len(files[1].body) == LIMIT
    assert files[1].body == b"\x01" * LIMIT

    (sample / "CAM_3.png").write_bytes(b"\x01" * (LIMIT + 1))
    before = len(cloud.requests())
    assert run_probe(cloud, data, sample) == {"error": "Bild zu groß"}
    assert len(cloud.requests()) == before


def test_metadata_without_created_day(cloud, account, data, sample):
    assert run_probe(cloud, data, sample, metadata={"camera": 1}, token=account.token) == {"ok": True}
    paths = [f.report_path for f in cloud.board_report_files()]
    assert len(paths) == 4
    for path in paths:
        assert path.startswith("calibration-samples/unknown/")


def test_refusal_of_the_first_picture_stops_and_keeps_the_session(cloud, account, data, sample):
    cloud.script(UPLOAD_PATH, status=401, json={"error": "Sitzung abgelaufen"})
    assert run_probe(cloud, data, sample, token=account.token) == {"error": "Upload abgelehnt: 401"}
    assert len(cloud.requests(UPLOAD_PATH)) == 1
    assert os.path.exists(session_file(str(data)))
    # The session still serves the next upload.
    assert run_probe(cloud, data, sample) == {"ok": True}


def test_refusal_of_a_later_file_stops_the_rest(cloud, account, data, sample):
    cloud.script(UPLOAD_PATH, times=2)  # the endpoint's own answer twice
    cloud.script(UPLOAD_PATH, status=413, raw=b"<html>too large</html>", content_type="text/html")
    assert run_probe(cloud, data, sample, token=account.token) == {"error": "Upload abgelehnt: 413"}
    assert [f.file_name for f in cloud.board_report_files()] == ["CAM_1.png", "CAM_2.png", "CAM_3.png"]
    assert [f.status for f in cloud.board_report_files()] == [200, 200, 413]


def test_large_reply_body_is_not_read(cloud, account, data, sample):
    # Only the status counts: a reply body far above the client's usual limit does not matter.
    cloud.script(UPLOAD_PATH, status=201, raw=b"x" * (3 * 1024 * 1024), content_type="text/plain", times=0)
    assert run_probe(cloud, data, sample, token=account.token) == {"ok": True}
    assert len(cloud.requests(UPLOAD_PATH)) == 4


def test_trickling_reply_bodies_are_not_waited_for(cloud, account, data, sample):
    # Each reply's status and headers come at once, its body byte by byte over ten minutes, far
    # beyond the 60 s of a call: every file is done once its reply's head arrived.
    cloud.script(UPLOAD_PATH, status=200, raw=b"x" * 1000, content_type="text/plain", trickle=600, times=0)
    assert run_probe(cloud, data, sample, token=account.token) == {"ok": True}
    # (The stand-in lists a file only once its reply has ended; its requests are recorded at once.)
    sent = [report_path(r).rsplit("/", 1)[1] for r in cloud.requests(UPLOAD_PATH)]
    assert sent == ["CAM_1.png", "CAM_2.png", "CAM_3.png", "meta.json"]


class EarlyAnswerCloud:
    """A cloud that answers each request 200 right after its head, before it read any of the body,
    and then reads the body; it keeps each file's name and the body bytes it got."""

    def __init__(self, certs):
        self._context = server_ssl_context(certs)
        self._ca_file = certs.ca_file
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._url = f"https://127.0.0.1:{self._listener.getsockname()[1]}"
        self._ended = threading.Condition()
        self._received = {}
        threading.Thread(target=self._accept, daemon=True).start()

    def service_env(self):
        return {"KV77_CLOUD_URL": self._url, "KV77_CLOUD_CA_FILE": self._ca_file}

    def close(self):
        self._listener.close()

    def received(self, count, timeout=60):
        """File name -> body, once `count` requests were read to their end."""
        with self._ended:
            assert self._ended.wait_for(lambda: len(self._received) >= count, timeout), self._received.keys()
            return dict(self._received)

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        name, body = None, bytearray()
        try:
            with self._context.wrap_socket(conn, server_side=True) as tls, tls.makefile("rb") as stream:
                stream.readline()  # the request line
                headers = http.client.parse_headers(stream)
                name = base64.b64decode(headers["X-Report-Path"]).decode().rsplit("/", 1)[1]
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
                length = int(headers["Content-Length"])
                while len(body) < length:
                    chunk = stream.read1(min(65536, length - len(body)))
                    if not chunk:
                        break
                    body += chunk
        except OSError:
            pass  # the client broke off: what arrived is kept
        finally:
            if name is not None:
                with self._ended:
                    self._received[name] = bytes(body)
                    self._ended.notify_all()


def test_an_early_answer_still_gets_each_whole_file(cloud, data, sample):
    # A 2xx reply that comes before the picture was read does not end its request: the whole
    # picture is still sent, each file in turn.
    (sample / "CAM_2.png").write_bytes((bytes(range(251)) * 47_810)[:12_000_000])
    early = EarlyAnswerCloud(cloud.certs)
    try:
        assert run_probe(early, data, sample, token="upload-token") == {"ok": True}
        received = early.received(4)
    finally:
        early.close()
    assert sorted(received) == ["CAM_1.png", "CAM_2.png", "CAM_3.png", "meta.json"]
    for cam in (1, 2, 3):
        expected = (sample / f"CAM_{cam}.png").read_bytes()
        assert len(received[f"CAM_{cam}.png"]) == len(expected)
        assert received[f"CAM_{cam}.png"] == expected


def test_revoked_session(cloud, account, data, sample):
    cloud.revoke(account.token)
    assert run_probe(cloud, data, sample, token=account.token) == {"error": "Upload abgelehnt: 401"}
    assert len(cloud.requests(UPLOAD_PATH)) == 1
    assert os.path.exists(session_file(str(data)))


def test_no_reply_gives_the_client_error(cloud, account, data, sample):
    cloud.stop()
    outcome = run_probe(cloud, data, sample, token=account.token)
    cloud.start()
    assert set(outcome) == {"error"}
    assert outcome["error"] and not outcome["error"].startswith("Upload abgelehnt")
    assert cloud.requests() == []
