"""Helpers for the tests that sign the service in to the stand-in cloud: signing in, waiting for a
"cloud_status" condition, local event lines, and the files of the data folder."""
import hashlib
import json
import os
import sqlite3
import time

TAKEOVER_TEXT = ("Korvane77 ist noch auf einem anderen Board-PC oder Gerät angemeldet. "
                 "Du kannst die Sitzung dort beenden und dich hier anmelden.")
NOT_READY = "Web-Verbindung noch nicht bereit. Bitte einen Moment warten und erneut starten."

# A configuration the board start accepts without reference images.
REVIEWED_CONFIG = {"reference_review": "CONFIRMED_EMPTY", "lens_pipeline": "RAW"}


def session_file(data_dir):
    return os.path.join(data_dir, "session.dpapi")


def hardware_id(data_dir):
    with open(os.path.join(data_dir, "hardware-id.txt"), "rb") as f:
        return f.read().decode()


def store_session(data_dir, token, key_dir=None):
    """Writes "session.dpapi" holding `token` as the service protects it (AES-256-GCM with the key
    in the key folder, made when missing; the key folder is the harness's default,
    data_dir/keys): a stored session without a sign-in by the service."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key_dir = key_dir or os.path.join(data_dir, "keys")
    key_path = os.path.join(key_dir, "session.key")
    os.makedirs(key_dir, mode=0o700, exist_ok=True)
    os.chmod(key_dir, 0o700)
    if not os.path.exists(key_path):
        fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, os.urandom(32))
        os.close(fd)
    with open(key_path, "rb") as f:
        key = f.read()
    header = b"KVSK\x01"
    nonce = os.urandom(12)
    blob = header + nonce + AESGCM(key).encrypt(nonce, token.encode(), header)
    with open(session_file(data_dir), "wb") as f:
        f.write(blob)


def profile_folder(data_dir, account_id):
    return os.path.join(data_dir, "profiles", hashlib.sha256(account_id.encode()).hexdigest())


def cloud_status(svc):
    reply = svc.request("cloud_status")
    assert reply["ok"] is True, reply
    return reply["result"]


def wait_cloud_status(svc, predicate, timeout=10.0, what="cloud_status condition"):
    """Asks "cloud_status" until the predicate holds for its result; returns that result."""
    deadline = time.monotonic() + timeout
    while True:
        status = cloud_status(svc)
        if predicate(status):
            return status
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached in time; last: {status}")
        time.sleep(0.05)


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached in time")
        time.sleep(0.05)


def wait_signed_in(svc, timeout=10.0):
    return wait_cloud_status(svc, lambda s: s["authenticated"] is True, timeout, "sign-in")


def wait_sign_in_ended(svc, timeout=10.0):
    return wait_cloud_status(svc, lambda s: s["auth_pending"] is False, timeout, "end of the sign-in")


def start_cloud_service(start_service, cloud, **kwargs):
    """A service that trusts and reaches the stand-in, its ServiceReady line read."""
    env = dict(kwargs.pop("env", {}) or {})
    env.update(cloud.service_env())
    svc = start_service(env=env, **kwargs)
    svc.ready_msg = svc.ready()
    return svc


def login(svc, username, password, **params):
    reply = svc.request("login", username=username, password=password, **params)
    assert reply == {"id": reply["id"], "ok": True, "result": {}, "type": "reply"}, reply
    return reply


def signed_in_service(start_service, cloud, username="anna", password="geheim", account_id="4711", **kwargs):
    """A service signed in with a new stand-in account."""
    if username not in cloud.accounts:
        cloud.add_account(username, password, account_id)
    svc = start_cloud_service(start_service, cloud, **kwargs)
    login(svc, username, password)
    wait_signed_in(svc)
    return svc


def next_local_event(svc, timeout=10.0):
    """The next LocalEvent line (one kept by an earlier reply first)."""
    if svc.events:
        return svc.events.pop(0)
    msg = svc.read_json(timeout)
    assert msg.get("type") == "local_event", f"unexpected line while waiting for a local event: {msg}"
    return msg


# -- cloud games --

FINAL_RECEIPTS = ("applied", "rejected", "duplicate", "board_only")


def compact_json(value):
    """The compact form the service writes: no spaces, non-ASCII unescaped (keys as given)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def journal_cloud_rows(path):
    """The journal's cloud events (kinds "kv77.…") in rowid order, as dicts with rowid, owner, board,
    session, dart_id, revision, kind, receipt, envelope (the stored payload) and the delivery times."""
    con = sqlite3.connect("file:" + path + "?mode=ro", uri=True, timeout=5)
    try:
        rows = con.execute(
            "SELECT e.rowid, e.owner, e.board, e.session, e.dart_id, e.revision, e.kind, e.body, e.receipt, "
            "d.attempts, d.first_send_ms, d.ack_ms FROM events e LEFT JOIN delivery_times d ON d.event_id = e.rowid "
            "WHERE e.kind LIKE 'kv77.%' ORDER BY e.rowid").fetchall()
    finally:
        con.close()
    keys = ("rowid", "owner", "board", "session", "dart_id", "revision", "kind", "body", "receipt", "attempts",
            "first_send_ms", "ack_ms")
    out = []
    for row in rows:
        item = dict(zip(keys, row))
        item["envelope"] = json.loads(item.pop("body"))["payload"]
        out.append(item)
    return out


def start_cloud_game(svc, timeout=10.0):
    """Waits until the cloud's game is fresh on the board transport, then starts the board for it
    (no local test)."""
    wait_cloud_status(svc, lambda s: s["game_connected"] is True, timeout, "a fresh game context")
    reply = svc.request("start", config=dict(REVIEWED_CONFIG))
    assert reply["ok"] is True, reply
    return reply


def board_action(svc, action, timeout=10.0):
    """Gives the simulated board one action (a throw, correction or takeout) and returns the local
    event line the service writes once it has stored what the action caused."""
    svc.sim.send(action)
    return next_local_event(svc, timeout)
