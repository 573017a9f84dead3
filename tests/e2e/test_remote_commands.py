"""Remote board commands from the stand-in cloud: start, stop, reset and calibrate with their
pre-emptions, replays of finished request ids, at most once across a killed service, and
malformed commands that are refused without disturbing the board or the dart delivery."""
import json
import os
import signal
import sqlite3
import time

import pytest

from cloud_fixtures import OMIT
from cloudstandin.board_commands import RemoteCommands, command_message
from signin_helpers import (REVIEWED_CONFIG, board_action, cloud_status, journal_cloud_rows, profile_folder,
                            signed_in_service, start_cloud_game, wait_cloud_status, wait_until)

ACCOUNT = "4711"
RUNNING = "Befehl wird ausgeführt"
WAITING_FOR_PICTURES = "Engine gestartet; warte auf drei aktuelle Kamerabilder."
STOPPED = "Board gestoppt. Kalibrierung bleibt gespeichert."
BY_STOP = "Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert."
BY_CALIBRATE = "Startprüfung durch Schnellkalibrierung ersetzt."
INTERRUPTED = "Ausführung unterbrochen. Boardstatus prüfen und bei Bedarf neu auslösen."
STARTED = "Board gestartet und bereit."
RESET_DONE = "Board gestoppt und wieder gestartet. Kalibrierung unverändert; bereit zum Werfen."
STALE_CAMERA = {"camera": {"index": 1, "frame_age_ms": 5000}}
FRESH_CAMERA = {"camera": {"index": 1, "frame_age_ms": 33}}


def set_active_config(data_dir, config=None):
    """Gives the account an active configuration file, as a saved calibration would."""
    profile = profile_folder(data_dir, ACCOUNT)
    os.makedirs(profile, exist_ok=True)
    path = os.path.join(data_dir, "remote-config.json")
    with open(path, "w") as f:
        json.dump(config or dict(REVIEWED_CONFIG), f)
    with open(os.path.join(profile, "active-config.txt"), "w") as f:
        f.write(path)
    return path


def granted(cloud, svc):
    """Waits until the board transport is granted and has asked for the game context."""
    cloud.wait_for_board_connection(lambda c: c.open and c.granted)
    cloud.wait_for_frames(lambda f: f.direction == "in" and f.type == "state")
    return RemoteCommands(cloud)


@pytest.fixture
def board(cloud, start_service):
    """A signed-in service with an active configuration and a granted board transport."""
    svc = signed_in_service(start_service, cloud)
    set_active_config(svc.data_dir)
    svc.commands = granted(cloud, svc)
    return svc


def runtime_commands(svc, command):
    return len(svc.sim.requests(command))


def test_start_is_replaced_by_calibrate_and_stop_ends_the_calibrate(board, cloud):
    cmds = board.commands
    board.sim.send(STALE_CAMERA)  # the start stays unready, the quick snapshot keeps waiting
    start = cmds.send("start")
    assert cmds.answer(start).status == "accepted"
    cmds.wait_for(start, lambda r: r.message == WAITING_FOR_PICTURES)
    assert runtime_commands(board, "start") == 1

    calibrate = cmds.send("calibrate")
    assert cmds.final(start).message == BY_CALIBRATE
    cmds.wait_for(calibrate, lambda r: r.status == "running")
    board.sim.wait_for(lambda s: s.requests("quick_snapshot"))
    # The desktop application is refused while it runs.
    assert board.request("stop")["error"] == "Fernsteuerung arbeitet gerade. Bitte Abschluss abwarten."

    stop = cmds.send("stop")
    assert cmds.final(calibrate).message == BY_STOP
    assert cmds.final(stop).message == STOPPED
    assert cmds.trail(start) == [("accepted", "Am Board empfangen"), ("running", RUNNING),
                                 ("running", WAITING_FOR_PICTURES), ("failed", BY_CALIBRATE)]
    assert cmds.trail(calibrate) == [("accepted", "Am Board empfangen"), ("running", RUNNING), ("failed", BY_STOP)]
    assert cmds.trail(stop) == [("accepted", "Am Board empfangen"), ("running", RUNNING), ("completed", STOPPED)]
    # The cloud sees the board stopped, and the desktop application the last result.
    status = wait_cloud_status(board, lambda s: s["remote_control"]["requestId"] == stop)
    assert status["remote_control"] == {"action": "stop", "message": STOPPED, "requestId": stop,
                                        "status": "completed", "type": "board_command_result"}
    assert board.request("snapshot")["result"] == {"status": "STOPPED"}
    assert board.request("stop")["ok"] is True
    assert cloud.validation_errors() == []


def test_start_queued_with_calibrate_and_stop_all_end_with_the_stop(board, cloud):
    cmds = board.commands
    board.sim.send(STALE_CAMERA)
    ids = [cmds.send(a) for a in ("start", "calibrate", "stop")]
    finals = {i: cmds.final(i) for i in ids}
    assert finals[ids[2]].message == STOPPED
    assert finals[ids[1]].message == BY_STOP
    # The start ends by the stop, or by the calibrate when that came between them.
    assert finals[ids[0]].message in (BY_STOP, BY_CALIBRATE)
    assert finals[ids[0]].frame < cmds.wait_for(ids[2], lambda r: r.status == "running").frame


def test_start_while_the_engine_runs_and_reset_always_restarts(board, cloud):
    cloud.set_game("g-1", 1)
    start_cloud_game(board)
    starts = runtime_commands(board, "start")
    cmds = board.commands

    start = cmds.send("start")
    assert cmds.final(start).message == STARTED
    assert runtime_commands(board, "start") == starts  # not started again

    reset = cmds.send("reset")
    assert cmds.final(reset).message == RESET_DONE
    assert runtime_commands(board, "start") == starts + 1
    # The remote start leaves a new dart session whose darts reach the game.
    event = board_action(board, {"throw": {"field": "S1", "x": 0, "y": 5}})["event"]
    wait_until(lambda: [r["receipt"] for r in journal_cloud_rows(board.journal)] == ["applied"])
    assert event["session"].endswith("-2")
    assert cloud.validation_errors() == []


def test_finished_request_replays_its_result_without_running(board, cloud):
    cmds = board.commands
    stop = cmds.send("stop")
    first = cmds.final(stop)
    stops = runtime_commands(board, "stop")
    cmds.send("stop", stop)
    replays = cmds.wait_for(stop, lambda r: r.final and r.frame > first.frame)
    assert replays.value == first.value
    assert runtime_commands(board, "stop") == stops
    # Another action under the same id is a conflict.
    cmds.send("start", stop)
    conflict = cmds.wait_for(stop, lambda r: r.final and r.frame > replays.frame)
    assert (conflict.action, conflict.status, conflict.message) == ("start", "failed", "COMMAND_ID_CONFLICT")


def test_a_repeat_while_the_command_is_begun_gets_running_and_one_final_result(board, cloud):
    cmds = board.commands
    stops = runtime_commands(board, "stop")
    # Another connection holds the journal's write lock, so recording the start of a picked
    # command waits (well within the store's 3 s busy timeout).
    locker = sqlite3.connect(board.journal, isolation_level=None, timeout=10)
    locker.execute("BEGIN IMMEDIATE")
    try:
        stop = cmds.send("stop")
        first = cmds.answer(stop)
        assert first.status == "accepted"
        # The loop answers this request and picks the command in the same turn, or it has picked
        # the command already and the request waits; either way the command is off the waiting list.
        board.send({"id": "probe", "command": "snapshot"})
        board.no_output_within(0.5)
        cmds.send("stop", stop)
        repeat = cmds.wait_for(stop, lambda r: r.frame > first.frame)
        assert (repeat.status, repeat.message) == ("running", RUNNING)
    finally:
        locker.execute("ROLLBACK")
        locker.close()
    assert board.reply()["id"] == "probe"
    assert cmds.final(stop).message == STOPPED
    assert runtime_commands(board, "stop") == stops + 1
    # Results arrive in order: once a later command's final result is in, none of the first follows.
    cmds.final(cmds.send("stop"))
    assert cmds.trail(stop) == [("accepted", "Am Board empfangen"), ("running", RUNNING), ("running", RUNNING),
                                ("completed", STOPPED)]
    assert cloud.validation_errors() == []


def test_camera_two_rejected_stops_the_runtime(board, cloud):
    cmds = board.commands
    start = cmds.send("start")
    assert cmds.final(start).message == STARTED
    board.sim.send({"reply": {"command": "calibrate", "match": {"camera": 2},
                              "with": {"camera": 2, "calibration": {"accepted": False}}}})
    calibrate = cmds.send("calibrate")
    final = cmds.final(calibrate)
    assert cmds.trail(calibrate)[2:] == [("running", "Kamera 1 von 3 kalibriert"),
                                         ("running", "Kamera 2 von 3 kalibriert"),
                                         ("failed", "Kamera 3 nicht sicher kalibriert. Gespeicherte Kalibrierung "
                                                    "bleibt erhalten.")]
    assert final.status == "failed"
    requests = board.sim.requests()
    rejected = max(i for i, r in enumerate(requests) if r.get("command") == "calibrate" and r.get("camera") == 2)
    assert "stop" in [r.get("command") for r in requests[rejected + 1:]]
    assert board.request("snapshot")["result"] == {"status": "STOPPED"}
    assert cloud_status(board)["board_runtime"]["running"] is False


def test_a_command_killed_mid_way_is_never_carried_out_again(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)
    set_active_config(data_dir)
    cmds = granted(cloud, svc)
    svc.sim.send(STALE_CAMERA)
    start = cmds.send("start")
    cmds.wait_for(start, lambda r: r.message == WAITING_FOR_PICTURES)
    killed = max(c.number for c in cloud.board_connections())
    os.kill(svc.proc.pid, signal.SIGKILL)
    svc.proc.wait(timeout=10)
    starts = runtime_commands(svc, "start")

    again = start_service(env=cloud.service_env())
    again.ready()
    wait_cloud_status(again, lambda s: s["authenticated"] is True)
    cloud.wait_for_board_connection(lambda c: c.number > killed and c.open and c.granted)
    seen = len(cmds.results(start))
    cmds.send("start", start, connection=None)
    result = cmds.wait_for(start, lambda r: r.final and len(cmds.results(start)) > seen)
    assert (result.status, result.message) == ("failed", INTERRUPTED)
    assert [r.status for r in cmds.results(start)[seen:]] == ["accepted", "failed"]
    assert runtime_commands(again, "start") == starts  # no second start of that request
    assert cloud_status(again)["remote_control"]["message"] == INTERRUPTED


LONG_ID = "a" * 81
NOW = object()  # an "expiresAt" of now plus the given milliseconds


def bad(action, **fields):
    """A command message that is valid but for the fields given (OMIT removes one; (NOW, ms) is
    the wall clock now plus ms)."""
    message = command_message(action)
    for key, value in fields.items():
        if value is OMIT:
            message.pop(key, None)
        elif isinstance(value, tuple) and value[0] is NOW:
            message[key] = int(time.time() * 1000) + value[1]
        else:
            message[key] = value
    return message


BAD_COMMANDS = [
    # (name, message (made when sent, so its expiry is fresh), answered request id, code)
    ("request id missing", lambda: bad("start", requestId=OMIT), "", "REQUEST_ID_REQUIRED"),
    ("request id a number", lambda: bad("start", requestId=17), "", "REQUEST_ID_REQUIRED"),
    ("request id null", lambda: bad("start", requestId=None), "", "REQUEST_ID_REQUIRED"),
    ("request id too long", lambda: bad("start", requestId=LONG_ID), LONG_ID, "REQUEST_ID_REQUIRED"),
    ("request id empty", lambda: bad("start", requestId=""), "", "REQUEST_ID_REQUIRED"),
    ("request id control", lambda: bad("start", requestId="ab\ncd"), "ab\ncd", "REQUEST_ID_REQUIRED"),
    ("request id NUL", lambda: bad("start", requestId="ab\u0000"), "ab\u0000", "REQUEST_ID_REQUIRED"),
    ("request id DEL", lambda: bad("start", requestId="x\u007f"), "x\u007f", "REQUEST_ID_REQUIRED"),
    ("request id umlaut", lambda: bad("start", requestId="grün"), "grün", "REQUEST_ID_REQUIRED"),
    ("expiry missing", lambda: bad("stop", requestId="e1", expiresAt=OMIT), "e1", "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("expiry a text", lambda: bad("stop", requestId="e2", expiresAt="99999999999999"), "e2",
     "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("expiry negative", lambda: bad("stop", requestId="e3", expiresAt=-5), "e3", "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("expiry fractional", lambda: bad("stop", requestId="e4", expiresAt=(NOW, 30000.5)), "e4",
     "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("expiry passed", lambda: bad("stop", requestId="e5", expiresAt=(NOW, -1000)), "e5", "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("expiry too far", lambda: bad("stop", requestId="e6", expiresAt=(NOW, 300000)), "e6",
     "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("expiry huge", lambda: bad("stop", requestId="e7", expiresAt=2 ** 70), "e7", "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"),
    ("confirmation missing", lambda: bad("reset", requestId="c1", emptyConfirmed=OMIT), "c1",
     "EMPTY_BOARD_CONFIRMATION_REQUIRED"),
    ("confirmation a text", lambda: bad("calibrate", requestId="c2", emptyConfirmed="true"), "c2",
     "EMPTY_BOARD_CONFIRMATION_REQUIRED"),
    ("confirmation false", lambda: bad("calibrate", requestId="c3", emptyConfirmed=False), "c3",
     "EMPTY_BOARD_CONFIRMATION_REQUIRED"),
    ("confirmation a number", lambda: bad("reset", requestId="c4", emptyConfirmed=1), "c4",
     "EMPTY_BOARD_CONFIRMATION_REQUIRED"),
]
DART_AFTER = ("request id control", "expiry passed", "confirmation a number")


def test_malformed_commands_get_their_codes_and_disturb_nothing(board, cloud):
    cloud.set_game("g-2", 1)
    start_cloud_game(board)
    cmds = board.commands
    for name, make_message, request_id, code in BAD_COMMANDS:
        message = make_message()
        before = len(cmds.results())
        cmds.send_raw(message)
        wait_until(lambda: len(cmds.results()) > before, what=f"answer to {name}")
        answer = cmds.results()[before]
        assert answer.value == {"action": message["type"], "message": code, "requestId": request_id,
                                "status": "failed", "type": "board_command_result"}, name
        if name in DART_AFTER:
            # A dart thrown meanwhile is stored and delivered as ever.
            board_action(board, {"throw": {"field": "S5", "x": 1, "y": 2}})
    # Unknown types get no command answer and end nothing.
    before = len(cmds.results())
    cmds.send_raw({"type": "engine_fly", "requestId": "u1"})
    cmds.send_raw({"type": 7, "requestId": "u2"})
    wait_until(lambda: [r["receipt"] for r in journal_cloud_rows(board.journal)] == ["applied"] * 3)
    assert len(cmds.results()) == before
    # The board, the service and the transport go on: a valid command still runs.
    stop = cmds.send("stop")
    assert cmds.final(stop).message == STOPPED
    assert board.request("snapshot")["ok"] is True
    assert len(cloud.board_connections()) == 1
    assert cloud.validation_errors() == []


CALIBRATED = "Drei Kameras kalibriert und gespeichert. Board gestartet."


def test_remote_calibration_is_written_and_used_by_the_next_start(board, cloud):
    cmds = board.commands
    assert cmds.final(cmds.send("start")).message == STARTED
    calibrate = cmds.send("calibrate")
    assert cmds.final(calibrate, timeout=20).message == CALIBRATED
    assert cmds.trail(calibrate) == [("accepted", "Am Board empfangen"), ("running", RUNNING),
                                     ("running", "Kamera 1 von 3 kalibriert"),
                                     ("running", "Kamera 2 von 3 kalibriert"),
                                     ("running", "Kamera 3 von 3 kalibriert"), ("completed", CALIBRATED)]
    folder = os.path.join(profile_folder(board.data_dir, ACCOUNT), "calibrations", "remote-" + calibrate)
    written = os.path.join(folder, "native-config.json")
    assert sorted(os.listdir(folder)) == ["CAM_1.png", "CAM_2.png", "CAM_3.png", "calibration-quality.json",
                                          "native-config.json"]
    assert cloud_status(board)["active_config"] == written
    assert board.request("snapshot")["result"] == {"status": "READY"}

    # A remote reset starts with the calibration just written, its reference pictures verified.
    starts = runtime_commands(board, "start")
    reset = cmds.send("reset")
    assert cmds.final(reset).message == RESET_DONE
    started = board.sim.requests("start")[starts:]
    assert len(started) == 1
    assert started[0]["config"]["references"] == [os.path.join(folder, f"CAM_{i}.png") for i in (1, 2, 3)]
    assert cloud.validation_errors() == []
