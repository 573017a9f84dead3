"""The desktop calibration through the real binary: snapshots into the account's calibration
folders, calibrating the three cameras, saving the native configuration and starting the board with
it, seeding the setup wizard, refusals and activating an earlier calibration."""
import hashlib
import json
import os
import re
import time

import pytest

from signin_helpers import cloud_status, profile_folder, signed_in_service

ACCOUNT = "4711"
BINDINGS = ["0 | KV77 Board Camera 1", "1 | KV77 Board Camera 2", "2 | KV77 Board Camera 3"]
# Small pictures keep the snapshots fast.
CAMERAS = {"device_bindings": BINDINGS, "width": 160, "height": 120, "fps": 30, "fourcc": "MJPG"}
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture
def board(cloud, start_service):
    """A signed-in service whose board runs for calibration (preview only)."""
    cloud.script_grant("none", times=0)
    svc = signed_in_service(start_service, cloud, account_id=ACCOUNT)
    reply = svc.request("preview_start", config=dict(CAMERAS))
    assert reply["ok"] is True, reply
    return svc


def ok_result(reply):
    assert reply["ok"] is True, reply
    return reply["result"]


def error_of(reply):
    assert reply["ok"] is False, reply
    return reply["error"]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def calibrate_all(svc):
    for camera in range(3):
        result = ok_result(svc.request("calibrate", camera=camera))
        assert result["calibration"]["accepted"] is True


@pytest.mark.parametrize("command", ["quick_snapshot", "calibration_snapshot", "calibrate", "manual_calibration",
                                     "calibration_save", "activate_calibration"])
def test_every_calibration_command_is_available(board, command):
    reply = board.request(command)
    assert not reply.get("error", "").startswith("Befehl in dieser Version noch nicht verfügbar"), reply


def test_quick_calibration_saved_and_started(board, data_dir):
    calibrations = os.path.join(profile_folder(data_dir, ACCOUNT), "calibrations")
    frozen = ok_result(board.request("quick_snapshot", empty_confirmed=True))
    [sent] = board.sim.requests("quick_snapshot")
    folder = sent["folder"]
    assert os.path.dirname(folder) == calibrations
    assert re.fullmatch("quick-" + UUID, os.path.basename(folder)), folder
    assert frozen["status"] == "CALIBRATION_FROZEN" and frozen["folder"] == folder
    calibrate_all(board)

    saved = ok_result(board.request("calibration_save", automatic=True, automatic_safe=True))
    path = os.path.join(folder, "native-config.json")
    assert saved == {"path": path}
    config = json.loads(read_bytes(path))
    assert config["references"] == [os.path.join(folder, f"CAM_{i}.png") for i in (1, 2, 3)]
    assert config["reference_sha256"] == [hashlib.sha256(read_bytes(p)).hexdigest() for p in config["references"]]
    assert config["calibration_method"] == "KORVANE77_MANUAL_REVIEWED"
    assert config["lens_pipeline"] == "OPENCV_LENS_HOMOGRAPHY_V1"
    assert config["reference_review"] == "CONFIRMED_EMPTY"
    assert {k: config[k] for k in CAMERAS} == CAMERAS  # the running configuration is the base
    assert [r["accepted"] for r in json.loads(read_bytes(os.path.join(folder, "calibration-quality.json")))] == \
        [True, True, True]
    assert not os.path.exists(os.path.join(folder, "native-config.tmp"))
    [prepared] = board.sim.requests("calibration_prepare_start")
    assert prepared == {"command": "calibration_prepare_start", "config": config}

    prefs = ok_result(board.request("preferences_load"))
    assert prefs["active_config"] == path
    assert prefs["cameras"] == {"backend": 700, **CAMERAS}
    assert cloud_status(board)["active_config"] == path

    # The saved configuration passes the board start's camera and reference checks.
    assert board.request("stop")["ok"] is True
    started = board.request("start", local_test=True, config=config)
    assert started["ok"] is True, started
    assert board.request("snapshot")["result"] == {"status": "READY"}


def test_setup_wizard_snapshot_and_seed(board, data_dir):
    # A first calibration becomes the active one.
    assert ok_result(board.request("calibration_snapshot", empty_confirmed=True))["status"] == "CALIBRATION_FROZEN"
    calibrate_all(board)
    path = ok_result(board.request("calibration_save", reviewed=True))["path"]
    saved = json.loads(read_bytes(path))

    seeded = board.request("calibration_snapshot", empty_confirmed=True, seed_saved=True)
    assert seeded["ok"] is True, seeded
    sent = board.sim.requests("calibration_snapshot")[-1]
    assert sent["seed"] == saved
    assert re.fullmatch("setup-" + UUID, os.path.basename(sent["folder"]))
    assert sent["folder"] != os.path.dirname(path)

    # After a preview with other cameras the saved calibration no longer seeds the wizard.
    assert ok_result(board.request("preview_start", config={**CAMERAS, "width": 320, "height": 240})) is not None
    assert board.request("calibration_snapshot", empty_confirmed=True, seed_saved=True)["ok"] is True
    assert "seed" not in board.sim.requests("calibration_snapshot")[-1]

    refused = board.request("calibration_snapshot", seed_saved=True)
    assert error_of(refused) == "Bitte erst alle Pfeile entfernen und das leere Board bestätigen"


def test_save_refusals_leave_nothing_written(board):
    ok_result(board.request("quick_snapshot", empty_confirmed=True))
    folder = board.sim.requests("quick_snapshot")[-1]["folder"]
    for camera in (0, 2):
        ok_result(board.request("calibrate", camera=camera))

    assert error_of(board.request("calibration_save", automatic=True)) == (
        "Schnellkalibrierung benötigt ein bestätigtes Leerbild und drei gültige automatische Kalibrierungen. "
        "Manuelle Änderungen bitte im Einrichtungsassistenten prüfen und speichern.")
    assert error_of(board.request("calibration_save", reviewed="yes")) == \
        "Bitte die Spinnenüberlagerung aller drei Kameras prüfen"
    # Camera 2 of 3 was never calibrated.
    assert error_of(board.request("calibration_save", reviewed=True)) == "Drei bestätigte Kalibrierungen erforderlich"
    assert sorted(os.listdir(folder)) == ["CAM_1.png", "CAM_2.png", "CAM_3.png"]
    assert board.sim.requests("calibration_prepare_start") == []
    assert ok_result(board.request("preferences_load")).get("active_config") is None


def test_activate_calibration(board, data_dir):
    folder = os.path.join(profile_folder(data_dir, ACCOUNT), "calibrations", "earlier")
    os.makedirs(folder)
    good = os.path.join(folder, "native-config.json")
    with open(good, "w") as f:
        json.dump({"reference_review": "CONFIRMED_EMPTY"}, f)
    unreviewed = os.path.join(folder, "unreviewed.json")
    with open(unreviewed, "w") as f:
        json.dump({"reference_review": None}, f)

    assert error_of(board.request("activate_calibration")) == "Kalibrierpfad fehlt"
    assert error_of(board.request("activate_calibration", path=os.path.join(folder, "gone.json"))) == \
        "No such file or directory"
    assert error_of(board.request("activate_calibration", path=unreviewed)) == "Leerbilder zuerst bestätigen"
    assert cloud_status(board)["active_config"] is None

    assert ok_result(board.request("activate_calibration", path=good)) == {"saved": True}
    assert cloud_status(board)["active_config"] == good
    assert board.sim.requests("activate_calibration") == []


def test_a_rejected_calibration_uploads_its_sample_once(board, cloud):
    ok_result(board.request("legal_accept", share_calibration_samples=True))
    ok_result(board.request("quick_snapshot", empty_confirmed=True))
    [sent] = board.sim.requests("quick_snapshot")
    folder = sent["folder"]
    board.sim.send({"reply": {"command": "calibrate", "times": 2,
                              "with": {"camera": 0, "calibration": {"accepted": False, "rejection": "blur"}}}})
    for _ in range(2):
        assert ok_result(board.request("calibrate", camera=0))["calibration"]["accepted"] is False
    deadline = time.monotonic() + 10
    while len(cloud.board_report_files()) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    files = cloud.board_report_files()
    assert [f.file_name for f in files] == ["CAM_1.png", "CAM_2.png", "CAM_3.png", "meta.json"]
    assert len({f.upload_id for f in files}) == 1
    for f in files[:3]:
        assert f.body == read_bytes(os.path.join(folder, f.file_name))
    meta = json.loads(files[3].body)
    assert files[0].created_day == meta["created_day"]
    time.sleep(0.5)  # a second upload of the same folder would have started by now
    assert len(cloud.board_report_files()) == 4



NUL_IN_PATH = "Ungültiger Pfad: enthält ein NUL-Zeichen"


def files_below(folder):
    """Every file below `folder` with its bytes."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            out[path] = read_bytes(path)
    return out


# Each case names a file through a text holding a NUL behind the path of a good file: the system
# sees only the part before the NUL, so a check would pass on that file while the whole text is
# kept or used as another. Each gets the saved configuration's path and content.
def activate_behind_saved(svc, saved, config):
    return svc.request("activate_calibration", path=saved + "\0/other.json")


def save_into_picture(svc, saved, config):
    # The runtime names the calibration's folder; this one would have the files written over a picture.
    folder = os.path.dirname(saved) + "/CAM_1.png\0"
    svc.sim.send({"reply": {"command": "calibration_result", "with": {
        "reports": [{"accepted": True}] * 3, "calibrations": [], "folder": folder}}})
    return svc.request("calibration_save", reviewed=True)


def start_with_reference_behind_picture(svc, saved, config):
    references = [config["references"][0] + "\0x", *config["references"][1:]]
    return svc.request("start", local_test=True, config={**config, "references": references})


NUL_PATHS = [activate_behind_saved, save_into_picture, start_with_reference_behind_picture]


@pytest.mark.parametrize("act", NUL_PATHS, ids=["activate_calibration", "calibration_save", "start"])
def test_a_path_holding_a_nul_is_refused_and_nothing_changes(board, data_dir, act):
    ok_result(board.request("quick_snapshot", empty_confirmed=True))
    calibrate_all(board)
    saved = ok_result(board.request("calibration_save", automatic=True, automatic_safe=True))["path"]
    profile = profile_folder(data_dir, ACCOUNT)
    before = files_below(profile)
    requests_before = len(board.sim.requests())

    assert error_of(act(board, saved, json.loads(read_bytes(saved)))) == NUL_IN_PATH
    # Nothing was written or started; the active calibration stays.
    assert files_below(profile) == before
    sent = {r.get("command") for r in board.sim.requests()[requests_before:]}
    assert not sent & {"start", "calibration_prepare_start"}, sent
    assert board.request("snapshot")["result"] == {"status": "PREVIEW_ONLY"}
    assert ok_result(board.request("preferences_load"))["active_config"] == saved
    assert cloud_status(board)["active_config"] == saved
