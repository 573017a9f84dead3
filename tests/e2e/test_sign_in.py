"""Sign-in against the stand-in cloud: the request as sent, "cloud_status" in each phase, refusals,
the session file, and the sign-in with the stored session after a restart."""
import json
import os
import re

import pytest

from signin_helpers import (REVIEWED_CONFIG, TAKEOVER_TEXT, cloud_status, hardware_id, login,
                            session_file, signed_in_service, start_cloud_service, store_session,
                            wait_cloud_status, wait_sign_in_ended, wait_signed_in)

JSON_TYPE = "application/json; charset=utf-8"
HW_RE = re.compile(r"KV77-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def login_bytes(hw, username, password, force=False):
    """The sign-in body as it must go out: compact, keys in byte order, non-ASCII unescaped."""
    return ('{"app_version":"0.55.79","client_type":"desktop","force_desktop_transfer":'
            + ("true" if force else "false") + ',"hardware_id":' + json.dumps(hw, ensure_ascii=False)
            + ',"password":' + json.dumps(password, ensure_ascii=False)
            + ',"username":' + json.dumps(username, ensure_ascii=False) + "}").encode()


def heartbeat_bytes(hw):
    return ('{"app_version":"0.55.79","client_type":"desktop","hardware_id":'
            + json.dumps(hw, ensure_ascii=False) + "}").encode()


def test_sign_in_request_and_cloud_status_while_pending_and_after(cloud, start_service, data_dir):
    username, password = "jörg", 'p"w\\ö€ 1'
    cloud.add_account(username, password, "4711", display_name="Jörg K.")
    cloud.script("/api/login", delay=1.5)  # the stand-in's own answer, 1.5 s late
    svc = start_cloud_service(start_service, cloud)
    assert cloud_status(svc)["status"] == "Bitte anmelden"
    login(svc, username, password)

    pending = cloud_status(svc)
    assert {k: pending[k] for k in ("connected", "authenticated", "auth_pending", "takeover_available", "owner",
                                    "board_id", "status", "username", "last_delivery", "game_connected",
                                    "server_ms")} == {
        "connected": False, "authenticated": False, "auth_pending": True, "takeover_available": False,
        "owner": "", "board_id": "", "status": "Sitzung wird geprüft …", "username": "", "last_delivery": "",
        "game_connected": False, "server_ms": None}
    assert pending["active_config"] is None

    status = wait_signed_in(svc)
    hw = hardware_id(data_dir)
    assert HW_RE.fullmatch(hw), hw
    assert status["auth_pending"] is False and status["takeover_available"] is False
    assert status["owner"] == "4711" and status["username"] == "Jörg K." and status["board_id"] == hw
    # server_ms is the round trip of the sign-in call, which the stand-in held back 1.5 s.
    assert type(status["server_ms"]) is int and status["server_ms"] >= 1500
    assert status["board_runtime"] == {"height": None, "running": False, "setup_only": False, "width": None}
    # The board transport connects and the cloud grants it; no game is announced yet.
    wait_cloud_status(svc, lambda s: s["status"] == "Angemeldet · warte auf Web-Spiel" and s["connected"] is True)

    [req] = cloud.requests("/api/login")
    assert req.method == "POST"
    assert req.body == login_bytes(hw, username, password)
    assert req.header("Authorization") is None
    assert req.header("Content-Type") == JSON_TYPE
    assert os.path.isfile(session_file(data_dir))
    assert cloud.validation_errors() == []


def test_hardware_id_file_is_sent_unchanged_and_kept(cloud, start_service, data_dir):
    # An id placed there by other means, line end included, goes out exactly as stored.
    with open(os.path.join(data_dir, "hardware-id.txt"), "wb") as f:
        f.write(b"KV77-board-\xc3\xa4\n")
    svc = signed_in_service(start_service, cloud)
    assert cloud.requests("/api/login")[0].body == login_bytes("KV77-board-ä\n", "anna", "geheim")
    assert cloud_status(svc)["board_id"] == "KV77-board-ä\n"
    assert hardware_id(data_dir) == "KV77-board-ä\n"
    assert cloud.validation_errors() == []


OTHER_BOARD = "KV77-00000000-0000-4000-8000-000000000000"

REFUSALS = [
    # (name, set-up of the stand-in, password, status text, takeover offered, session file deleted)
    ("other-board", lambda c: c.add_account("anna", "geheim", "4711", board_id=OTHER_BOARD), "geheim",
     TAKEOVER_TEXT, True, True),
    ("409-other-text", lambda c: c.script("/api/login", status=409, json={"error": "Konto im Konflikt"}), "geheim",
     "Anmeldung: Konto im Konflikt (HTTP 409)", False, True),
    ("409-no-error-key", lambda c: c.script("/api/login", status=409, json={"detail": "anderen Board-PC"}), "geheim",
     "Anmeldung: Anmeldung oder Freigabe abgelehnt (HTTP 409)", False, True),
    ("401-wrong-password", lambda c: None, "falsch",
     "Anmeldung: Benutzername oder Passwort falsch (HTTP 401)", False, True),
    ("403", lambda c: c.script("/api/login", status=403, json={"error": "Gesperrt"}), "geheim",
     "Anmeldung: Gesperrt (HTTP 403)", False, True),
    ("500-keeps-file", lambda c: c.script("/api/login", status=500, json={"error": "Wartung"}), "geheim",
     "Anmeldung: Wartung (HTTP 500)", False, False),
    ("no-token", lambda c: c.script("/api/login", json={"token": "", "user": {"id": "4711", "status": "active"}}),
     "geheim", "Anmeldung: Anmeldung ohne Sitzungstoken", False, False),
]


@pytest.mark.parametrize("name, setup, password, text, takeover, deleted", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_sign_in(cloud, start_service, data_dir, name, setup, password, text, takeover, deleted):
    assert len(TAKEOVER_TEXT.encode()) == 128
    setup(cloud)
    if "anna" not in cloud.accounts:
        cloud.add_account("anna", "geheim", "4711")
    svc = start_cloud_service(start_service, cloud)
    # A session file left from an earlier sign-in (its content is not read by a sign-in with credentials).
    with open(session_file(data_dir), "wb") as f:
        f.write(b"earlier session")
    login(svc, "anna", password)
    status = wait_sign_in_ended(svc)
    assert status["status"] == text
    assert status["takeover_available"] is takeover
    assert status["authenticated"] is False and status["connected"] is False and status["owner"] == ""
    assert os.path.exists(session_file(data_dir)) is not deleted
    assert cloud.validation_errors() == []


def test_takeover_after_refusal_sends_force_transfer(cloud, start_service, data_dir):
    cloud.add_account("anna", "geheim", "4711", board_id=OTHER_BOARD)
    [other_token] = cloud.live_tokens("anna")
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim")
    assert wait_sign_in_ended(svc)["takeover_available"] is True
    # The refused sign-in is over, so a new "login" is accepted.
    login(svc, "anna", "geheim", takeover=True)
    status = wait_signed_in(svc)
    assert status["takeover_available"] is False and status["owner"] == "4711"
    first, second = cloud.requests("/api/login")
    hw = hardware_id(data_dir)
    assert first.body == login_bytes(hw, "anna", "geheim", force=False)
    assert second.body == login_bytes(hw, "anna", "geheim", force=True)
    assert other_token not in cloud.live_tokens("anna")
    assert cloud.validation_errors() == []


@pytest.mark.parametrize("takeover", ["true", 1, None])
def test_takeover_only_for_boolean_true(cloud, start_service, data_dir, takeover):
    cloud.add_account("anna", "geheim", "4711", board_id=OTHER_BOARD)
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim", takeover=takeover)
    assert wait_sign_in_ended(svc)["status"] == TAKEOVER_TEXT
    assert cloud.requests("/api/login")[0].body == login_bytes(hardware_id(data_dir), "anna", "geheim", force=False)


def test_sign_in_sends_nothing_while_the_session_could_not_be_kept(cloud, start_service, data_dir):
    # The key folder (KV77_KEY_DIR, data_dir/keys here) is open to others: a token could not be stored.
    keys = os.path.join(data_dir, "keys")
    os.makedirs(keys)
    os.chmod(keys, 0o755)
    cloud.add_account("anna", "geheim", "4711")
    cloud.add_account("bert", "geheim", "4712", board_id=OTHER_BOARD)
    [berts_other_board] = cloud.live_tokens("bert")
    svc = start_cloud_service(start_service, cloud)
    for username, takeover in (("bert", True), ("anna", False)):
        login(svc, username, "geheim", takeover=takeover)
        status = wait_sign_in_ended(svc)
        assert status["status"] == "Anmeldung: Windows konnte die Sitzung nicht entschlüsseln/speichern"
        assert status["authenticated"] is False and status["takeover_available"] is False
    # Neither the password nor the takeover went out: the other board keeps its session.
    assert cloud.requests("/api/login") == []
    assert cloud.live_tokens("bert") == [berts_other_board]
    assert cloud.live_tokens("anna") == []
    assert not os.path.exists(session_file(data_dir))

    os.chmod(keys, 0o700)
    login(svc, "anna", "geheim")
    status = wait_signed_in(svc)
    assert status["owner"] == "4711" and status["takeover_available"] is False
    assert len(cloud.requests("/api/login")) == 1
    assert os.path.isfile(session_file(data_dir))
    assert cloud.validation_errors() == []


def test_login_refused_while_signing_in_or_signed_in(cloud, start_service):
    cloud.add_account("anna", "geheim", "4711")
    cloud.script("/api/login", delay=1.5)
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim")
    refused = svc.request("login", username="anna", password="geheim")
    assert refused == {"error": "Bitte zuerst das Board stoppen und abmelden", "id": refused["id"], "ok": False,
                       "type": "reply"}
    wait_signed_in(svc)
    refused = svc.request("login", username="bert", password="x")
    assert refused["error"] == "Bitte zuerst das Board stoppen und abmelden"
    assert len(cloud.wait_for_requests("/api/login")) == 1
    assert cloud_status(svc)["owner"] == "4711"


def test_restart_signs_in_with_the_stored_session(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)
    [token] = cloud.live_tokens("anna")
    svc.stop()
    assert svc.proc.returncode == 0

    again = start_cloud_service(start_service, cloud)
    status = wait_signed_in(again)
    assert status["owner"] == "4711" and status["username"] == "anna"
    assert status["board_id"] == hardware_id(data_dir)
    assert len(cloud.requests("/api/login")) == 1
    [heartbeat] = cloud.requests("/api/heartbeat")
    assert heartbeat.header("Authorization") == "Bearer " + token
    assert heartbeat.header("Content-Type") == JSON_TYPE
    assert heartbeat.body == heartbeat_bytes(hardware_id(data_dir))
    assert cloud.validation_errors() == []


def test_refusal_of_a_dropped_sign_in_leaves_the_session_file(cloud, start_service, data_dir):
    signed_in_service(start_service, cloud).stop()
    # The stored session cannot be checked at the next start; the file stays.
    cloud.script("/api/heartbeat", status=500, json={"error": "Wartung"})
    svc = start_cloud_service(start_service, cloud)
    assert wait_sign_in_ended(svc)["status"] == "Anmeldung: Wartung (HTTP 500)"
    assert os.path.isfile(session_file(data_dir))

    # A sign-in that is refused only after it was replaced by a stored-session sign-in.
    cloud.script("/api/login", status=401, json={"error": "Zu spät"}, delay=1.5)
    login(svc, "anna", "geheim")
    assert svc.request("restore_session")["result"] == {}
    assert wait_signed_in(svc)["owner"] == "4711"
    assert cloud.wait_for_requests("/api/login", count=2, timeout=10)[1].status == 401
    assert svc.no_output_within(0.5)
    assert os.path.isfile(session_file(data_dir))
    status = cloud_status(svc)
    assert status["authenticated"] is True and status["owner"] == "4711"
    assert cloud.validation_errors() == []


def test_unreachable_server_keeps_the_stored_session(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)
    svc.stop()
    with open(session_file(data_dir), "rb") as f:
        stored = f.read()
    cloud.stop()

    again = start_cloud_service(start_service, cloud)
    status = wait_sign_in_ended(again)
    assert status["status"] == "Anmeldung: Server nicht erreichbar"
    assert status["authenticated"] is False and status["takeover_available"] is False
    with open(session_file(data_dir), "rb") as f:
        assert f.read() == stored
    # Once the cloud is back, "restore_session" signs in with the same stored session.
    cloud.start()
    assert again.request("restore_session")["result"] == {}
    assert wait_signed_in(again)["owner"] == "4711"
    assert len(cloud.requests("/api/login")) == 1
    assert cloud.validation_errors() == []


def test_logout_during_backoff_deletes_the_session_for_good(cloud, start_service, data_dir):
    # The cloud refuses every board transport connection, so the session waits out its backoff.
    cloud.script_grant("error", reason="gesperrt", times=0)
    svc = signed_in_service(start_service, cloud)
    wait_cloud_status(svc, lambda s: s["status"] == "Cloud-Freigabe: gesperrt")
    assert svc.request("start", local_test=True, config=dict(REVIEWED_CONFIG))["ok"] is True
    stops_before = len(svc.sim.requests("stop"))
    assert os.path.isfile(session_file(data_dir))

    reply = svc.request("logout")
    assert reply == {"id": reply["id"], "ok": True, "result": {}, "type": "reply"}
    assert not os.path.exists(session_file(data_dir))
    assert len(svc.sim.requests("stop")) == stops_before + 1
    assert svc.request("snapshot")["result"] == {"status": "STOPPED"}
    after_logout = cloud_status(svc)
    assert after_logout["status"] == "Bitte anmelden" and after_logout["authenticated"] is False
    assert after_logout["auth_pending"] is False and after_logout["connected"] is False
    assert after_logout["board_runtime"]["running"] is False
    # The ended session never writes the file back.
    assert svc.no_output_within(3.0)
    assert not os.path.exists(session_file(data_dir))

    # Without a session file the stored-session sign-in asks for an account and calls nobody.
    assert svc.request("restore_session")["result"] == {}
    status = wait_sign_in_ended(svc)
    assert status["status"] == "Anmeldung: Bitte mit deinem Korvane77-Konto anmelden"
    assert cloud.requests("/api/heartbeat") == []
    assert cloud.validation_errors() == []
    # Without a session the reply carries only the four session keys besides the board's.
    assert set(after_logout) == {"connected", "authenticated", "auth_pending", "status", "board_runtime",
                                 "active_config", "remote_control", "updates", "transport", "media", "darts"}
    assert after_logout["active_config"] is None and after_logout["remote_control"] is None


def test_restore_right_after_start_up_signs_in_under_the_one_hardware_id(cloud, start_service, tmp_path):
    """A stored session and no "hardware-id.txt": the start-up's sign-in and a "restore_session"
    right after it both need the id at once; both get the one id that ends in the file, and the
    board ends signed in."""
    for run in range(6):
        data_dir = str(tmp_path / f"run-{run}")
        os.makedirs(data_dir)
        token = f"gespeichert-{run}"
        cloud.add_account(f"user{run}", "geheim", str(4800 + run), token=token)
        store_session(data_dir, token)
        svc = start_cloud_service(start_service, cloud, data_dir=data_dir)
        assert svc.request("restore_session")["result"] == {}
        status = wait_signed_in(svc)
        assert status["owner"] == str(4800 + run), status
        board = hardware_id(data_dir)
        assert HW_RE.fullmatch(board), board
        assert status["board_id"] == board
        assert not os.path.exists(os.path.join(data_dir, "hardware-id.tmp"))
        sent = [r for r in cloud.requests("/api/heartbeat") if r.header("Authorization") == "Bearer " + token]
        assert sent and {r.json()["hardware_id"] for r in sent} == {board}, run
        assert cloud.validation_errors() == [], run
        svc.stop()


def test_sign_in_reply_trickling_past_the_time_out_is_server_nicht_erreichbar(cloud, start_service):
    """The reply's status line and headers come at once, its body a byte at a time over 12 s: the
    10 s of the call pass half-way through the body."""
    cloud.add_account("anna", "geheim", "4711")
    cloud.script("/api/login", trickle=12)
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim")
    status = wait_sign_in_ended(svc, timeout=14)
    assert status["status"] == "Anmeldung: Server nicht erreichbar"
    assert status["authenticated"] is False and status["takeover_available"] is False
    assert len(cloud.requests("/api/login")) == 1


@pytest.mark.parametrize("slashes", ["/", "//"])
def test_cloud_address_with_trailing_slashes_signs_in_and_connects(cloud, start_service, slashes):
    cloud.add_account("anna", "geheim", "4711")
    env = cloud.service_env()
    env["KV77_CLOUD_URL"] += slashes
    svc = start_service(env=env)
    svc.ready()
    login(svc, "anna", "geheim")
    wait_signed_in(svc)
    # The board transport reaches the same cloud.
    wait_cloud_status(svc, lambda s: s["status"] == "Angemeldet · warte auf Web-Spiel" and s["connected"] is True)
    assert [r.path for r in cloud.requests() if r.path.startswith("//")] == []
    assert cloud.validation_errors() == []
