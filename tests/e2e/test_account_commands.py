"""Account commands of a signed-in account and the files they leave in its profile folder."""
import json
import os
import time

from signin_helpers import REVIEWED_CONFIG, cloud_status, profile_folder, session_file, signed_in_service

CAMERAS = {"device_bindings": ["0 | KV77 Board Camera 1", "1 | KV77 Board Camera 2", "2 | KV77 Board Camera 3"],
           "width": 1280, "height": 720, "fps": 30, "fourcc": "MJPG"}


def pretty(value):
    """The form of a preferences file: two-space indentation, keys in byte order, no final newline."""
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


def ok_result(reply):
    assert reply["ok"] is True, reply
    return reply["result"]


def test_settings_commands_write_the_profile_preferences(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)  # account "4711"
    profile = profile_folder(data_dir, "4711")
    prefs_path = os.path.join(profile, "preferences.json")
    # Keys the service does not know survive every write.
    os.makedirs(profile)
    with open(prefs_path, "w") as f:
        f.write('{"zz_custom": {"b": [1, 2.5], "a": "ä"}}')

    before = int(time.time())
    assert ok_result(svc.request("legal_accept", share_calibration_samples="true")) == {
        "saved": True, "version": "2026-10-01"}
    after = int(time.time())
    stored = json.loads(read_text(prefs_path))
    assert before <= stored["legal_accepted_at"] <= after
    expected = {"legal_accepted_at": stored["legal_accepted_at"], "legal_accepted_version": "2026-10-01",
                "share_calibration_samples": False, "zz_custom": {"a": "ä", "b": [1, 2.5]}}
    assert read_text(prefs_path) == pretty(expected)

    assert ok_result(svc.request("workflow_save", auto_start=True, local_test=1)) == {"saved": True}
    expected.update(auto_start=True, local_test=False)
    assert read_text(prefs_path) == pretty(expected)

    refused = svc.request("engine_options_save", settle_ms=150, dart_3d=False)
    assert refused == {"error": "Ruhezeit nur 100 oder 200 ms", "id": refused["id"], "ok": False, "type": "reply"}
    assert read_text(prefs_path) == pretty(expected)

    result = ok_result(svc.request("engine_options_save", settle_ms=100, dart_3d=False, plant_mode="true"))
    assert result == {"applied": {"dart_3d": False, "settle_ms": 100}, "applied_live": False, "saved": True}
    expected.update(dart_3d=False, settle_ms=100)
    assert read_text(prefs_path) == pretty(expected)
    assert sorted(os.listdir(profile)) == ["preferences.json"]

    assert ok_result(svc.request("preferences_load")) == {**expected, "profile_root": profile}

    # Camera settings: refused while the board runs, then saved and required to match at the start.
    assert ok_result(svc.request("start", local_test=True, config=dict(REVIEWED_CONFIG)))
    refused = svc.request("preferences_save", config=CAMERAS)
    assert refused["error"] == "Kameras zuerst stoppen"
    assert read_text(prefs_path) == pretty(expected)
    ok_result(svc.request("stop"))
    saved = ok_result(svc.request("preferences_save", config=CAMERAS))
    expected["cameras"] = {**CAMERAS, "backend": 700}
    assert saved == expected
    assert read_text(prefs_path) == pretty(expected)
    changed = svc.request("start", local_test=True, config={**REVIEWED_CONFIG, **CAMERAS, "fps": 60})
    assert changed["error"] == ("Kameraeinstellungen geändert. Bitte mit den gespeicherten Einstellungen neu "
                                "kalibrieren.")
    ok_result(svc.request("start", local_test=True, config={**REVIEWED_CONFIG, **CAMERAS}))
    assert svc.sim.requests("start")[-1]["config"]["devices"] == ["0", "1", "2"]

    # Only the administrator may reset the profile.
    refused = svc.request("reset_all")
    assert refused["error"] == "Nur für den Admin verfügbar"
    assert read_text(prefs_path) == pretty(expected)
    assert svc.request("snapshot")["result"] == {"status": "READY"}
    assert cloud.validation_errors() == []


def test_admin_start_and_reset_all(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud, username="admin", account_id="10001")
    profile = profile_folder(data_dir, "10001")
    prefs_path = os.path.join(profile, "preferences.json")
    ok_result(svc.request("engine_options_save", adaptive_threshold=True))
    ok_result(svc.request("legal_accept", share_calibration_samples=True))
    old_prefs = read_text(prefs_path)

    # The administrator's stored adaptive threshold applies, and its round reports are recorded.
    ok_result(svc.request("start", local_test=True, config=dict(REVIEWED_CONFIG)))
    config = svc.sim.requests("start")[-1]["config"]
    assert config["adaptive_threshold"] is True
    assert config["report_folder"] == os.path.join(profile, "round-reports")
    assert not os.path.exists(config["report_folder"])
    stops = len(svc.sim.requests("stop"))

    before = int(time.time())
    result = ok_result(svc.request("reset_all"))
    after = int(time.time())
    assert set(result) == {"backup", "reset"} and result["reset"] is True
    backup = result["backup"]
    assert os.path.dirname(backup) == profile
    name = os.path.basename(backup)
    assert name.startswith("reset-backup-") and before <= int(name[len("reset-backup-"):]) <= after
    assert read_text(os.path.join(backup, "preferences.json")) == old_prefs
    assert read_text(prefs_path) == pretty({"legacy_config_ignored": True, "reset_backup": backup})
    assert len(svc.sim.requests("stop")) == stops + 1
    assert svc.request("snapshot")["result"] == {"status": "STOPPED"}
    assert cloud_status(svc)["board_runtime"]["running"] is False
    assert cloud.validation_errors() == []


def test_wipe_local_removes_profile_and_session(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)
    profile = profile_folder(data_dir, "4711")
    ok_result(svc.request("legal_accept"))
    ok_result(svc.request("start", local_test=True, config=dict(REVIEWED_CONFIG)))
    assert os.path.isdir(profile) and os.path.isfile(session_file(data_dir))
    stops = len(svc.sim.requests("stop"))

    assert ok_result(svc.request("wipe_local")) == {"wipe": True}
    assert not os.path.exists(profile)
    assert os.path.isdir(os.path.join(data_dir, "profiles"))
    assert not os.path.exists(session_file(data_dir))
    assert len(svc.sim.requests("stop")) == stops + 1
    assert svc.request("snapshot")["result"] == {"status": "STOPPED"}
    status = cloud_status(svc)
    assert status["status"] == "Bitte anmelden" and status["authenticated"] is False
    assert svc.request("preferences_load")["error"] == "Bitte zuerst anmelden"
    assert cloud.validation_errors() == []
