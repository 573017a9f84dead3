"""The stand-in cloud itself, checked with a plain HTTPS client (no board service involved)."""
import http.client
import json
import os
import socket
import ssl
import subprocess

import pytest

from cloud_fixtures import OMIT, STANDIN_SCRIPT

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
