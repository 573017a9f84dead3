"""The JSON-lines protocol on standard input and output: parsing, ids, limits and bad input."""
import glob
import json
import os
import random

import pytest

from conftest import TESTDATA

MAX_LINE = 1_048_576
STOPPED = '"ok":true,"result":{"status":"STOPPED"},"type":"reply"}'


def snapshot_line(id_text: bytes) -> bytes:
    return b'{"id":' + id_text + b',"command":"snapshot"}\n'


@pytest.mark.parametrize("sent, echoed", [
    (b'{"a":[1]}', '{"a":[1]}'),
    (b'{"b":{"z":1,"a":2},"a":null}', '{"a":null,"b":{"a":2,"z":1}}'),
    (b'[1,"x",null,[]]', '[1,"x",null,[]]'),
    (b'"abc"', '"abc"'),
    (b'"\\u00fc\\u0001\\/"', '"\u00fc\\u0001/"'),
    (b'7', '7'),
    (b'-9223372036854775808', '-9223372036854775808'),
    (b'18446744073709551615', '18446744073709551615'),
    (b'2.50', '2.5'),
    (b'1e2', '100.0'),
    (b'1.0', '1.0'),
    (b'-0.125', '-0.125'),
    (b'null', 'null'),
    (b'true', 'true'),
    (b'false', 'false'),
])
def test_id_of_every_type_is_echoed(service, sent, echoed):
    service.write(snapshot_line(sent))
    assert service.read_line() == '{"id":' + echoed + ',' + STOPPED


def test_request_without_id_and_id_given_twice(service):
    service.write(b'{"command":"snapshot"}\n{"id":1,"command":"snapshot","id":2}\n')
    assert service.read_line() == '{"id":null,' + STOPPED
    assert service.read_line() == '{"id":2,' + STOPPED


@pytest.mark.parametrize("request_text", [
    b'{"id":5,"command":5}',
    b'{"id":5,"command":null}',
    b'{"id":5,"command":true}',
    b'{"id":5,"command":["snapshot"]}',
    b'{"id":5,"command":{"snapshot":1}}',
    b'{"id":5,"command":""}',
    b'{"id":5}',
    b'{"id":5,"command":"Snapshot"}',
    b'{"id":5,"command":"no_such_command"}',
])
def test_unknown_or_non_text_command_is_the_empty_command(service, request_text):
    service.write(request_text + b"\n")
    assert service.read_line() == '{"error":"UNKNOWN_COMMAND","id":5,"ok":false,"type":"reply"}'
    assert service.sim.requests() == []


@pytest.mark.parametrize("value", [b"[]", b'"snapshot"', b"42", b"null", b" true "])
def test_value_that_is_not_an_object_is_answered_with_null_id(service, value):
    service.write(value + b"\n")
    assert service.read_line() == '{"error":"UNKNOWN_COMMAND","id":null,"ok":false,"type":"reply"}'


@pytest.mark.parametrize("line", [
    b"",
    b"   ",
    b"\r",
    b"{",
    b'{"id":1,"command":"snapshot"',
    b'{"id":1,"command":"snapshot"}{"id":2,"command":"snapshot"}',
    b'{"id":1,"command":"snapshot"} 5',
    b"{'id':1}",
    b'{"id":1,"command":"snapshot",}',
    b'{"id":1,"command":"snap\xffshot"}',
    b'{"id":"\xc3\x28","command":"snapshot"}',
    b'{"id":"\xed\xa0\x80","command":"snapshot"}',
    b'{"id":1,"command":"snapshot"}\x00',
    b'{"id":1,"command":"snapshot"}\x00 trailing text',
])
def test_line_that_does_not_parse_gets_no_reply(service, line):
    assert service.replies_before_marker(line) == []


def test_crlf_line_ending_is_accepted(service):
    service.write(b'{"id":1,"command":"snapshot"}\r\n')
    assert service.read_line() == '{"id":1,' + STOPPED


def padded_request(total: int) -> bytes:
    """A snapshot request of exactly `total` bytes, its "\\n" included."""
    head, tail = b'{"id":"big","command":"snapshot","pad":"', b'"}\n'
    return head + b"x" * (total - len(head) - len(tail)) + tail


def test_line_of_exactly_the_limit_is_answered(service):
    line = padded_request(MAX_LINE)
    assert len(line) == MAX_LINE
    service.write(line)
    assert service.read_line() == '{"id":"big",' + STOPPED
    assert service.request("snapshot")["ok"] is True


def test_line_over_the_limit_ends_the_service_after_queued_replies(service, data_dir):
    data = b'{"id":1,"command":"snapshot"}\n' + padded_request(MAX_LINE + 1) + b'{"id":2,"command":"snapshot"}\n'
    try:
        service.write(data)
    except BrokenPipeError:
        pass  # the service may already have stopped reading and ended
    assert service.read_line() == '{"id":1,' + STOPPED
    assert service.read_rest() == b""
    assert service.wait() == 0
    assert service.stderr_text() == ""
    assert service.sim.requests()[-1] == {"command": "stop"}
    assert os.path.isfile(os.path.join(data_dir, "journal.service.lock"))


def test_last_line_without_newline_is_answered(service):
    service.write(b'{"id":9,"command":"snapshot"}')
    service.close_stdin()
    assert service.read_line() == '{"id":9,' + STOPPED
    assert service.read_rest() == b""
    assert service.wait() == 0


def conformance_cases(prefix):
    cases = []
    for path in sorted(glob.glob(os.path.join(TESTDATA, "json-conformance", prefix + "*.json"))):
        with open(path, "rb") as f:
            data = f.read()
        if b"\n" not in data and b"\r" not in data:
            cases.append((os.path.basename(path), data))
    return cases


def test_json_conformance_cases(service):
    accepted, refused = conformance_cases("y_"), conformance_cases("n_")
    assert len(accepted) > 80 and len(refused) > 150  # the suite is present
    wrong = []
    for name, data in accepted:
        replies = [json.loads(line) for line in service.replies_before_marker(data)]
        value = json.loads(data)
        expected_id = value.get("id") if isinstance(value, dict) else None
        if len(replies) != 1 or replies[0] != {"error": "UNKNOWN_COMMAND", "id": expected_id,
                                               "ok": False, "type": "reply"}:
            wrong.append((name, replies))
    for name, data in refused:
        replies = service.replies_before_marker(data)
        if replies:
            wrong.append((name, replies))
    assert wrong == []


@pytest.mark.parametrize("levels, answered", [(256, True), (257, False), (300, False), (100_000, False)])
def test_nesting_depth_limit(service, levels, answered):
    arrays = b"[" * levels + b"]" * levels
    replies = service.replies_before_marker(arrays)
    assert replies == (['{"error":"UNKNOWN_COMMAND","id":null,"ok":false,"type":"reply"}'] if answered else [])
    # The same depth inside a request object (one level more for the object itself).
    inner = b"[" * (levels - 1) + b"]" * (levels - 1)
    replies = service.replies_before_marker(b'{"id":"deep","command":"snapshot","x":' + inner + b"}")
    assert replies == (['{"id":"deep",' + STOPPED] if answered else [])


BAD_INPUT = [
    b"\xff\xfe\xfd",
    b"\xc0\xaf",
    b'"\xf5\x80\x80\x80"',
    b'{"id":1e400,"command":"snapshot"}',
    b'{"id":-1e400,"command":"snapshot"}',
    b'{"id":123456789012345678901234567890,"command":"snapshot"}',
    b'{"id":-123456789012345678901234567890,"command":"snapshot"}',
    b'{"id":1e-400,"command":"snapshot"}',
    b'{"id":1,"command":"preview","camera":1e400,"width":1e400}',
    b'{"id":1,"command":"status","x":123456789012345678901234567890}',
    b'{"id":1,"command":"status","x":' + b"[" * 250 + b"]" * 250 + b"}",
    b"[" * 100_000,
    b"{\"a\":" * 50_000,
    b'"' + b"\\u" * 1000 + b'"',
    b'{"id":"' + b"\\ud800" * 100 + b'","command":"snapshot"}',
]


@pytest.mark.parametrize("data", BAD_INPUT, ids=range(len(BAD_INPUT)))
def test_bad_input_never_ends_the_service(service, data):
    for line in service.replies_before_marker(data):
        reply = json.loads(line)
        assert reply["type"] == "reply" and set(reply) >= {"id", "ok"}, reply
    assert service.proc.poll() is None


def test_random_bytes_never_end_the_service(service):
    rng = random.Random(7707)
    for _ in range(150):
        chunk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        for line in service.replies_before_marker(chunk):
            assert json.loads(line)["type"] == "reply", line
    assert service.proc.poll() is None
    assert service.request("snapshot")["result"] == {"status": "STOPPED"}


PREVIEW_PARAMS = {
    "camera": ["0", 1.5, -1, 3, None, [], {}, True, 1e300, 18446744073709551615],
    "width": ["640", -1, 0.5, None, [640], {"w": 1}, False, 10**30],
    "height": ["480", -480, 2.5, None, [], {}, True, 10**30],
    "board": ["true", 1, None, [], {}],
    "scaled": ["true", 1, None, [True], {}],
    "full": ["true", 1, None, [], {"full": True}],
}
PREVIEW_CASES = [(k, v) for k, values in PREVIEW_PARAMS.items() for v in values]


def test_preview_with_wrong_parameter_types_is_answered(service):
    base = {"camera": 0, "width": 320, "height": 240}
    for key, value in PREVIEW_CASES:
        reply = service.request("preview", **{**base, key: value})
        # Without a sign-in every preview is refused before its parameters matter.
        assert reply == {"error": "Bitte zuerst anmelden", "id": reply["id"], "ok": False, "type": "reply"}, \
            (key, value)
    assert not any(json.loads(line).get("export", "").endswith("preview") for line in service.sim.log_lines())
    assert service.proc.poll() is None
