"""A signed-in account starts the board for a local test: the configuration the runtime receives,
darts and removals as local events and journal rows, previews, and the board snapshot."""
import json
import sqlite3

import pytest

from signin_helpers import (NOT_READY, REVIEWED_CONFIG, cloud_status, next_local_event, signed_in_service)

# The simulator's first camera, as its device list reports it.
CAMERA_0_PATH = ("\\\\?\\usb#vid_4b37&pid_0077&mi_00#7&2c5d1e0&0&0000"
                 "#{6a3f1c20-77b0-4d2e-9c11-0b7700000001}\\global")


@pytest.fixture
def board(cloud, start_service):
    """A service signed in as a non-administrator account whose board transport is never granted,
    so that only local test games can start."""
    cloud.script_grant("none", times=0)
    return signed_in_service(start_service, cloud)


def test_local_start_completes_the_configuration(board, cloud):
    saved = board.request("engine_options_save", adaptive_threshold=True, settle_ms=100, plant_mode=True)
    assert saved["ok"] is True, saved
    bindings = ["2 | KV77 Board Camera 3", "path=" + CAMERA_0_PATH.upper(), "1 | KV77 Board Camera 2"]
    config = {**REVIEWED_CONFIG, "device_bindings": bindings, "width": 640, "height": 480, "custom": [1, 2.5]}
    reply = board.request("start", local_test=True, config=config, extra={"kept": True})
    assert reply["ok"] is True, reply

    [sent] = board.sim.requests("start")
    assert sent == {
        "command": "start", "id": reply["id"], "local_test": True, "extra": {"kept": True},
        "config": {
            "reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW", "device_bindings": bindings,
            "width": 640, "height": 480, "custom": [1, 2.5],
            "devices": ["2", "0", "1"], "lock_camera": True,
            # Stored options apply, except the administrator's adaptive threshold.
            "dart_3d": True, "settle_ms": 100, "auto_realign": True, "plant_mode": True,
            "adaptive_threshold": False,
        }}
    assert board.request("snapshot")["result"] == {"status": "READY"}
    runtime = cloud_status(board)["board_runtime"]
    assert runtime == {"height": 480, "running": True, "setup_only": False, "width": 640}

    # A stored-session sign-in is not begun while the board runs.
    assert board.request("restore_session")["result"] == {}
    assert cloud_status(board)["authenticated"] is True
    assert cloud.requests("/api/heartbeat") == [] and len(cloud.requests("/api/login")) == 1

    assert board.request("stop")["ok"] is True
    assert board.request("snapshot")["result"] == {"status": "STOPPED"}
    assert cloud_status(board)["board_runtime"]["running"] is False


START_REFUSALS = [
    # (name, request parameters, error)
    ("no-local-test", {"config": REVIEWED_CONFIG}, NOT_READY),
    ("local-test-false", {"local_test": False, "config": REVIEWED_CONFIG}, NOT_READY),
    ("local-test-text", {"local_test": "true", "config": REVIEWED_CONFIG}, NOT_READY),
    ("not-reviewed", {"local_test": True, "config": {"lens_pipeline": "RAW"}}, "REFERENCE_OR_LENS_NOT_SUPPORTED"),
    ("lens-lower-case", {"local_test": True, "config": {**REVIEWED_CONFIG, "lens_pipeline": "raw"}},
     "REFERENCE_OR_LENS_NOT_SUPPORTED"),
    ("two-hashes", {"local_test": True, "config": {**REVIEWED_CONFIG, "reference_sha256": ["a", "b"]}},
     "REFERENCE_HASHES_INVALID"),
    ("usb-model-matches-three",
     {"local_test": True, "config": {**REVIEWED_CONFIG, "device_bindings": ["usb=4B37:0077"]}},
     "Gespeicherte Kamera fehlt oder ist nicht eindeutig: usb=4B37:0077"),
    ("index-with-leading-zero",
     {"local_test": True, "config": {**REVIEWED_CONFIG, "device_bindings": ["01 | KV77 Board Camera 2"]}},
     "Gespeicherte Kamera fehlt oder ist nicht eindeutig: 01 | KV77 Board Camera 2"),
    ("binding-number", {"local_test": True, "config": {**REVIEWED_CONFIG, "device_bindings": [0]}},
     "Ungültige Kamerazuordnung"),
]


@pytest.mark.parametrize("name, params, error", START_REFUSALS, ids=[r[0] for r in START_REFUSALS])
def test_refused_start_reaches_no_runtime(board, name, params, error):
    reply = board.request("start", **params)
    assert reply == {"error": error, "id": reply["id"], "ok": False, "type": "reply"}
    assert board.sim.requests("start") == []
    assert board.request("snapshot")["result"] == {"status": "STOPPED"}
    assert cloud_status(board)["board_runtime"]["running"] is False


def journal_rows(path):
    con = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    try:
        return con.execute("SELECT owner, board, session, dart_id, revision, kind, body, receipt FROM events "
                           "ORDER BY rowid").fetchall()
    finally:
        con.close()


def local_event(session, dart_id, revision, kind, payload):
    return {"cloud_scored": False, "type": "local_event",
            "event": {"board": "local-preview", "dart_id": dart_id, "kind": kind, "owner": "UNASSIGNED_LOCAL",
                      "payload": payload, "revision": revision, "session": session}}


def dart_payload(event, field, id_, round_, xy, timing, estimated=False):
    return {"board_xy_mm": xy, "estimated": estimated, "event": event, "field": field, "id": id_,
            "recognition_timing": timing, "round": round_}


def assert_keys_in_byte_order(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value, key=lambda k: k.encode()), list(value)
        for inner in value.values():
            assert_keys_in_byte_order(inner)


def test_darts_and_removal_become_local_events_and_journal_rows(board):
    run_id = board.ready_msg["run_id"]
    assert board.request("start", local_test=True, config=dict(REVIEWED_CONFIG))["ok"] is True
    session = run_id + "-1"
    got = []

    def next_event():
        event = next_local_event(board)
        assert_keys_in_byte_order(event)
        got.append(event)
        timing = event["event"]["payload"].get("recognition_timing")
        return event, timing

    board.sim.send({"throw": {"field": "T20", "x": 0, "y": 100}})
    event, timing = next_event()
    assert set(timing) == {"capture_ms", "detect_ms", "total_ms"}
    assert event == local_event(session, session + ":1:1", 1, "dart.observed",
                                dart_payload(1, "T20", 1, 1, [0, 100], timing))
    snapshot = board.request("snapshot")["result"]
    assert snapshot["status"] == "DETECTION" and snapshot["last_detection"] == snapshot["result"]
    assert snapshot["result"]["entries"][0]["field"]["selected_field"] == "T20"

    board.sim.send({"correct": {"dart": 0, "field": "S20"}})
    event, timing = next_event()
    assert event == local_event(session, session + ":1:1", 2, "dart.corrected",
                                dart_payload(1, "S20", 1, 1, [0, 100], timing))

    board.sim.send([{"estimated": True}, {"throw": {"field": "D5", "x": -1.5, "y": 20.25}}])
    event, timing = next_event()
    assert event == local_event(session, session + ":1:2", 1, "dart.observed",
                                dart_payload(2, "D5", 2, 1, [-1.5, 20.25], timing, estimated=True))

    board.sim.send({"takeout": True})
    event, _ = next_event()
    assert event == local_event(session, "takeout:" + session + ":1", 2, "board.empty", {"round": 1})

    board.sim.send({"throw": {"field": None, "x": 3, "y": 4}})
    event, timing = next_event()
    assert event == local_event(session, session + ":2:1", 1, "dart.observed",
                                dart_payload(1, None, 3, 2, [3, 4], timing))

    # Unchanged darts in later polls store nothing further.
    assert board.no_output_within(0.5)
    rows = journal_rows(board.journal)
    assert len(rows) == len(got)
    for row, line in zip(rows, got):
        ev = line["event"]
        owner, board_name, sess, dart_id, revision, kind, body, receipt = row
        assert (owner, board_name, sess, dart_id, revision, kind, receipt) == (
            "UNASSIGNED_LOCAL", "local-preview", session, ev["dart_id"], ev["revision"], ev["kind"], "local")
        # The stored body keeps the record's own field order.
        pairs = json.loads(body, object_pairs_hook=list)
        assert [k for k, _ in pairs] == ["owner", "board", "session", "dart_id", "revision", "kind", "payload"]
        assert json.loads(body) == ev

    assert board.request("stop")["ok"] is True
    assert board.request("snapshot")["result"] == {"status": "STOPPED"}


PREVIEW_REFUSALS = [
    {"camera": 3, "width": 320, "height": 240},
    {"camera": 1.0, "width": 320, "height": 240},
    {"camera": -1, "width": 320, "height": 240},
    {"camera": "0", "width": 320, "height": 240},
    {"width": 320, "height": 240},
    {"camera": 0, "width": 0, "height": 240},
    {"camera": 0, "width": 1025, "height": 768},
    {"camera": 0, "width": 1024, "height": 769},
    {"camera": 0, "width": 1281, "height": 960, "scaled": True},
    {"camera": 0, "width": 300, "height": 299, "board": True},
    {"camera": 0, "width": 800, "height": 800, "board": True, "full": True},
    {"camera": 0, "width": 119, "height": 119, "board": True},
]


def test_preview_bounds_and_framing(board):
    for params in PREVIEW_REFUSALS:
        reply = board.request("preview", **params)
        assert reply == {"error": "INVALID_PREVIEW_SIZE", "id": reply["id"], "ok": False, "type": "reply"}, params
    assert not any("preview" in json.loads(line).get("export", "") for line in board.sim.log_lines())

    accepted = [
        ({"camera": 2, "width": 320, "height": 240}, "kv77_runtime_preview"),
        ({"camera": 0, "width": 300, "height": 300, "board": True}, "kv77_runtime_board_preview"),
        ({"camera": 1, "width": 1280, "height": 960, "scaled": True}, "kv77_runtime_scaled_preview"),
        ({"camera": 1, "width": 2048, "height": 1536, "full": True}, "kv77_runtime_full_preview"),
    ]
    for params, export in accepted:
        # The picture bytes and the next reply line arrive back to back.
        board.write(json.dumps({"id": "pv", "command": "preview", **params}).encode()
                    + b'\n{"id":"after","command":"snapshot"}\n')
        line = board.read_line()
        n = params["width"] * params["height"] * 3
        assert line == '{"binary_length":%d,"id":"pv","ok":true,"result":{},"type":"reply"}' % n, params
        picture = board.read_bytes(n)
        assert picture.count(0) < n  # a drawn picture, not an empty buffer
        assert json.loads(board.read_line()) == {"id": "after", "ok": True, "result": {"status": "STOPPED"},
                                                 "type": "reply"}
        calls = [json.loads(line) for line in board.sim.log_lines() if export in line]
        assert calls and calls[-1].get("camera") == params["camera"], (export, calls)

    board.sim.send({"camera": {"index": 1, "opened": False}})
    reply = board.request("preview", camera=1, width=320, height=240)
    assert reply["error"] == "PREVIEW_NOT_READY"
    assert board.request("snapshot")["result"] == {"status": "STOPPED"}
