"""The stand-in cloud itself, checked with plain HTTPS and WebSocket clients (no board service
involved)."""
import asyncio
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess

import aiohttp
import pytest

from cloud_fixtures import OMIT, STANDIN_SCRIPT
from cloudstandin import transport_id

JSON_TYPE = "application/json; charset=utf-8"
HW = "KV77-0b6f2c1e-4d1a-4c7e-9a55-3f1f5e2b7d10"
OTHER_HW = "KV77-9e1d3c5b-2a4f-4b6e-8c7d-1a2b3c4d5e6f"


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def login_body(username="anna", password="geheim", hardware_id=HW, force=False):
    return {"app_version": "0.55.79", "client_type": "desktop", "force_desktop_transfer": force,
            "hardware_id": hardware_id, "password": password, "username": username}


def heartbeat_body(hardware_id=HW):
    return {"app_version": "0.55.79", "client_type": "desktop", "hardware_id": hardware_id}


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def post(cloud, path, body, token=None, headers=None, timeout=5.0, host="127.0.0.1"):
    """POSTs like the board service does: compact JSON, its content type, optional bearer token."""
    context = ssl.create_default_context(cafile=cloud.ca_file)
    conn = http.client.HTTPSConnection(host, cloud.port, context=context, timeout=timeout)
    try:
        all_headers = {"Content-Type": JSON_TYPE}
        if token is not None:
            all_headers["Authorization"] = "Bearer " + token
        all_headers.update(headers or {})
        conn.request("POST", path, body=body if isinstance(body, bytes) else compact(body), headers=all_headers)
        response = conn.getresponse()
        return Reply(response.status, dict(response.getheaders()), response.read())
    finally:
        conn.close()


def sign_in(cloud, **kwargs):
    reply = post(cloud, "/api/login", login_body(**kwargs))
    assert reply.status == 200, reply.body
    return reply.json()["token"]


@pytest.fixture
def anna(cloud):
    return cloud.add_account("anna", "geheim", "4711", display_name="Anna B.")


# -- TLS --

@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_certificate_verifies_against_the_run_ca_and_host_name(cloud, anna, host):
    assert post(cloud, "/api/login", login_body(), host=host).status == 200


def test_certificate_is_refused_without_the_ca_or_for_another_name(cloud):
    with socket.create_connection(("127.0.0.1", cloud.port), timeout=5) as sock:
        with pytest.raises(ssl.SSLCertVerificationError, match="certificate verify failed"):
            ssl.create_default_context().wrap_socket(sock, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", cloud.port), timeout=5) as sock:
        context = ssl.create_default_context(cafile=cloud.ca_file)
        with pytest.raises(ssl.SSLCertVerificationError, match="match"):
            context.wrap_socket(sock, server_hostname="cloud.example.org")


# -- sign-in and heartbeat --

def test_sign_in_and_heartbeat_describe_the_account(cloud):
    cloud.add_account("anna", "geheim", 42, display_name=OMIT, offline_limit_hours="viel",
                      user_offline_limit_hours=0.5)
    reply = post(cloud, "/api/login", login_body())
    assert reply.status == 200
    assert reply.headers["Content-Type"] == JSON_TYPE
    body = reply.json()
    token = body.pop("token")
    assert isinstance(token, str) and token
    assert body == {"user": {"id": 42, "status": "active", "offline_limit_hours": 0.5},
                    "offline_limit_hours": "viel", "locked": False}
    assert cloud.live_tokens("anna") == [token]

    beat = post(cloud, "/api/heartbeat", heartbeat_body(), token=token)
    assert beat.status == 200
    assert beat.json() == body  # no rotation: no "session_token"
    assert cloud.validation_errors() == []


@pytest.mark.parametrize("changes, status, locked", [
    ({"locked": True}, "active", True),
    ({"active": False}, "inactive", False),
])
def test_locked_or_inactive_account_is_shown_at_sign_in_and_heartbeat(cloud, anna, changes, status, locked):
    token = sign_in(cloud)
    cloud.update_account("anna", **changes)
    beat = post(cloud, "/api/heartbeat", heartbeat_body(), token=token).json()
    assert (beat["user"]["status"], beat["locked"]) == (status, locked)
    login = post(cloud, "/api/login", login_body()).json()
    assert isinstance(login["token"], str) and login["token"]
    assert (login["user"]["status"], login["locked"]) == (status, locked)


@pytest.mark.parametrize("username, password", [("anna", "falsch"), ("berta", "geheim"), ("anna", "")])
def test_wrong_credentials_get_401(cloud, anna, username, password):
    reply = post(cloud, "/api/login", login_body(username=username, password=password))
    assert (reply.status, reply.json()) == (401, {"error": "Benutzername oder Passwort falsch"})
    assert cloud.live_tokens() == []
    assert cloud.validation_errors() == []


def test_account_on_another_board_gets_409_until_taken_over(cloud):
    cloud.add_account("anna", "geheim", "4711", board_id=OTHER_HW, token="stored-elsewhere")
    refused = post(cloud, "/api/login", login_body())
    assert refused.status == 409
    assert "anderen Board-PC" in refused.json()["error"]
    assert cloud.live_tokens("anna") == ["stored-elsewhere"]

    token = sign_in(cloud, force=True)
    assert cloud.live_tokens("anna") == [token]
    # The board PC that lost the account is told so at its next heartbeat.
    old = post(cloud, "/api/heartbeat", heartbeat_body(OTHER_HW), token="stored-elsewhere")
    assert old.status == 409
    assert "anderen Board-PC" in old.json()["error"]
    # A new sign-in on the same board replaces its session without a conflict.
    again = sign_in(cloud)
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token=token).status == 401
    assert cloud.live_tokens("anna") == [again]
    assert cloud.validation_errors() == []


def test_stored_token_signs_in_through_heartbeat(cloud):
    cloud.add_account("anna", "geheim", "4711", token="kept-in-session-file")
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token="kept-in-session-file").status == 200
    # The board is bound by that first heartbeat: another board id with the token is a fault.
    assert post(cloud, "/api/heartbeat", heartbeat_body(OTHER_HW), token="kept-in-session-file").status == 400
    assert [e.message for e in cloud.validation_errors()] == [
        "hardware_id differs from the board the token was issued to"]


# -- rotation and revocation --

def test_rotated_token_replaces_the_old_one(cloud, anna):
    token = sign_in(cloud)
    cloud.rotate_tokens(times=1)
    first = post(cloud, "/api/heartbeat", heartbeat_body(), token=token).json()
    new = first["session_token"]
    assert isinstance(new, str) and new and new != token
    assert cloud.live_tokens("anna") == [new]
    second = post(cloud, "/api/heartbeat", heartbeat_body(), token=new)
    assert second.status == 200 and "session_token" not in second.json()  # rotation used up
    assert cloud.validation_errors() == []

    stale = post(cloud, "/api/heartbeat", heartbeat_body(), token=token)
    assert stale.status == 400
    assert [e.message for e in cloud.validation_errors()] == ["bearer token was replaced by a newer one at a heartbeat"]


@pytest.mark.parametrize("status, error", [(401, "Sitzung wurde widerrufen"), (403, "gesperrt"), (409, "")])
def test_revoked_token_gets_the_revocation_answer(cloud, anna, status, error):
    token = sign_in(cloud)
    other = cloud.add_account("berta", "pw", "12", token="berta-token")
    assert cloud.revoke(username="anna", status=status, error=error) == [token]
    for _ in range(2):  # every later use too, e.g. after a restart of the board service
        reply = post(cloud, "/api/heartbeat", heartbeat_body(), token=token)
        assert (reply.status, reply.json()) == (status, {"error": error})
    assert cloud.live_tokens() == [other.token]
    assert cloud.validation_errors() == []


# -- scripted replies --

def test_scripted_replies_are_used_in_order_then_the_own_answer(cloud, anna):
    big = b'{"error":"' + b"x" * (1 << 20) + b'"}'
    cloud.script("/api/login", 409, {"error": ""}, times=2)
    cloud.script("/api/login", 302, {"error": "weg"}, headers={"Location": "https://127.0.0.1:1/api/login"})
    cloud.script("/api/login", 401, raw="<html>Anmeldung</html>", content_type="text/html")
    cloud.script("/api/login", 401)
    cloud.script("/api/login", 200, raw=big)
    cloud.script("/api/login", 200, None)  # the JSON text null
    got = [post(cloud, "/api/login", login_body()) for _ in range(8)]

    assert [r.status for r in got] == [409, 409, 302, 401, 401, 200, 200, 200]
    assert got[0].body == got[1].body == b'{"error":""}'
    assert got[2].headers["Location"] == "https://127.0.0.1:1/api/login"
    assert got[2].json() == {"error": "weg"}
    assert (got[3].headers["Content-Type"], got[3].body) == ("text/html", b"<html>Anmeldung</html>")
    assert got[4].body == b""
    assert len(got[5].body) > 1 << 20 and got[5].body == big
    assert got[6].body == b"null"
    assert "token" in got[7].json()  # script used up: the account's own answer
    assert cloud.validation_errors() == []


def test_script_without_limit_and_per_endpoint(cloud, anna):
    token = sign_in(cloud)
    cloud.script("/api/heartbeat", 403, {"error": "nein"}, times=0)
    for _ in range(3):
        assert post(cloud, "/api/heartbeat", heartbeat_body(), token=token).status == 403
    assert post(cloud, "/api/login", login_body()).status == 200  # another endpoint is untouched
    cloud.clear_script("/api/heartbeat")
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token=cloud.live_tokens("anna")[0]).status == 200


def test_scripted_tokens_are_honoured_afterwards(cloud, anna):
    token = sign_in(cloud)
    cloud.script("/api/heartbeat", 200, {"session_token": "picked-by-test", "user": {"status": "active"}})
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token=token).json()["session_token"] == "picked-by-test"
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token="picked-by-test").status == 200
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token=token).status == 400


def test_delayed_reply_outlasts_a_short_client_timeout(cloud, anna):
    cloud.script("/api/login", delay=2.0)
    with pytest.raises(TimeoutError):
        post(cloud, "/api/login", login_body(), timeout=0.2)
    # Without a status or body the delay applies to the endpoint's own answer, once.
    assert post(cloud, "/api/login", login_body()).status == 200


# -- validation --

def _raw_login(**changes):
    body = login_body()
    body.update(changes)
    return compact(body)


@pytest.mark.parametrize("path, body, token, headers, problem", [
    ("/api/login", login_body(), None, {"Authorization": "Bearer abc"},
     "the sign-in carries an Authorization header"),
    ("/api/login", login_body(), None, {"Content-Type": "application/json"},
     "Content-Type must be \"application/json; charset=utf-8\", got ['application/json']"),
    ("/api/login", _raw_login(force_desktop_transfer="false"), None, None,
     '"force_desktop_transfer" must be a boolean, got str'),
    ("/api/login", _raw_login(app_version="0.55.80"), None, None,
     '"app_version" must be the text "0.55.79", got "0.55.80"'),
    ("/api/login", _raw_login(extra=1), None, None, "body has unexpected keys ['extra']"),
    ("/api/login", {k: v for k, v in login_body().items() if k != "password"}, None, None,
     "body lacks ['password']"),
    ("/api/login", json.dumps(login_body()).encode(), None, None,
     "body is not compact JSON with keys in byte order"),
    ("/api/login", b'{"username":"a","username":"b"}', None, None, 'body is not JSON: key "username" given twice'),
    ("/api/login", b"\xff", None, None, "body is not UTF-8"),
    ("/api/login", b"[]", None, None, "body must be a JSON object, got list"),
    ("/api/heartbeat", heartbeat_body(), "never-issued", None, "bearer token was never issued"),
    ("/api/heartbeat", heartbeat_body(), None, None, "no Authorization header"),
    ("/api/heartbeat", heartbeat_body(), None, {"Authorization": "bearer x"},
     'Authorization must be "Bearer " followed by the token'),
    ("/api/heartbeat", login_body(), "known", None,
     "body has unexpected keys ['force_desktop_transfer', 'password', 'username']"),
])
def test_faulty_requests_are_refused_and_recorded(cloud, anna, path, body, token, headers, problem):
    cloud.add_account("berta", "pw", "12", token="known")
    reply = post(cloud, path, body, token=token, headers=headers)
    assert reply.status == 400
    errors = cloud.validation_errors()
    assert len(errors) == 1 and errors[0].path == path
    assert errors[0].message.startswith(problem)
    assert problem in reply.json()["error"]
    assert errors[0].request_index == cloud.requests(path)[-1].index


def test_unknown_endpoint_and_method_are_recorded(cloud):
    assert post(cloud, "/api/logout", {}).status == 404
    conn = http.client.HTTPSConnection("127.0.0.1", cloud.port, context=ssl.create_default_context(
        cafile=cloud.ca_file), timeout=5)
    conn.request("GET", "/api/login")
    assert conn.getresponse().status == 404
    conn.close()
    assert [e.message for e in cloud.validation_errors()] == [
        "no such endpoint: POST /api/logout", "no such endpoint: GET /api/login"]


# -- record, restart, process --

def test_every_request_is_recorded(cloud, anna):
    token = sign_in(cloud)
    post(cloud, "/api/heartbeat", heartbeat_body(), token=token, headers={"X-Extra": "1"})
    login, beat = cloud.requests()
    assert (login.method, login.path, login.status, login.header("authorization")) == (
        "POST", "/api/login", 200, None)
    assert login.body == compact(login_body())
    assert (beat.path, beat.header("Authorization"), beat.header("x-extra")) == (
        "/api/heartbeat", "Bearer " + token, "1")
    assert beat.json() == heartbeat_body()
    assert login.time <= beat.time and login.monotonic <= beat.monotonic
    assert cloud.requests("/api/heartbeat") == [beat]
    assert cloud.wait_for_requests("/api/heartbeat", count=1, timeout=1) == [beat]


def test_restart_on_the_same_port_keeps_the_state(cloud, anna):
    token = sign_in(cloud)
    url = cloud.url
    cloud.stop()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", cloud.port), timeout=5).close()
    cloud.start()
    assert cloud.url == url
    assert post(cloud, "/api/heartbeat", heartbeat_body(), token=token).status == 200
    assert [r.path for r in cloud.requests()] == ["/api/login", "/api/heartbeat"]


def test_runs_as_a_process(tmp_path):
    proc = subprocess.Popen(["/usr/bin/python3", STANDIN_SCRIPT, "--port", "0", "--state-dir", str(tmp_path),
                             "--account", "anna:ge:heim:4711"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready = json.loads(proc.stdout.readline())
        assert sorted(ready) == ["ca_file", "url"] and os.path.isfile(ready["ca_file"])
        host, port = ready["url"].removeprefix("https://").split(":")
        conn = http.client.HTTPSConnection(host, int(port), timeout=5,
                                           context=ssl.create_default_context(cafile=ready["ca_file"]))
        conn.request("POST", "/api/login", body=compact(login_body(password="ge:heim")),
                     headers={"Content-Type": JSON_TYPE})
        reply = conn.getresponse()
        assert reply.status == 200 and json.loads(reply.read())["user"]["id"] == "4711"
        conn.close()
    finally:
        proc.terminate()
        assert proc.wait(timeout=10) == 0
        proc.stdout.close()
        proc.stderr.close()


# -- board transport (/ws/board), with aiohttp's WebSocket client in the board's place --

OWNER = "4711"
TRANSPORT_SESSION = "3f1c2a9e-7b4d-4e21-9a6f-0c5d8e7b1a24"
DART = "run-1:1:1"


def hello(token, **changes):
    body = {"appVersion": "0.55.79", "token": token, "transportCapabilities": ["board-service-v1", "media-fanout-v1"],
            "transportOnly": True, "transportOwner": "board", "transportSession": TRANSPORT_SESSION, "type": "auth"}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not OMIT}


def envelope(kind="kv77.throw", data=None, revision=1, game=("g-1", 1), **changes):
    data = {"engineId": DART, "segment": "T20"} if data is None else data
    dart_id = DART
    if isinstance(data, dict):
        dart_id = data.get("takeoutId") if kind == "kv77.takeout" else data.get("engineId")
    body = {"data": data, "gameSessionId": game[0], "kind": kind,
            "transportId": transport_id(OWNER, HW, dart_id, revision, kind), "ts": 1717000000123,
            "turnId": game[1], "v": "1.0"}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not OMIT}


def ack(env, status, **extra):
    msg = {"type": "kv77_ack", "transportId": env["transportId"], "kind": env["kind"],
           "engineId": env["data"]["engineId"], "status": status}
    msg.update(extra)
    return msg


class Board:
    """One connection to /ws/board with aiohttp's client; Pings and Close frames are left to the test."""

    def __init__(self, cloud):
        self.cloud = cloud

    async def __aenter__(self):
        self.session = aiohttp.ClientSession()
        context = ssl.create_default_context(cafile=self.cloud.ca_file)
        self.ws = await self.session.ws_connect(self.cloud.url + "/ws/board", ssl=context, autoping=False,
                                                autoclose=False)
        return self

    async def __aexit__(self, *exc):
        await self.session.close()

    async def send(self, value):
        await self.ws.send_str(value if isinstance(value, str) else compact(value).decode())

    async def receive_json(self, timeout=3.0):
        msg = await self.ws.receive(timeout)
        assert msg.type == aiohttp.WSMsgType.TEXT, msg
        return json.loads(msg.data)

    async def nothing_within(self, seconds=0.3):
        with pytest.raises(asyncio.TimeoutError):
            await self.ws.receive(seconds)

    async def signed_in(self, token, game=True):
        """Hello, grant and, with `game`, the first context request and its answer."""
        await self.send(hello(token))
        assert (await self.receive_json())["type"] == "auth_ok"
        if game:
            await self.send({"type": "board_transport_context"})
            assert (await self.receive_json())["type"] == "board_transport_context"
        return self


def run(coroutine):
    return asyncio.run(coroutine)


@pytest.fixture
def board_token(cloud):
    """A live session token of account 4711 bound to the board HW; the game "g-1", turn 1 is on."""
    cloud.set_game("g-1", 1)
    return cloud.add_account("anna", "geheim", OWNER, board_id=HW).token


def test_valid_hello_is_granted(cloud, board_token):
    async def scenario():
        async with Board(cloud) as board:
            await board.send(hello(board_token))
            grant = await board.receive_json()
            assert sorted(grant) == ["boardTransportGrant", "boardTransportVersion", "type"]
            assert (grant["type"], grant["boardTransportVersion"]) == ("auth_ok", 1)
            assert isinstance(grant["boardTransportGrant"], str) and grant["boardTransportGrant"]
    run(scenario())
    [conn] = cloud.board_connections()
    assert (conn.number, conn.hello_valid, conn.granted, conn.owner, conn.board_id) == (1, True, True, OWNER, HW)
    assert conn.hello == hello(board_token)
    assert cloud.requests("/ws/board")[0].status == 101
    assert cloud.validation_errors() == []


@pytest.mark.parametrize("message, problem", [
    (lambda t: hello(t, transportCapabilities=["media-fanout-v1", "board-service-v1"]),
     'hello "transportCapabilities" must be ["board-service-v1", "media-fanout-v1"]'),
    (lambda t: hello(t, transportOnly="true"), 'hello "transportOnly" must be true, got "true"'),
    (lambda t: hello(t, transportOwner="desktop"), 'hello "transportOwner" must be "board"'),
    (lambda t: hello(t, type="hello"), 'hello "type" must be "auth"'),
    (lambda t: hello(t, appVersion="0.55.80"), 'hello "appVersion" must be "0.55.79"'),
    (lambda t: hello(t, transportSession=TRANSPORT_SESSION.upper()), 'hello "transportSession" must be a version-4'),
    (lambda t: hello(t, transportSession="1b4e28ba-2fa1-11d2-883f-0016d3cca427"), 'hello "transportSession"'),
    (lambda t: hello(t, appVersion=OMIT), "the hello lacks ['appVersion']"),
    (lambda t: hello(t, extra=1), "the hello has unexpected keys ['extra']"),
    (lambda t: hello("never-issued"), "hello token was never issued"),
    (lambda t: json.dumps(hello(t)), "hello is not compact JSON with keys in byte order"),
    (lambda t: '{"type":"auth",', "message is not JSON"),
    (lambda t: '{"type":"auth","type":"auth"}', 'message is not JSON: key "type" given twice'),
    (lambda t: "[]", "the hello must be a JSON object, got list"),
])
def test_faulty_hello_is_refused_and_recorded(cloud, board_token, message, problem):
    async def scenario():
        async with Board(cloud) as board:
            await board.send(message(board_token))
            return await board.receive_json()
    refusal = run(scenario())
    assert sorted(refusal) == ["reason", "type"] and refusal["type"] == "auth_error"
    assert problem in refusal["reason"]
    [error] = cloud.validation_errors()
    assert error.message.startswith(problem)
    assert (error.path, error.connection, error.frame_index) == ("/ws/board", 1, 0)
    [conn] = cloud.board_connections()
    assert not conn.hello_valid and not conn.granted


def test_revoked_token_is_refused_and_a_rotated_one_is_a_fault(cloud, board_token):
    other = cloud.add_account("berta", "pw", "12", board_id=OTHER_HW).token
    cloud.revoke(board_token, error="Sitzung wurde widerrufen")
    cloud.state.rotate(cloud.state.session(other))

    async def scenario():
        answers = []
        for token in (board_token, other):
            async with Board(cloud) as board:
                await board.send(hello(token))
                answers.append(await board.receive_json())
        return answers
    revoked, rotated = run(scenario())
    assert revoked == {"type": "auth_error", "reason": "Sitzung wurde widerrufen"}
    assert rotated["type"] == "auth_error"
    assert [(e.connection, e.message) for e in cloud.validation_errors()] == [
        (2, "hello token was replaced by a newer one at a heartbeat")]


@pytest.mark.parametrize("script, expected", [
    (dict(answer="error", reason="Board gesperrt"), '{"type":"auth_error","reason":"Board gesperrt"}'),
    (dict(answer="error"), '{"type":"auth_error"}'),
    (dict(answer="error", reason=7), '{"type":"auth_error","reason":7}'),
    (dict(version=1.0, grant="g"), '{"type":"auth_ok","boardTransportVersion":1.0,"boardTransportGrant":"g"}'),
    (dict(version="1", grant="g"), '{"type":"auth_ok","boardTransportVersion":"1","boardTransportGrant":"g"}'),
    (dict(version=2, grant="g"), '{"type":"auth_ok","boardTransportVersion":2,"boardTransportGrant":"g"}'),
    (dict(version=OMIT, grant="g"), '{"type":"auth_ok","boardTransportGrant":"g"}'),
    (dict(grant=""), '{"type":"auth_ok","boardTransportVersion":1,"boardTransportGrant":""}'),
    (dict(grant=None), '{"type":"auth_ok","boardTransportVersion":1,"boardTransportGrant":null}'),
    (dict(grant=OMIT), '{"type":"auth_ok","boardTransportVersion":1}'),
])
def test_scripted_refusals_and_invalid_grants(cloud, board_token, script, expected):
    cloud.script_grant(**script)

    async def scenario():
        async with Board(cloud) as board:
            await board.send(hello(board_token))
            msg = await board.ws.receive(3)
            # Not granted: a context request is a fault and gets no answer (the Pong comes first).
            await board.send({"type": "board_transport_context"})
            await board.ws.ping(b"")
            assert (await board.ws.receive(3)).type == aiohttp.WSMsgType.PONG
            return msg.data
    assert run(scenario()) == expected
    [conn] = cloud.board_connections()
    assert conn.hello_valid and not conn.granted and conn.answer == json.loads(expected)
    assert [e.message for e in cloud.validation_errors()] == ["a context request before the grant",
                                                              "a Ping before the grant"]


def test_grant_scripts_per_connection_late_and_never(cloud, board_token):
    cloud.script_grant("none")                                  # the next connection: no answer
    cloud.script_grant(delay=0.3, connection=3)                 # connection 3 only: late
    cloud.script_grant("error", reason="später", times=0)       # every other one

    async def connect(wait=3.0):
        async with Board(cloud) as board:
            await board.send(hello(board_token))
            try:
                return await board.receive_json(wait)
            except asyncio.TimeoutError:
                return None

    async def scenario():
        return [await connect(0.5), await connect(), await connect(), await connect()]
    never, refused, late, refused_again = run(scenario())
    assert never is None
    assert refused == refused_again == {"type": "auth_error", "reason": "später"}
    assert late["type"] == "auth_ok" and late["boardTransportVersion"] == 1
    hello_in, grant_out = cloud.frames(connection=3)
    assert grant_out.monotonic - hello_in.monotonic >= 0.3

    cloud.clear_grant_script()
    assert run(connect())["type"] == "auth_ok"
    assert [c.granted for c in cloud.board_connections()] == [False, False, True, False, True]
    assert cloud.validation_errors() == []


def test_context_requests_get_the_current_game(cloud, board_token):
    cloud.set_game(None, None)

    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token, game=False)
            answers = []
            for game in [None, ("g-7", 1), (42, {"turn": "t-2"})]:
                if game is not None:
                    cloud.set_game(*game)
                await board.send({"type": "board_transport_context"})
                answers.append(await board.receive_json())
            cloud.set_game("g-8", 3)
            frame = await asyncio.to_thread(cloud.push_context)  # unasked
            answers.append(await board.receive_json())
            return answers, frame
    answers, pushed = run(scenario())
    assert answers == [
        {"type": "board_transport_context", "gameSessionId": None, "turnId": None},
        {"type": "board_transport_context", "gameSessionId": "g-7", "turnId": 1},
        {"type": "board_transport_context", "gameSessionId": 42, "turnId": {"turn": "t-2"}},
        {"type": "board_transport_context", "gameSessionId": "g-8", "turnId": 3},
    ]
    assert pushed.json() == answers[-1] and pushed.direction == "out"
    assert cloud.current_game() == ("g-8", 3)
    assert cloud.board_connections()[0].context_sent
    assert cloud.validation_errors() == []


@pytest.mark.parametrize("policy, statuses, reason", [
    ({}, ["applied"], OMIT),
    ({"status": "rejected"}, ["rejected"], OMIT),
    ({"status": "duplicate", "reason": "bereits gezählt"}, ["duplicate"], "bereits gezählt"),
    ({"status": "board_only"}, ["board_only"], OMIT),
    ({"delay": 0.3}, ["applied"], OMIT),
    ({"queued_first": True, "delay": 0.3}, ["queued", "applied"], OMIT),
    ({"status": None}, [], OMIT),
])
def test_ack_policies(cloud, board_token, policy, statuses, reason):
    cloud.ack_policy(**policy)
    env = envelope()

    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.send(env)
            got = [await board.receive_json() for _ in statuses]
            await board.nothing_within(0.5 if not statuses else 0.1)
            return got
    got = run(scenario())
    assert got == [ack(env, s, **({} if reason is OMIT or s == "queued" else {"reason": reason})) for s in statuses]
    [event] = cloud.events_seen()
    assert (event.transport_id, event.kind, event.dart_id, event.revision) == (
        env["transportId"], "kv77.throw", DART, 1)
    assert (event.seen, event.acks, event.applied, event.new) == (1, statuses, statuses.count("applied"),
                                                                   "applied" in statuses)
    env_in = cloud.frames(direction="in")[-1]
    if policy.get("delay"):
        final = cloud.frames(direction="out")[-1]
        assert final.json()["status"] == "applied" and final.monotonic - env_in.monotonic >= 0.3
    assert cloud.validation_errors() == []


def test_events_are_answered_once_per_connection_and_counted_by_transport_id(cloud, board_token):
    first = envelope()
    second = envelope(data={"engineId": "run-1:1:2"})
    cloud.ack_policy(None, times=1)        # the first event is left unanswered; then the standing "applied"

    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.send(first)
            await board.send(first)         # the repeat of an unanswered event
            await board.nothing_within(0.3)
            await asyncio.to_thread(cloud.drop_connection)
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            for env in (first, second):
                await board.send(env)
                assert (await board.receive_json())["status"] == "applied"
            await board.send(first)         # once answered on this connection: no second answer
            await board.nothing_within(0.3)
        async with Board(cloud) as board:   # a new connection answers it anew: new a second time
            await board.signed_in(board_token)
            await board.send(first)
            assert (await board.receive_json())["status"] == "applied"
    run(scenario())
    a, b = cloud.events_seen()
    assert (a.transport_id, a.seen, a.acks, a.applied, a.first_connection) == (
        first["transportId"], 5, ["applied", "applied"], 2, 1)
    assert (b.transport_id, b.seen, b.acks, b.applied, b.first_connection) == (
        second["transportId"], 1, ["applied"], 1, 2)
    assert b.first_frame > a.first_frame
    assert cloud.validation_errors() == []


def test_transport_id_follows_the_documented_key():
    key = '["owner-a","KV77-b1","run-9:3:1",2,"kv77.throw.correction"]'
    assert transport_id("owner-a", "KV77-b1", "run-9:3:1", 2, "kv77.throw.correction") == \
        hashlib.sha256(key.encode()).hexdigest()
    # Quotation marks, backslashes and control characters are escaped; other characters stay UTF-8.
    key = '["Jörg","b\\\\1","d\\"\\n\\u0001",1,"kv77.throw"]'
    assert transport_id("Jörg", "b\\1", 'd"\n\x01', 1, "kv77.throw") == hashlib.sha256(key.encode()).hexdigest()


TAKEOUT = "takeout:5b0e8c52-7d1f-4c3a-9e2b-1f6a4d8c7e90"


@pytest.mark.parametrize("env, revision", [
    (envelope(), 1),
    (envelope("kv77.throw.correction", revision=3), 3),
    (envelope("kv77.takeout", {"engineId": TAKEOUT + ":started", "event": "started", "status": "Takeout",
                               "takeoutId": TAKEOUT}, revision=1), 1),
    (envelope("kv77.takeout", {"engineId": TAKEOUT + ":finished", "event": "finished", "status": "Throw",
                               "takeoutId": TAKEOUT}, revision=2), 2),
    (envelope(game=("g-0", 9)), 1),         # a game announced before the current one
    (envelope(ts=0), 1),
])
def test_valid_envelopes_pass_with_their_revision(cloud, board_token, env, revision):
    async def scenario():
        async with Board(cloud) as board:
            cloud.set_game("g-0", 9)
            await board.signed_in(board_token)
            cloud.set_game("g-1", 1)
            await board.send({"type": "board_transport_context"})
            await board.receive_json()
            await board.send(env)
            return await board.receive_json()
    assert run(scenario())["status"] == "applied"
    [event] = cloud.events_seen()
    assert (event.kind, event.revision, event.envelope) == (env["kind"], revision, env)
    assert event.dart_id == (TAKEOUT if env["kind"] == "kv77.takeout" else DART)
    assert cloud.validation_errors() == []


@pytest.mark.parametrize("env, problem", [
    (envelope(transportId=transport_id(OWNER, HW, DART, 2, "kv77.throw")), 'envelope "transportId" '),
    (envelope(transportId=transport_id("4712", HW, DART, 1, "kv77.throw")), 'envelope "transportId" '),
    (envelope(transportId=transport_id(OWNER, HW, DART, 1, "kv77.throw").upper()),
     'envelope "transportId" must be 64 lower-case hex digits'),
    (envelope("kv77.throw.correction", revision=1), 'envelope "transportId" '),
    (envelope("kv77.takeout", {"engineId": "x", "event": "started", "takeoutId": "t"}, revision=2),
     'envelope "transportId" '),
    (envelope("kv77.takeout", {"engineId": "x", "event": "begun", "takeoutId": "t"}),
     'kv77.takeout data needs a "takeoutId" text'),
    (envelope(data={"segment": "T20"}), 'kv77.throw data needs an "engineId" text'),
    (envelope(kind="kv77.throws"), 'envelope "kind" must be one of'),
    (envelope(v="1"), 'envelope "v" must be "1.0", got "1"'),
    (envelope(v=1.0), 'envelope "v" must be "1.0", got 1.0'),
    (envelope(ts=1.5), 'envelope "ts" must be a non-negative integer'),
    (envelope(ts=True), 'envelope "ts" must be a non-negative integer'),
    (envelope(ts=-1), 'envelope "ts" must be a non-negative integer'),
    (envelope(data=[1]), 'envelope "data" must be a JSON object'),
    (envelope(game=("g-2", 1)), 'envelope game ["g-2", 1] (gameSessionId, turnId) was never announced'),
    (envelope(game=("g-1", 1.0)), 'envelope game ["g-1", 1.0] (gameSessionId, turnId) was never announced'),
    (envelope(game=("g-1", None)), 'envelope game ["g-1", null] lacks a gameSessionId or turnId'),
    (envelope(ts=OMIT), "the event envelope lacks ['ts']"),
    (envelope(type_hint="x"), "the event envelope has unexpected keys ['type_hint']"),
])
def test_faulty_envelopes_are_recorded_and_rejected(cloud, board_token, env, problem):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.send(env)
            return await board.receive_json()
    answer = run(scenario())
    assert answer["type"] == "kv77_ack" and answer["status"] == "rejected" and problem in answer["reason"]
    assert answer["transportId"] == env["transportId"]
    errors = cloud.validation_errors()
    assert len(errors) == 1 and errors[0].message.startswith(problem)
    assert errors[0].frame_index == cloud.frames(direction="in")[-1].index
    assert cloud.events_seen()[0].acks == ["rejected"]


def test_event_before_the_game_context_of_its_connection_is_a_fault(cloud, board_token):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)           # the game is announced on connection 1
        async with Board(cloud) as board:
            await board.signed_in(board_token, game=False)
            await board.send(envelope())
            return await board.receive_json()
    assert run(scenario())["status"] == "rejected"
    assert [(e.connection, e.message) for e in cloud.validation_errors()] == [
        (2, "an event before the game context on this connection")]


@pytest.mark.parametrize("action, problem", [
    (lambda ws: ws.send_bytes(b"\x00"), "a binary message on /ws/board"),
    (lambda ws: ws.ping(b"x"), "a Ping with a payload"),
    (lambda ws: ws.send_str(compact(hello("t")).decode()), "a second hello on the same connection"),
    (lambda ws: ws.send_str('{"data":{},"type":"state","x":1}'), 'a "state" message must hold exactly'),
    (lambda ws: ws.send_str('{"data": {},"type":"state"}'), "message is not compact JSON with keys in byte order"),
    (lambda ws: ws.send_str('{"type":"cam_state"'), "message is not JSON"),
])
def test_protocol_faults_after_the_grant_are_recorded(cloud, board_token, action, problem):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await action(board.ws)
            # Frames are handled in order: once this request is answered, the fault is recorded.
            await board.send({"type": "board_transport_context"})
            while (await board.ws.receive(3)).type != aiohttp.WSMsgType.TEXT:
                pass
    run(scenario())
    [error] = cloud.validation_errors()
    assert error.message.startswith(problem)
    assert error.frame_index == cloud.frames(direction="in")[2].index


def test_ping_before_the_grant_is_a_fault_and_still_answered(cloud, board_token):
    cloud.script_grant("none")

    async def scenario():
        async with Board(cloud) as board:
            await board.send(hello(board_token))
            await board.ws.ping(b"")
            return await board.ws.receive(3)
    assert run(scenario()).type == aiohttp.WSMsgType.PONG
    assert [e.message for e in cloud.validation_errors()] == ["a Ping before the grant"]


def test_board_path_without_upgrade_is_refused(cloud):
    conn = http.client.HTTPSConnection("127.0.0.1", cloud.port, context=ssl.create_default_context(
        cafile=cloud.ca_file), timeout=5)
    conn.request("GET", "/ws/board")
    assert conn.getresponse().status == 400
    conn.close()
    assert [e.message for e in cloud.validation_errors()] == ["GET /ws/board without a WebSocket upgrade"]
    assert cloud.board_connections() == []


def test_state_requests_on_command_and_their_answers(cloud, board_token):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            asked = asyncio.ensure_future(asyncio.to_thread(cloud.request_state, "state"))
            assert await board.receive_json() == {"type": "get_state"}
            await board.send({"data": {"status": "READY"}, "type": "state"})
            state = await asked
            asked = asyncio.ensure_future(asyncio.to_thread(cloud.request_state, "cam_state"))
            assert await board.receive_json() == {"type": "get_cam_state"}
            await board.send({"data": [{"cam": 0}], "type": "state"})        # a push in between
            await board.send({"data": [{"cam": 1}], "type": "cam_state"})
            return state, await asked
    state, cam = run(scenario())
    assert (state.kind, state.answer.json()) == ("state", {"data": {"status": "READY"}, "type": "state"})
    assert (cam.kind, cam.answer.json()) == ("cam_state", {"data": [{"cam": 1}], "type": "cam_state"})
    assert [r.answer.index for r in cloud.state_requests()] == [state.answer.index, cam.answer.index]
    assert cloud.validation_errors() == []


def test_drop_and_close_on_command(cloud, board_token):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await asyncio.to_thread(cloud.drop_connection)
            dropped = await board.ws.receive(3)
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await asyncio.to_thread(cloud.close_connection, None, 4000, "Wartung")
            closed = await board.ws.receive(3)
            await board.send({"type": "board_transport_context"})   # after the Close: no answer
            await board.ws.close()                                  # the board's answering Close
        return dropped, closed
    dropped, closed = run(scenario())
    assert dropped.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)  # no Close frame
    assert (closed.type, closed.data, closed.extra) == (aiohttp.WSMsgType.CLOSE, 4000, "Wartung")
    cloud.wait_for_board_connection(lambda c: c.number == 2 and not c.open)
    after_close = [(f.direction, f.kind, f.close_code) for f in cloud.frames(connection=2)][4:]
    assert after_close == [("out", "close", 4000), ("in", "text", None), ("in", "close", 1000)]
    assert cloud.frames(connection=2)[4].data == "Wartung"
    conns = cloud.board_connections()
    assert [(c.number, c.ended, c.open) for c in conns] == [(1, "dropped", False), (2, "stand-in closed", False)]
    assert not any(f.kind == "close" for f in cloud.frames(connection=1))


def test_board_close_is_answered_and_recorded(cloud, board_token):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.ws.close()
    run(scenario())
    assert cloud.wait_for_board_connection(lambda c: not c.open).ended == "board closed"
    frames = cloud.frames()
    assert [(f.direction, f.close_code) for f in frames if f.kind == "close"] == [("in", 1000), ("out", 1000)]


def test_silence_withholds_every_answer(cloud, board_token):
    env = envelope()

    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.ws.ping(b"")
            assert (await board.ws.receive(3)).type == aiohttp.WSMsgType.PONG
            cloud.silence(True)
            await board.ws.ping(b"")
            await board.send({"type": "board_transport_context"})
            await board.send(env)
            await board.nothing_within(0.4)
            async with Board(cloud) as other:       # a new connection's hello is not answered either
                await other.send(hello(board_token))
                await other.nothing_within(0.2)
            await asyncio.to_thread(cloud.send_to_board, {"type": "get_state"}, 1)  # a test's own send goes out
            assert await board.receive_json() == {"type": "get_state"}
            cloud.silence(False)
            await board.ws.ping(b"")
            assert (await board.ws.receive(3)).type == aiohttp.WSMsgType.PONG
    run(scenario())
    kinds = [(f.direction, f.kind, f.type) for f in cloud.frames(connection=1)]
    assert kinds[4:] == [("in", "ping", None), ("out", "pong", None),                    # before the silence
                         ("in", "ping", None), ("in", "text", "board_transport_context"),
                         ("in", "text", None), ("out", "text", "get_state"),             # silent
                         ("in", "ping", None), ("out", "pong", None)]                    # after it
    assert [(f.direction, f.kind) for f in cloud.frames(connection=2)] == [("in", "text")]
    assert cloud.events_seen()[0].acks == [] and cloud.validation_errors() == []


def test_restart_ends_board_connections_and_keeps_the_record(cloud, board_token):
    async def scenario():
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.send(envelope())
            await board.receive_json()
            await asyncio.to_thread(cloud.stop)
            gone = await board.ws.receive(3)
        await asyncio.to_thread(cloud.start)
        async with Board(cloud) as board:
            await board.signed_in(board_token)
            await board.send(envelope())
            return gone, await board.receive_json()
    gone, again = run(scenario())
    assert gone.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)   # no Close frame
    assert again["status"] == "applied"
    first, second = cloud.board_connections()
    assert (first.number, first.ended, second.number) == (1, "stopped", 2)
    frames = cloud.frames()
    assert [f.index for f in frames] == list(range(len(frames)))
    assert all(a.monotonic <= b.monotonic for a, b in zip(frames, frames[1:]))
    assert [f.connection for f in frames] == [1] * 6 + [2] * 6
    assert not any(f.kind == "close" for f in frames)
    [event] = cloud.events_seen()
    assert (event.seen, event.applied) == (2, 2)
