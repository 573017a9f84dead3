"""The board transport against the stand-in cloud over TLS: grants and their refusals, the game
context before any event, one event at a time with resends until a final acknowledgement, the
receipts and delivery texts, a Close from the cloud, and garbage from the cloud that may end a
connection but never the service."""
import time

import pytest

from signin_helpers import (FINAL_RECEIPTS, NOT_READY, REVIEWED_CONFIG, board_action, cloud_status, compact_json,
                            hardware_id, journal_cloud_rows, signed_in_service, start_cloud_game, wait_cloud_status,
                            wait_until)

GAME = ("g-7", 1)
THROW = {"throw": {"field": "T20", "x": 0, "y": 100}}
NOT_GRANTED = "Cloud hat diesen Client nicht freigegeben"
CLOSED = "Cloud-Verbindung geschlossen"
CONNECTING = "Cloud wird verbunden …"
CONNECTED = ("Mit Web-Spiel verbunden", "Angemeldet · warte auf Web-Spiel")
REJECTED_STATUS = "Wurf benötigt Prüfung in der Cloud"
GRANT = {"type": "auth_ok", "boardTransportVersion": 1, "boardTransportGrant": "grant-by-hand"}


@pytest.fixture
def game(cloud, start_service):
    """A signed-in service whose board runs for the stand-in's game "g-7", turn 1."""
    cloud.set_game(*GAME)
    svc = signed_in_service(start_service, cloud)
    start_cloud_game(svc)
    return svc


def is_envelope(frame, transport_id=None):
    """A frame from the board that carries an event envelope (an object without "type")."""
    if frame.direction != "in" or frame.kind != "text":
        return False
    value = frame.json()
    if not isinstance(value, dict) or "type" in value or "transportId" not in value:
        return False
    return transport_id is None or value["transportId"] == transport_id


def envelope_frames(cloud, transport_id=None):
    return [f for f in cloud.frames(direction="in") if is_envelope(f, transport_id)]


def row_of(svc, row):
    """The journal row as it stands now."""
    [now] = [r for r in journal_cloud_rows(svc.journal) if r["rowid"] == row["rowid"]]
    return now


def wait_receipt(svc, row, receipt, timeout=10.0):
    wait_until(lambda: row_of(svc, row)["receipt"] == receipt, timeout, f"receipt {receipt!r} of row {row['rowid']}")


def ack_for(row, status, **extra):
    envelope = row["envelope"]
    return {"type": "kv77_ack", "transportId": envelope["transportId"], "kind": envelope["kind"],
            "engineId": envelope["data"]["engineId"], "status": status, **extra}


GRANT_REFUSALS = [
    # (name, grant rule, status text)
    ("version-float", dict(version=1.0), NOT_GRANTED),
    ("version-text", dict(version="1"), NOT_GRANTED),
    ("version-2", dict(version=2), NOT_GRANTED),
    ("empty-grant", dict(grant=""), NOT_GRANTED),
    ("error-without-reason", dict(answer="error"), "Cloud-Freigabe: abgelehnt"),
    ("error-reason-number", dict(answer="error", reason=5), "Cloud-Freigabe: abgelehnt"),
    ("error-with-reason", dict(answer="error", reason="Board gesperrt"), "Cloud-Freigabe: Board gesperrt"),
]


@pytest.mark.parametrize("name, rule, text", GRANT_REFUSALS, ids=[r[0] for r in GRANT_REFUSALS])
def test_refused_grant_shows_its_text_and_allows_no_cloud_game(cloud, start_service, name, rule, text):
    cloud.set_game(*GAME)
    cloud.script_grant(times=0, **rule)
    svc = signed_in_service(start_service, cloud)
    status = wait_cloud_status(svc, lambda s: s["status"] == text, what=repr(text))
    assert status["connected"] is False and status["game_connected"] is False
    reply = svc.request("start", config=dict(REVIEWED_CONFIG))
    assert reply == {"error": NOT_READY, "id": reply["id"], "ok": False, "type": "reply"}
    # Without a valid grant the board never asks for the game.
    assert cloud.frames(direction="in", type="board_transport_context") == []
    assert cloud.validation_errors() == []


def test_darts_reach_the_cloud_only_with_a_fresh_game(cloud, start_service):
    cloud.set_game(None, None)
    svc = signed_in_service(start_service, cloud)
    status = wait_cloud_status(svc, lambda s: s["connected"] is True
                               and s["status"] == "Angemeldet · warte auf Web-Spiel")
    assert status["game_connected"] is False
    assert svc.request("start", config=dict(REVIEWED_CONFIG))["ok"] is True

    # No game announced: the dart stays local, and so does the next one of that turn even once a
    # game is announced.
    assert board_action(svc, THROW)["event"]["kind"] == "dart.observed"
    cloud.set_game(*GAME)
    wait_cloud_status(svc, lambda s: s["game_connected"] is True and s["status"] == "Mit Web-Spiel verbunden")
    assert board_action(svc, {"throw": {"field": "S1", "x": 1, "y": 2}})["event"]["kind"] == "dart.observed"
    assert board_action(svc, {"takeout": True})["event"]["kind"] == "board.empty"
    assert journal_cloud_rows(svc.journal) == []

    # After the removal the next turn belongs to the game; a correction stays in that game even
    # when the cloud has moved to the next turn meanwhile.
    dart = board_action(svc, {"throw": {"field": "D5", "x": -1.5, "y": 20.25}})["event"]
    cloud.set_game("g-7", 2)
    wait_until(lambda: any(f.json().get("turnId") == 2 for f in cloud.frames(direction="out",
                                                                              type="board_transport_context")))
    time.sleep(0.2)
    corrected = board_action(svc, {"correct": {"dart": 0, "field": "T5"}})["event"]
    assert corrected["dart_id"] == dart["dart_id"] and corrected["revision"] == 2
    wait_until(lambda: [r["receipt"] for r in journal_cloud_rows(svc.journal)] == ["applied", "applied"])

    rows = journal_cloud_rows(svc.journal)
    hw = hardware_id(svc.data_dir)
    assert [(r["owner"], r["board"], r["session"], r["dart_id"], r["revision"], r["kind"]) for r in rows] == [
        ("4711", hw, '"g-7"', dart["dart_id"], 1, "kv77.throw"),
        ("4711", hw, '"g-7"', dart["dart_id"], 2, "kv77.throw.correction")]
    for row, segment in zip(rows, ("D5", "T5")):
        env = row["envelope"]
        assert (env["gameSessionId"], env["turnId"], env["v"]) == ("g-7", 1, "1.0")
        assert (env["data"]["engineId"], env["data"]["segment"]) == (dart["dart_id"], segment)
    assert [r.transport_id for r in cloud.events_seen()] == [r["envelope"]["transportId"] for r in rows]
    assert cloud.validation_errors() == []


def test_events_wait_for_the_game_context_of_their_connection(game, cloud):
    cloud.ack_policy(None)
    board_action(game, THROW)
    [row] = journal_cloud_rows(game.journal)
    tid = row["envelope"]["transportId"]
    first = cloud.wait_for_frames(lambda f: is_envelope(f, tid))[0].connection

    # The next connection is granted by hand while the stand-in answers nothing, so its context
    # requests stay unanswered.
    cloud.silence(True)
    cloud.drop_connection(first)
    second = cloud.wait_for_board_connection(lambda c: c.number > first and c.hello_valid).number
    cloud.send_to_board(GRANT, connection=second)
    cloud.wait_for_frames(lambda f: f.connection == second and f.direction == "in"
                          and f.type == "board_transport_context", count=2, timeout=5)
    status = cloud_status(game)
    assert status["connected"] is False and status["status"] == "Cloud wird verbunden …"
    assert [f for f in envelope_frames(cloud, tid) if f.connection == second] == []
    assert row["receipt"] is None

    context = cloud.send_to_board({"type": "board_transport_context", "gameSessionId": "g-7", "turnId": 1},
                                  connection=second)
    sent = cloud.wait_for_frames(lambda f: is_envelope(f, tid) and f.connection == second)[0]
    assert sent.index > context.index
    assert cloud_status(game)["status"] == "Mit Web-Spiel verbunden"
    assert cloud.validation_errors() == []


def test_acknowledgements_store_receipts_one_event_at_a_time(game, cloud):
    """The stand-in stays silent; every acknowledgement is sent by hand, so no game context can
    overwrite the status texts while they are checked."""
    cloud.ack_policy(None)
    board_action(game, THROW)
    board_action(game, {"correct": {"dart": 0, "field": "S20"}})
    board_action(game, {"takeout": True})
    cloud.silence(True)
    rows = journal_cloud_rows(game.journal)
    assert [(r["kind"], r["revision"]) for r in rows] == [
        ("kv77.throw", 1), ("kv77.throw.correction", 2), ("kv77.takeout", 1), ("kv77.takeout", 2)]
    assert all(r["receipt"] is None for r in rows)
    throw, correction, started, finished = rows
    tids = [r["envelope"]["transportId"] for r in rows]

    def delivered(row):
        return cloud.wait_for_frames(lambda f: is_envelope(f, row["envelope"]["transportId"]))

    def acknowledge(row, receipt, status, delivery, **extra):
        delivered(row)
        cloud.send_to_board(ack_for(row, status, **extra))
        wait_receipt(game, row, receipt)
        result = cloud_status(game)
        assert result["last_delivery"] == delivery
        return result

    # The throw goes out first and alone.
    delivered(throw)
    assert {f.json()["transportId"] for f in envelope_frames(cloud)} == {tids[0]}
    status = acknowledge(throw, "rejected", "rejected", "kv77.throw : rejected")
    assert status["status"] == REJECTED_STATUS

    acknowledge(correction, "duplicate", "duplicate", "kv77.throw.correction : duplicate (schon gezählt)",
                reason="schon gezählt")

    # Neither "queued", nor a status in the wrong case, nor an acknowledgement of another dart
    # frees the event in flight: it is sent again, byte for byte, until a final one comes.
    delivered(started)
    cloud.send_to_board(ack_for(started, "queued"))
    cloud.send_to_board(ack_for(started, "Applied"))
    cloud.send_to_board({**ack_for(started, "applied"), "engineId": finished["envelope"]["data"]["engineId"]})
    resent = cloud.wait_for_frames(lambda f: is_envelope(f, tids[2]), count=2, timeout=5)
    assert len({f.data for f in resent}) == 1
    assert resent[0].data == compact_json(started["envelope"])
    assert {f.json()["transportId"] for f in envelope_frames(cloud)} == set(tids[:3])
    # Each send is counted just after it went out.
    wait_until(lambda: row_of(game, started)["attempts"] >= 2, what="two recorded sends")
    assert row_of(game, started)["receipt"] is None
    # A reason that is not a text adds nothing to the delivery text.
    acknowledge(started, "applied", "accepted", "kv77.takeout started: applied", reason=7)
    acknowledge(finished, "board_only", "board_only", "kv77.takeout finished: board_only")

    final = journal_cloud_rows(game.journal)
    assert [r["receipt"] for r in final] == ["rejected", "duplicate", "applied", "board_only"]
    assert all(r["receipt"] in FINAL_RECEIPTS and r["first_send_ms"] and r["ack_ms"] for r in final)
    # Every send of an event carried its stored envelope unchanged.
    for row in rows:
        for frame in envelope_frames(cloud, row["envelope"]["transportId"]):
            assert frame.data == compact_json(row["envelope"])
    assert cloud.validation_errors() == []


def close_and_follow_the_status(svc, cloud, number):
    """Closes board connection `number` from the cloud and asks for the status until a later
    connection is granted and the board is connected again; returns the statuses seen, in order,
    each once per change. Nothing but the Close text and the connecting text may stand between."""
    cloud.close_connection(number)
    seen = []

    def connected_again():
        status = cloud_status(svc)["status"]
        if not seen or seen[-1] != status:
            seen.append(status)
        return status in CONNECTED and any(c.number > number and c.granted for c in cloud.board_connections())

    wait_until(connected_again, timeout=60, what=f"a new connection after connection {number} was closed")
    assert set(seen) <= {CLOSED, CONNECTING, *CONNECTED}, seen
    return seen


def test_close_from_the_cloud_reconnects_and_the_pending_event_follows(game, cloud):
    cloud.ack_policy(None, times=1)
    board_action(game, THROW)
    [row] = journal_cloud_rows(game.journal)
    tid = row["envelope"]["transportId"]
    first = cloud.wait_for_frames(lambda f: is_envelope(f, tid))[0].connection
    statuses = close_and_follow_the_status(game, cloud, first)
    wait_receipt(game, row, "applied")

    conns = cloud.board_connections()
    assert conns[first - 1].ended == "stand-in closed"
    assert sorted({f.connection for f in envelope_frames(cloud, tid)}) == [first, first + 1]
    [seen] = cloud.events_seen()
    assert seen.acks == ["applied"] and seen.applied == 1

    # The Close text stands only while the board waits before it connects again: about a second,
    # and twice as long after each further short connection. Should a slow machine not have asked
    # within that wait, later connections are closed too until the text was seen.
    number = first
    for _ in range(4):
        if CLOSED in statuses:
            break
        number = cloud.wait_for_board_connection(lambda c: c.number > number and c.open and c.granted).number
        statuses = close_and_follow_the_status(game, cloud, number)
    assert CLOSED in statuses
    assert cloud.validation_errors() == []


GARBAGE = [
    # (name, message, whether the connection ends: True, False, or None when either is sound)
    ("not-json", "kein JSON {", True),
    ("too-big", '{"type":"x","pad":"' + "a" * (2 << 20) + '"}', True),
    ("binary", b"\x00\xff\x01binary", False),
    ("unknown-type", {"type": "kaputt", "x": [1]}, False),
    ("not-an-object", [1, "zwei"], False),
    ("deeply-nested", "[" * 500 + "]" * 500, None),
]


@pytest.mark.parametrize("name, message, ends", GARBAGE, ids=[g[0] for g in GARBAGE])
def test_garbage_from_the_cloud_ends_at_most_the_connection(game, cloud, name, message, ends):
    conn = cloud.wait_for_board_connection(lambda c: c.open and c.context_sent).number
    sent = cloud.send_to_board(message, connection=conn)

    def ended():
        return not cloud.board_connections()[conn - 1].open

    def read_past():
        # Two more context requests on the same connection show that it was read past the garbage.
        return len([f for f in cloud.frames(connection=conn, direction="in", type="board_transport_context")
                    if f.index > sent.index]) >= 2

    wait_until(lambda: ended() or read_past(), timeout=5, what="the end of the connection or two more requests")
    if ends is not None:
        assert ended() is ends
    assert game.proc.poll() is None
    assert game.request("snapshot")["ok"] is True

    # The board plays on: a dart is delivered and acknowledged.
    assert wait_cloud_status(game, lambda s: s["game_connected"] is True)["connected"] is True
    board_action(game, THROW)
    [row] = journal_cloud_rows(game.journal)
    wait_receipt(game, row, "applied")
    delivered_on = {f.connection for f in envelope_frames(cloud, row["envelope"]["transportId"])}
    if ends is False:
        assert delivered_on == {conn} and cloud.board_connections()[conn - 1].open
    elif ends is True:
        assert conn not in delivered_on
    assert cloud.validation_errors() == []


# The WebSocket library's text for a message over the 1 MiB limit.
TOO_BIG = "WebSocket read failed: The WebSocket message exceeded the locally configured limit"


@pytest.mark.parametrize("size", [(1 << 20) + 1, 2 << 20])
def test_message_over_the_limit_ends_the_connection_with_the_read_failure(game, cloud, size):
    conn = cloud.wait_for_board_connection(lambda c: c.open and c.context_sent).number
    pad = size - len('{"type":"x","pad":""}')
    cloud.send_to_board('{"type":"x","pad":"' + "a" * pad + '"}', connection=conn)
    # Shown until the next connection starts, after the backoff of at least 0.75 s.
    wait_cloud_status(game, lambda s: s["status"] == TOO_BIG, what="the read failure as the status")
    wait_until(lambda: not cloud.board_connections()[conn - 1].open, what="the end of the connection")
    assert cloud.validation_errors() == []
