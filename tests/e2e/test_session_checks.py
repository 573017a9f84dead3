"""The periodic session check against the stand-in cloud. Two boards run side by side so that one
real check interval serves both: one gets a new token from its check, the other is refused."""
import os
import time

from signin_helpers import (REVIEWED_CONFIG, cloud_status, hardware_id, session_file, signed_in_service,
                            start_cloud_service, wait_cloud_status, wait_signed_in, wait_until)

# The first check starts about 30 s after the sign-in, at the next connection attempt; with the
# randomised backoff that attempt may come up to about 70 s after the sign-in.
CHECK_TIMEOUT = 90.0


def test_session_check_rotates_the_token_or_revokes_the_session(cloud, start_service, tmp_path):
    dir_a, dir_b = str(tmp_path / "board-a"), str(tmp_path / "board-b")
    os.makedirs(dir_a)
    os.makedirs(dir_b)
    cloud.add_account("anna", "geheim", "4711")
    cloud.add_account("bert", "geheim", "4712")
    board_a = signed_in_service(start_service, cloud, username="anna", data_dir=dir_a)
    board_b = signed_in_service(start_service, cloud, username="bert", data_dir=dir_b)
    [token_a] = cloud.live_tokens("anna")
    [token_b] = cloud.live_tokens("bert")
    with open(session_file(dir_a), "rb") as f:
        stored_a = f.read()

    start = board_b.request("start", local_test=True, config=dict(REVIEWED_CONFIG))
    assert start["ok"] is True, start
    assert board_b.request("snapshot")["result"] == {"status": "READY"}
    log_after_start = len(board_b.sim.log_lines())

    cloud.rotate_tokens(1)  # only a successful check takes it: board A's
    cloud.revoke(token_b)
    checks = cloud.wait_for_requests("/api/heartbeat", count=2, timeout=CHECK_TIMEOUT)
    by_board = {r.json()["hardware_id"]: r for r in checks}
    check_a, check_b = by_board[hardware_id(dir_a)], by_board[hardware_id(dir_b)]
    assert check_a.header("Authorization") == "Bearer " + token_a and check_a.status == 200
    assert check_b.header("Authorization") == "Bearer " + token_b and check_b.status == 401

    # Board B: the refused check ends the sign-in, which stops the running board once.
    wait_until(lambda: board_b.request("snapshot")["result"] == {"status": "AUTH_REQUIRED"}, what="AUTH_REQUIRED")
    assert not os.path.exists(session_file(dir_b))
    status_b = cloud_status(board_b)
    assert status_b["authenticated"] is False and status_b["connected"] is False
    assert status_b["board_runtime"]["running"] is False
    time.sleep(1.0)  # a second stop would come within a few loop turns
    stops = [line for line in board_b.sim.log_lines()[log_after_start:] if '"command":"stop"' in line]
    assert stops == ['{"command":"stop"}']
    assert board_b.request("snapshot")["result"] == {"status": "AUTH_REQUIRED"}

    # Board A: the new token replaces the stored one, so the next start signs in with it.
    [new_token] = cloud.live_tokens("anna")
    assert new_token != token_a
    wait_until(lambda: open(session_file(dir_a), "rb").read() != stored_a, what="session file rewritten")
    assert cloud_status(board_a)["authenticated"] is True
    board_a.stop()
    again = start_cloud_service(start_service, cloud, data_dir=dir_a)
    assert wait_signed_in(again)["owner"] == "4711"
    restored = [r for r in cloud.requests("/api/heartbeat") if r.json()["hardware_id"] == hardware_id(dir_a)]
    assert [r.header("Authorization") for r in restored] == ["Bearer " + token_a, "Bearer " + new_token]
    assert len(cloud.requests("/api/login")) == 2
    assert cloud.validation_errors() == []


# (user name, account id, how the cloud refuses the next check, the status text it must leave)
REVOCATIONS = [
    ("anna", "4711", lambda cloud, token: cloud.revoke(token), "Sitzung wurde widerrufen (HTTP 401)"),
    ("bert", "4712", lambda cloud, token: cloud.revoke(token, status=403, error="Board gesperrt"),
     "Board gesperrt (HTTP 403)"),
    ("carl", "4713", lambda cloud, token: cloud.revoke(
        token, status=409, error="Dieses Konto wurde auf einem anderen Board-PC angemeldet"),
     "Dieses Konto wurde auf einem anderen Board-PC angemeldet (HTTP 409)"),
    ("dora", "4714", lambda cloud, token: cloud.update_account("dora", locked=True), "Desktop-Sitzung gesperrt"),
]


def test_each_revocation_shows_the_failed_checks_text(cloud, start_service, tmp_path):
    """Four boards connected to a game, each refused at its next check in one of the four ways: the
    status is the check's error text, not "Mit Web-Spiel verbunden", and stays so."""
    cloud.set_game("spiel-1", "zug-1")
    boards = []
    for username, account_id, _, _ in REVOCATIONS:
        data_dir = str(tmp_path / username)
        os.makedirs(data_dir)
        svc = signed_in_service(start_service, cloud, username=username, account_id=account_id, data_dir=data_dir)
        boards.append((svc, data_dir))
    for svc, _ in boards:
        connected = wait_cloud_status(svc, lambda s: s["game_connected"] is True, what="game connected")
        assert connected["status"] == "Mit Web-Spiel verbunden"
    for (username, _, refuse, _), _ in zip(REVOCATIONS, boards):
        [token] = cloud.live_tokens(username)
        refuse(cloud, token)

    for (username, _, _, text), (svc, data_dir) in zip(REVOCATIONS, boards):
        status = wait_cloud_status(svc, lambda s: s["authenticated"] is False, timeout=CHECK_TIMEOUT,
                                   what=f"revocation of {username}")
        assert status["status"] == text, username
        assert status["connected"] is False and status["game_connected"] is False, status
        assert status["auth_pending"] is False and status["takeover_available"] is False, status
        assert not os.path.exists(session_file(data_dir)), username
    time.sleep(1.5)  # the connection has ended by now; nothing replaces the text
    for (username, _, _, text), (svc, _) in zip(REVOCATIONS, boards):
        assert cloud_status(svc)["status"] == text, username
    for conn in cloud.board_connections():
        assert not conn.open, conn
    assert cloud.validation_errors() == []
