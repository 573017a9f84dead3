"""The stand-in's calibration upload endpoint (POST /api/board-reports/file), checked with a plain
HTTPS client (no board service involved)."""
import base64
import http.client
import json
import ssl

PATH = "/api/board-reports/file"
UPLOAD_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"


def report_header(path):
    return base64.b64encode(path.encode()).decode()


def upload(cloud, body, report_path=None, token="tok-1", content_type="application/octet-stream", header=None):
    context = ssl.create_default_context(cafile=cloud.ca_file)
    conn = http.client.HTTPSConnection("127.0.0.1", cloud.port, context=context, timeout=5)
    try:
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if content_type is not None:
            headers["Content-Type"] = content_type
        if header is not None:
            headers["X-Report-Path"] = header
        elif report_path is not None:
            headers["X-Report-Path"] = report_header(report_path)
        conn.request("POST", PATH, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def test_valid_files_are_kept(cloud):
    cloud.add_account("anna", "geheim", "4711", token="tok-1")
    folder = f"calibration-samples/2026-10-01/{UPLOAD_ID}/"
    status, body = upload(cloud, b"\x00\x01png", folder + "CAM_1.png")
    assert status == 200 and json.loads(body) == {"path": folder + "CAM_1.png", "size": 5}
    meta = json.dumps({"b": 1, "a": "ä"}, indent=2, sort_keys=True, ensure_ascii=False).encode()
    assert upload(cloud, meta, folder + "meta.json")[0] == 200
    # Any created day, also the empty one, is accepted.
    assert upload(cloud, b"x", f"calibration-samples//{UPLOAD_ID}/CAM_3.png")[0] == 200
    assert cloud.validation_errors() == []
    files = cloud.board_report_files()
    assert [(f.created_day, f.upload_id, f.file_name, f.body, f.token, f.status) for f in files] == [
        ("2026-10-01", UPLOAD_ID, "CAM_1.png", b"\x00\x01png", "tok-1", 200),
        ("2026-10-01", UPLOAD_ID, "meta.json", meta, "tok-1", 200),
        ("", UPLOAD_ID, "CAM_3.png", b"x", "tok-1", 200)]


def test_faulty_requests_are_recorded_and_refused(cloud):
    cloud.add_account("anna", "geheim", "4711", token="tok-1")
    good = f"calibration-samples/2026-10-01/{UPLOAD_ID}/CAM_1.png"
    cases = [
        dict(report_path=good, token=None),
        dict(report_path=good, token="never-issued"),
        dict(report_path=good, content_type="image/png"),
        dict(report_path=good, content_type=None),
        dict(header=None),
        dict(header="not base64!"),
        dict(header=report_header(good).rstrip("=")),  # padding missing (77 bytes need one "=")
        dict(report_path=f"calibration-samples/2026-10-01/{UPLOAD_ID}/CAM_4.png"),
        dict(report_path=f"calibration-samples/2026-10-01/{UPLOAD_ID.upper()}/CAM_1.png"),
        dict(report_path=f"samples/2026-10-01/{UPLOAD_ID}/CAM_1.png"),
        dict(report_path=f"calibration-samples/a/b/{UPLOAD_ID}/CAM_1.png"),
    ]
    for number, case in enumerate(cases):
        status, _ = upload(cloud, b"png", **case)
        assert status == 400, case
        assert len(cloud.validation_errors()) > number, case
    meta_path = f"calibration-samples/2026-10-01/{UPLOAD_ID}/meta.json"
    for body in (b'{"a":1}', b'{\n  "b": 1,\n  "a": 2\n}', b'{\n  "a": 1\n}\n', b"[]", b"\xff"):
        assert upload(cloud, body, meta_path)[0] == 400, body
    assert cloud.board_report_files() == []


def test_revoked_token_and_scripted_statuses(cloud):
    cloud.add_account("anna", "geheim", "4711", token="tok-1")
    path = f"calibration-samples/2026-10-01/{UPLOAD_ID}/CAM_2.png"
    cloud.script(PATH, status=413, json={"error": "zu groß"})
    assert upload(cloud, b"png", path)[0] == 413
    assert upload(cloud, b"png", path)[0] == 200
    cloud.revoke("tok-1")
    status, body = upload(cloud, b"png", path)
    assert status == 401 and json.loads(body) == {"error": "Sitzung wurde widerrufen"}
    assert [f.status for f in cloud.board_report_files()] == [413, 200, 401]
    assert cloud.validation_errors() == []
