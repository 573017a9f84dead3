"""The "diagnostics" and "diagnostics_export" commands through the real binary: the report of the
simulated board, the CPU load figures, the export file in the profile, and that no session token,
password or session secret ever reaches the report or the file."""
import json
import os
import re

import pytest

from signin_helpers import cloud_status, profile_folder, signed_in_service

EXPORT_NAME = re.compile(r"Korvane77-diagnose-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json")
REPORT_KEYS = ["app_version", "cameras", "capture_requested", "captured_at_unix_seconds", "cloud", "darts_detected",
               "engine_reason", "engine_running", "engine_status", "load", "media", "recognition_timing",
               "remote_commands", "round_reports", "schema", "transport_timing", "usb_note"]
# Camera 1 bound by the device path of the simulated library's first camera (with its USB ids).
SIM_CAMERA_1 = r"\\?\usb#vid_4b37&pid_0077&mi_00#7&2c5d1e0&0&0000#{6a3f1c20-77b0-4d2e-9c11-0b7700000001}\global"
CAMERAS = {"device_bindings": ["path=" + SIM_CAMERA_1, "1 | KV77 Board Camera 2", "2 | KV77 Board Camera 3"],
           "width": 1280, "height": 720, "fps": 30, "fourcc": "MJPG",
           "reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW"}


def ok_result(reply):
    assert reply["ok"] is True, reply
    return reply["result"]


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


def pieces(secret, size=12):
    return [secret[i:i + size] for i in range(0, max(1, len(secret) - size + 1))]


def test_diagnostics_report_of_the_running_board(cloud, start_service):
    svc = signed_in_service(start_service, cloud)
    idle = ok_result(svc.request("diagnostics"))
    assert sorted(idle) == REPORT_KEYS
    assert idle["engine_running"] is False
    assert [c["state"] for c in idle["cameras"]] == ["Gestoppt"] * 3
    assert idle["capture_requested"] == {"fps": None, "height": None, "width": None}

    ok_result(svc.request("start", config=dict(CAMERAS), local_test=True))
    report = ok_result(svc.request("diagnostics", ui_cpu=4.5))
    assert sorted(report) == REPORT_KEYS
    assert report["schema"] == 1 and report["app_version"] == "0.55.79"
    assert report["engine_running"] is True
    assert report["capture_requested"] == {"fps": 30, "height": 720, "width": 1280}
    cams = report["cameras"]
    assert [c["camera"] for c in cams] == [1, 2, 3]
    assert cams[0]["usb_device"] == "USB 4B37:0077"
    assert cams[1]["usb_device"] == "Gerätetyp nicht gemeldet"
    for cam in cams:
        assert cam["codec"] == "MJPG"
        assert cam["opened"] is True and cam["running"] is True
        assert cam["state"] == "Kamera aktiv", cam
        assert cam["healthy"] is True and cam["delivering"] is True
    assert report["cloud"]["authenticated"] is True
    assert set(report["transport_timing"]) == {"ack_p50_ms", "ack_p95_ms", "oldest_pending_ms", "pending", "samples"}
    # The media figures are the cloud session's, as "cloud_status" shows them.
    assert isinstance(report["media"], dict)
    assert set(report["media"]) == set(cloud_status(svc)["media"])
    assert report["remote_commands"] == []
    assert set(report["round_reports"]) == {"enabled", "folder"}
    load = report["load"]
    assert load["ui_percent_of_one_core"] == 4.5
    assert set(load["engine"]) == {"detections", "polls"}
    assert load["thread_count"] >= 3  # main thread, line reader, cloud thread
    assert load["logical_cores"] >= 1
    assert load["service_percent_of_pc"] * load["logical_cores"] == pytest.approx(load["service_percent_of_one_core"])
    for entry in load["threads"]:
        assert set(entry) == {"name", "percent_of_one_core"}
        assert entry["name"] == "sonstige" or entry["name"].startswith("kv77-")
        assert entry["percent_of_one_core"] >= 0.5

    # A camera that stops delivering.
    svc.sim.send({"camera": {"index": 2, "running": False}})
    svc.sim.send({"camera": {"index": 1, "frame_age_ms": 800}})
    svc.request("status")  # the control files are applied at the library's next call
    report = ok_result(svc.request("diagnostics"))
    assert report["cameras"][1]["state"] == "Kein aktuelles Bild"
    assert report["cameras"][1]["delivering"] is True
    assert report["cameras"][2]["state"] == "Kein aktuelles Bild"
    assert report["cameras"][2]["delivering"] is False


def test_diagnostics_twice_within_a_moment_gives_the_same_load(cloud, start_service):
    svc = signed_in_service(start_service, cloud)
    ok_result(svc.request("diagnostics"))  # the first measurement of the run
    # Two requests in one write: answered one after the other, well within 0.9 s.
    svc.write(b'{"id":"a","command":"diagnostics","ui_cpu":1}\n{"id":"b","command":"diagnostics","ui_cpu":"2"}\n')
    first, second = svc.reply(), svc.reply()
    assert (first["id"], second["id"]) == ("a", "b")
    load_a, load_b = first["result"]["load"], second["result"]["load"]
    assert load_a.pop("ui_percent_of_one_core") == 1.0
    assert "ui_percent_of_one_core" not in load_b  # a text is no number
    assert load_a == load_b


def test_first_diagnostics_of_a_run(cloud, start_service):
    svc = signed_in_service(start_service, cloud)
    load = ok_result(svc.request("diagnostics"))["load"]
    assert load["measured_seconds"] == 0.0
    assert load["service_percent_of_one_core"] == 0.0 and load["service_percent_of_pc"] == 0.0
    assert load["threads"] == []
    # The threads of the process at about that moment (a short-lived worker may come or go).
    assert load["thread_count"] >= 3
    assert abs(load["thread_count"] - len(os.listdir(f"/proc/{svc.proc.pid}/task"))) <= 2


def test_diagnostics_needs_sign_in(service):
    for command in ("diagnostics", "diagnostics_export"):
        reply = service.request(command)
        assert reply == {"error": "Bitte zuerst anmelden", "id": reply["id"], "ok": False, "type": "reply"}


def test_export_writes_the_report_into_the_profile(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)  # account "4711"
    folder = os.path.join(profile_folder(data_dir, "4711"), "diagnostics")
    assert not os.path.exists(folder)
    path = ok_result(svc.request("diagnostics_export"))["path"]
    assert os.path.dirname(path) == folder
    assert EXPORT_NAME.fullmatch(os.path.basename(path)), path
    text = read_text(path)
    report = json.loads(text)
    assert sorted(report) == REPORT_KEYS
    assert text == json.dumps(report, indent=2, sort_keys=True, ensure_ascii=False)
    second = ok_result(svc.request("diagnostics_export"))["path"]
    assert second != path
    assert sorted(os.listdir(folder)) == sorted([os.path.basename(path), os.path.basename(second)])


def test_export_never_writes_through_a_link(cloud, start_service, data_dir, tmp_path):
    svc = signed_in_service(start_service, cloud)
    profile = profile_folder(data_dir, "4711")
    os.makedirs(profile, exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, os.path.join(profile, "diagnostics"))
    reply = svc.request("diagnostics_export")
    assert reply == {"error": "Too many levels of symbolic links", "id": reply["id"], "ok": False, "type": "reply"}
    assert os.listdir(elsewhere) == []

    os.unlink(os.path.join(profile, "diagnostics"))
    with open(os.path.join(profile, "diagnostics"), "w") as f:
        f.write("a file")
    reply = svc.request("diagnostics_export")
    assert reply["error"] == "Not a directory"
    assert read_text(os.path.join(profile, "diagnostics")) == "a file"
    # The service goes on.
    assert svc.request("diagnostics")["ok"] is True


def test_session_token_and_secrets_never_reach_the_report(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud, username="anna", password="Sehr-Geheimes-Passwort-42")
    [token] = cloud.live_tokens("anna")
    password = "Sehr-Geheimes-Passwort-42"
    camera = {"opened": True, "running": True, "frame_age_ms": 5, "format_matches_requested": True,
              "codec": token, "backend": token[:30], "exposure_lock": f"token={token}",
              "direct_fallback": f"{token} -> MJPG", "format_before_retry": f"Authorization: Bearer {token}",
              "session_token": token, "password": password}
    crafted = {"running": True, "token": token, "password": password, "session_secret": "geheimnis-xyz",
               "last_result": {"status": token, "reason": token, "entries": []},
               "cameras": [camera, camera, camera],
               "round_reports": {"folder": f"/reports/{token}", "password": password},
               "perf": {"auth": {"session_token": token, "password": password}, "echo": token[5:],
                        "header": f"Bearer {token}"}}
    svc.sim.send({"reply": {"command": "status", "with": crafted, "times": 0}})
    try:
        svc.write(b'{"id":"d","command":"diagnostics"}\n')
        raw = svc.read_line()
        while json.loads(raw).get("type") != "reply":
            raw = svc.read_line()
        reply = json.loads(raw)
        assert reply["ok"] is True, reply
        path = ok_result(svc.request("diagnostics_export"))["path"]
    finally:
        svc.sim.send({"reply": {"command": "status", "clear": True}})
    exported = read_text(path)
    for text in (raw, json.dumps(reply["result"], ensure_ascii=False), exported):
        for piece in pieces(token):
            assert piece not in text
        assert password not in text and "Passwort-42" not in text
        assert "geheimnis-xyz" not in text
        assert "Bearer" not in text
    report = reply["result"]
    assert report["engine_running"] is True
    assert report["cameras"][0]["state"] == "Kamera aktiv"
    # Neither does the token reach any other file the export left in the profile.
    for root, _, files in os.walk(profile_folder(data_dir, "4711")):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                assert token.encode() not in f.read()
