"""The media stream against the stand-in cloud: media commands on the board transport, pictures on
/ws/board-media with their header bytes and the simulated library's JPEG data, pacing over the
runtime's frames, one-shot requests, grants that are repeated, missing or late, a cloud that stops
reading, a Close followed at once by a dropped connection, and darts that are scored while six
streams run."""
import glob
import os
import time

import pytest

from signin_helpers import (board_action, cloud_status, journal_cloud_rows, signed_in_service, wait_cloud_status,
                            wait_until)

GAME = ("media-game", 1)
WIDTH, HEIGHT = 320, 240
IDENTITY = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
MODEL = {"K": [300, 0, 160, 0, 300, 120, 0, 0, 1], "dist": [0, 0, 0, 0, 0], "width": WIDTH, "height": HEIGHT}
# A calibrated configuration: the main loop asks for camera frames only with "calibrations".
MEDIA_CONFIG = {"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "OPENCV_LENS_HOMOGRAPHY_V1",
                "width": WIDTH, "height": HEIGHT, "calibrations": [IDENTITY] * 3, "camera_models": [MODEL] * 3}
GRANT = {"type": "auth_ok", "boardTransportVersion": 1, "boardTransportGrant": "grant-again"}


def stream_ack(command, cam, fps, view, profile="legacy"):
    return {"adaptive": True, "camId": cam, "command": command, "effectiveFps": None, "fps": fps,
            "jpegQuality": 88, "profile": profile, "shared": True, "source": "original", "type": "ack",
            "view": view}


def jpeg_dir(svc):
    return os.path.join(svc.data_dir, "sim-jpeg")


def made_by_library(svc, camera, view):
    """Every JPEG the simulated library made for the camera and view."""
    out = set()
    for path in glob.glob(os.path.join(jpeg_dir(svc), f"{camera}-*-{view}.jpg")):
        with open(path, "rb") as f:
            out.add(f.read())
    return out


def capture_calls(svc, camera=None):
    calls = []
    for line in svc.sim.log_lines():
        if '"kv77_capture_jpeg_lens"' in line:
            import json
            value = json.loads(line)
            if camera is None or value["camera"] == camera:
                calls.append(value)
    return calls


def media_service(cloud, start_service, data_dir, **kwargs):
    """A signed-in service whose board runs calibrated for the stand-in's game; its media stream
    connected."""
    os.makedirs(os.path.join(data_dir, "sim-jpeg"), exist_ok=True)
    cloud.set_game(*GAME)
    svc = signed_in_service(start_service, cloud, env={"KV77_SIM_JPEG_DIR": os.path.join(data_dir, "sim-jpeg")},
                            **kwargs)
    wait_cloud_status(svc, lambda s: s["game_connected"] is True and s["media"]["connected"] is True,
                      what="game context and media stream")
    reply = svc.request("start", config=dict(MEDIA_CONFIG))
    assert reply["ok"] is True, reply
    return svc


@pytest.fixture
def media(cloud, start_service, data_dir):
    return media_service(cloud, start_service, data_dir)


def test_pictures_carry_their_header_byte_and_the_librarys_jpeg(media, cloud):
    assert cloud.media.command({"type": "start_media_stream", "camId": 2, "fps": 10, "view": "raw"}) == \
        stream_ack("start_media_stream", 2, 10, "raw")
    assert cloud.media.command({"type": "start_media_stream", "camId": 2, "fps": 10,
                                "profile": "surround-v1"}) == \
        stream_ack("start_media_stream", 2, 10, "warped", "surround-v1")
    raw = cloud.media.wait_for_pictures(lambda p: p.header == 2, count=3)
    warped = cloud.media.wait_for_pictures(lambda p: p.header == 18, count=3)
    for pictures, view in ((raw, "raw"), (warped, "warped")):
        made = made_by_library(media, 2, view)
        for pic in pictures:
            assert (pic.camera, pic.warped) == (2, view == "warped")
            assert pic.info.problems == [] and (pic.info.width, pic.info.height) == (WIDTH, HEIGHT)
            assert pic.jpeg in made, f"a {view} picture the library did not make"
    # Raw pictures are the camera's view, warped ones the rectified board: they differ.
    assert {p.jpeg for p in raw}.isdisjoint({p.jpeg for p in warped})
    warped_calls = [c for c in capture_calls(media, 2)]
    assert warped_calls and all(c["width"] == WIDTH and c["height"] == HEIGHT for c in warped_calls)

    status = cloud_status(media)["media"]
    assert status["connected"] is True and status["transport"] == "cloud-jpeg"
    streams = status["streams"]
    assert [s["requested_fps"] for s in streams] == [0, 0, 10, 0, 0, 10]
    assert [(s["camera"], s["view"]) for s in streams] == [(1, "raw"), (2, "raw"), (3, "raw"), (1, "warped"),
                                                           (2, "warped"), (3, "warped")]
    assert streams[2]["frames"] >= 3 and streams[2]["bytes"] >= sum(len(p.jpeg) for p in raw)
    assert streams[0]["frames"] == 0 and streams[0]["last_frame_age_ms"] is None
    assert cloud.validation_errors() == []


def test_a_stream_faster_than_the_frames_sends_each_frame_once(media, cloud):
    media.sim.send({"camera": {"index": 0, "fps": 10}})
    assert cloud.media.command({"type": "start_stream", "camId": 0, "fps": 30})["fps"] == 30
    first = cloud.media.wait_for_pictures(lambda p: p.header == 0)[0]
    time.sleep(2.0)
    pictures = [p for p in cloud.media.pictures(lambda p: p.header == 0) if p.index >= first.index]
    span = pictures[-1].monotonic - pictures[0].monotonic
    # At most the runtime's frames (10 per second), not the 30 asked for.
    assert 5 <= len(pictures) <= 10 * span + 2, (len(pictures), span)
    # Every picture a frame of its own: no JPEG twice, and the library was asked for each frame once.
    assert len({p.jpeg for p in pictures}) == len(pictures)
    numbers = [c["frame_number"] for c in capture_calls(media, 0)]
    assert numbers == sorted(set(numbers)), numbers
    assert cloud.validation_errors() == []


def test_one_shot_requests_send_exactly_one_picture_each(media, cloud):
    assert cloud.media.command({"type": "get_frame", "camId": 1}) == {"command": "get_frame", "type": "ack"}
    assert cloud.media.command({"type": "snapshot_warped_all"}) == {"command": "snapshot_warped_all", "type": "ack"}
    cloud.media.wait_for_pictures(count=4)
    time.sleep(1.0)
    headers = sorted(p.header for p in cloud.media.pictures())
    assert headers == [1, 16, 17, 18]
    assert cloud.validation_errors() == []


# (message, acknowledgement or None for no answer); sent while camera 1 streams raw at 10 per second.
BAD_COMMANDS = [
    ({"type": "start_media_stream", "camId": "1", "fps": 8, "view": "raw"},
     stream_ack("start_media_stream", 0, 8, "raw")),
    ({"type": "start_media_stream", "camId": -4, "fps": 500, "view": "raw"},
     stream_ack("start_media_stream", 0, 30, "raw")),
    ({"type": "start_media_stream", "camId": 9, "fps": 1.5, "view": "RAW"},
     stream_ack("start_media_stream", 2, 20, "warped")),
    ({"type": "stop_media_stream", "camId": 0.0, "view": "raw"}, stream_ack("stop_media_stream", 0, 20, "raw")),
    ({"type": "stop_media_stream", "camId": 2, "fps": -1}, stream_ack("stop_media_stream", 2, 20, "warped")),
    ({"type": "get_frame", "camId": [1]}, {"command": "get_frame", "type": "ack"}),
    ({"type": "start_streams", "camId": 1}, None),
    ({"type": 5, "camId": 1}, None),
    ({"camId": 1, "fps": 30}, None),
]


def test_bad_media_commands_never_disturb_another_cameras_stream(media, cloud):
    cloud.media.command({"type": "start_media_stream", "camId": 1, "fps": 10, "view": "raw"})
    cloud.media.wait_for_pictures(lambda p: p.header == 1)
    for message, expected in BAD_COMMANDS:
        if expected is None:
            cloud.media.command(message, answer=False)
            # The next acknowledgement is the marker's: the message got none.
            marker = cloud.media.command({"type": "get_warped_frame", "camId": 2})
            assert marker == {"command": "get_warped_frame", "type": "ack"}, message
        else:
            assert cloud.media.command(message) == expected, message
    status = cloud_status(media)["media"]["streams"]
    assert status[1]["requested_fps"] == 10
    since = time.monotonic()
    cloud.media.wait_for_pictures(lambda p: p.header == 1 and p.monotonic > since, count=5)
    assert cloud.validation_errors() == []


def test_a_repeated_grant_starts_the_new_stream_first_and_pictures_need_new_commands(media, cloud):
    cloud.media.command({"type": "start_stream", "camId": 0, "fps": 20})
    cloud.media.wait_for_pictures(lambda p: p.header == 0 and p.connection == 1)
    cloud.send_to_board(GRANT)
    second = cloud.media.wait_for_connection(lambda c: c.number == 2 and c.granted_at is not None)
    first = cloud.media.wait_for_connection(lambda c: c.number == 1 and not c.open)
    assert first.ended == "board closed"  # the old stream was stopped and said so
    assert second.hello["transportGrant"] == "grant-again"
    time.sleep(1.0)
    assert cloud.media.pictures(lambda p: p.connection == 2) == []
    assert cloud_status(media)["media"]["streams"][0]["requested_fps"] == 0
    cloud.media.command({"type": "start_stream", "camId": 0, "fps": 20})
    cloud.media.wait_for_pictures(lambda p: p.header == 0 and p.connection == 2, count=3)
    assert cloud.validation_errors() == []


def test_a_missing_media_grant_reconnects_within_one_and_a_half_seconds(cloud, start_service, data_dir):
    cloud.media.script_grant(version=2)          # an auth_ok that is no grant: the stream keeps waiting
    cloud.media.script_grant(delay=2.0)          # the next one is late, but in time
    cloud.set_game(*GAME)
    svc = signed_in_service(start_service, cloud)
    first = cloud.media.wait_for_connection(lambda c: c.number == 1 and not c.open, timeout=15)
    assert 9.5 <= first.closed - first.opened <= 11.0
    second = cloud.media.wait_for_connection(lambda c: c.number == 2)
    assert 1.4 <= second.opened - first.closed <= 2.5  # the wait of 1.5 s, then connecting
    second = cloud.media.wait_for_connection(lambda c: c.number == 2 and c.granted_at is not None, timeout=5)
    wait_cloud_status(svc, lambda s: s["media"]["connected"] is True)
    assert svc.request("start", config=dict(MEDIA_CONFIG))["ok"] is True
    cloud.media.command({"type": "get_frame", "camId": 0})
    assert cloud.media.wait_for_pictures()[0].connection == 2
    assert [c.number for c in cloud.media.connections()] == [1, 2]
    assert cloud.validation_errors() == []


def wait_for_the_connection_after_a_stall(svc, cloud, number, idle=30.0, most_bytes=256 << 20):
    """Waits until media connection `number` is granted while the service still puts pictures into
    the stalled connection before it: how long that takes is how long the service needs to fill the
    connection's buffers, which depends on the machine's speed. Fails when the service has neither
    sent a picture nor been granted the new connection for `idle` seconds, or when it has sent more
    than the buffers of a connection that reads nothing could ever hold."""
    def pictures_sent():
        streams = cloud_status(svc)["media"]["streams"]
        return sum(s["frames"] for s in streams), sum(s["bytes"] for s in streams)

    frames, sent = pictures_sent()
    progress_at = time.monotonic()
    while True:
        granted = [c for c in cloud.media.connections() if c.number == number and c.granted_at is not None]
        if granted:
            return granted[0]
        now_frames, sent = pictures_sent()
        assert sent <= most_bytes, f"{sent} bytes went into a connection that reads nothing"
        if now_frames != frames:
            frames, progress_at = now_frames, time.monotonic()
        assert time.monotonic() - progress_at <= idle, \
            f"neither a picture sent nor media connection {number} granted for {idle} s"
        time.sleep(0.1)


def test_a_cloud_that_stops_reading_ends_only_the_media_connection(cloud, start_service, data_dir):
    cloud.media.script_grant(stall=True)
    svc = media_service(cloud, start_service, data_dir)
    for cam in range(3):
        cloud.media.command({"type": "start_media_stream", "camId": cam, "fps": 30, "view": "raw"})
        cloud.media.command({"type": "start_media_stream", "camId": cam, "fps": 30})
    # The service gives the connection up after its write time-out and comes back on a new one.
    nxt = wait_for_the_connection_after_a_stall(svc, cloud, 2)
    assert nxt.hello_valid
    assert cloud.media.connections()[0].stalled
    [board] = cloud.board_connections()
    assert board.open, "the board transport was not touched"
    assert svc.proc.poll() is None
    assert cloud_status(svc)["connected"] is True
    cloud.media.command({"type": "get_frame", "camId": 1})
    cloud.media.wait_for_pictures(lambda p: p.connection == 2 and p.header == 1)


def test_a_close_followed_at_once_by_a_dropped_connection_counts_as_a_close(media, cloud):
    # Media socket: a Close reconnects at once, an error only after 1.5 s.
    for round_ in range(4):
        conn = cloud.media.wait_for_connection(lambda c: c.open and c.granted_at is not None)
        cloud.media.close_and_drop(conn.number)
        closed = cloud.media.wait_for_connection(lambda c: c.number == conn.number and not c.open)
        nxt = cloud.media.wait_for_connection(lambda c: c.number == conn.number + 1)
        assert nxt.opened - closed.closed < 0.5, f"round {round_}: reconnected only after the error wait"
    # Board socket: the status shows the Close, not a socket error.
    for round_ in range(3):
        wait_cloud_status(media, lambda s: s["status"] == "Mit Web-Spiel verbunden")
        number = cloud.wait_for_board_connection(lambda c: c.open and c.granted).number
        cloud.media.close_and_drop_board(number)
        seen = []

        def shown():
            seen.append(cloud_status(media)["status"])
            return seen[-1] not in ("Mit Web-Spiel verbunden", "Angemeldet · warte auf Web-Spiel")
        wait_until(shown, what="the end of the connection in the status")
        assert seen[-1] == "Cloud-Verbindung geschlossen", (round_, seen[-1])
        cloud.wait_for_board_connection(lambda c: c.number > number and c.granted)


def test_darts_are_scored_while_six_streams_run_at_their_highest_rate(media, cloud):
    for cam in range(3):
        cloud.media.command({"type": "start_media_stream", "camId": cam, "fps": 30, "view": "raw"})
        cloud.media.command({"type": "start_media_stream", "camId": cam, "fps": 30, "profile": "surround-v1"})
    cloud.media.wait_for_pictures(count=30)
    fields = ["T20", "S5", "D1", "S20", "T19", "S7", "BULL", "25", "S1", "D20"]
    for dart in range(30):
        board_action(media, {"throw": {"field": fields[dart % 10], "x": dart, "y": -dart}})
        if dart % 3 == 2:
            board_action(media, {"takeout": True})
    wait_until(lambda: len(journal_cloud_rows(media.journal)) == 50
               and all(r["receipt"] == "applied" for r in journal_cloud_rows(media.journal)), timeout=30,
               what="every throw and removal acknowledged")
    throws = [r for r in cloud.events_seen() if r.kind == "kv77.throw"]
    assert len(throws) == 30
    assert all(r.acks == ["applied"] and r.applied == 1 for r in cloud.events_seen())
    assert media.proc.poll() is None
    status = cloud_status(media)["media"]["streams"]
    assert all(s["requested_fps"] == 30 and s["frames"] > 0 for s in status)
    assert cloud.validation_errors() == []
