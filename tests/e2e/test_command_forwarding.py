"""Commands passed to the board runtime, runtime replies and errors, and the sign-in gate."""
import json

import pytest


def forwarded_lines(svc, command):
    return [line for line in svc.sim.log_lines() if json.loads(line).get("command") == command]


@pytest.mark.parametrize("command", ["status", "stop", "surround"])
def test_request_is_forwarded_whole_in_compact_sorted_form(service, command):
    service.write(('{"zeta":1,"id":"fw","command":"' + command + '","alpha":{"y":[1,2.0,"\u00fc",{"b":null,"a":true}],'
                   '"x":-0.5},"Big":"\\u0001"}\n').encode())
    reply = service.reply()
    assert reply["id"] == "fw" and reply["ok"] is True, reply
    assert forwarded_lines(service, command) == [
        '{"Big":"\\u0001","alpha":{"x":-0.5,"y":[1,2.0,"\u00fc",{"a":true,"b":null}]},"command":"'
        + command + '","id":"fw","zeta":1}']


RUNTIME_REPLIES = [
    # (rule answer, reply line after the id)
    ({"with": [1, "a", {"b": 1, "a": 2.0}]}, '"ok":true,"result":[1,"a",{"a":2.0,"b":1}],"type":"reply"}'),
    ({"with": "text"}, '"ok":true,"result":"text","type":"reply"}'),
    ({"with": 42}, '"ok":true,"result":42,"type":"reply"}'),
    ({"with": 42.0}, '"ok":true,"result":42.0,"type":"reply"}'),
    ({"with": None}, '"ok":true,"result":null,"type":"reply"}'),
    ({"with": {}}, '"ok":true,"result":{},"type":"reply"}'),
    ({"with": {"errors": 1, "x": {"error": "inner"}}},
     '"ok":true,"result":{"errors":1,"x":{"error":"inner"}},"type":"reply"}'),
    ({"with": {"error": None}}, '"ok":false,"type":"reply"}', 'Runtime: {"error":null}'),
    ({"with": {"error": "kaputt", "b": [1, 2.5], "a": {"z": 1, "y": 0}}}, '"ok":false,"type":"reply"}',
     'Runtime: {"a":{"y":0,"z":1},"b":[1,2.5],"error":"kaputt"}'),
    ({"with": {"error": False}}, '"ok":false,"type":"reply"}', 'Runtime: {"error":false}'),
    ({"null": True}, '"ok":false,"type":"reply"}', "NULL_RUNTIME_REPLY"),
]


@pytest.mark.parametrize("case", RUNTIME_REPLIES, ids=range(len(RUNTIME_REPLIES)))
def test_runtime_reply_is_the_result_or_the_error(service, case):
    answer, tail = case[0], case[1]
    error = case[2] if len(case) > 2 else None
    service.sim.send({"reply": {"command": "status", "match": {"id": "rt"}, **answer}})
    service.write(b'{"id":"rt","command":"status"}\n')
    line = service.read_line()
    if error is None:
        assert line == '{"id":"rt",' + tail
    else:
        assert line == '{"error":' + json.dumps(error, ensure_ascii=False) + ',"id":"rt",' + tail
    # The rule was used once; the next "status" gets the board's own answer.
    assert service.request("status")["ok"] is True


def test_runtime_reply_that_is_not_json_is_an_error(service):
    service.sim.send({"reply": {"command": "status", "match": {"id": "rt"}, "raw": "{not json"}})
    service.write(b'{"id":"rt","command":"status"}\n')
    reply = json.loads(service.read_line())
    assert reply["ok"] is False and reply["id"] == "rt" and set(reply) == {"error", "id", "ok", "type"}
    assert reply["error"] and not reply["error"].startswith("Runtime: ")
    assert service.request("snapshot")["result"] == {"status": "STOPPED"}


def test_forwarded_stop_keeps_snapshot_stopped(service):
    assert service.request("snapshot")["result"] == {"status": "STOPPED"}
    assert service.request("stop")["ok"] is True
    assert service.request("snapshot")["result"] == {"status": "STOPPED"}


@pytest.mark.parametrize("command, params", [
    ("start", {"config": {}}),
    ("start", {"local_test": True}),
    ("preview_start", {}),
    ("restart", {}),
    ("calibrate", {}),
    ("quick_snapshot", {}),
    ("preferences_load", {}),
    ("update_check", {}),
    ("diagnostics", {}),
    ("preview", {"camera": 0, "width": 320, "height": 240}),
    ("preview", {"camera": 0, "width": 300, "height": 300, "board": True}),
])
def test_commands_needing_sign_in_are_refused(service, command, params):
    reply = service.request(command, **params)
    assert reply == {"error": "Bitte zuerst anmelden", "id": reply["id"], "ok": False, "type": "reply"}
    # Nothing reached the library: no runtime request and no preview export.
    assert service.sim.requests() == []
    assert not any("preview" in json.loads(line).get("export", "") for line in service.sim.log_lines())
    assert service.request("snapshot")["result"] == {"status": "STOPPED"}
