"""The calibration sample upload over HTTPS against the stand-in cloud, run through
calibration_upload_probe (the upload function of the service in a small program of its own, until
the calibration commands start it from the service)."""
import base64
import json
import os
import subprocess

import pytest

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
