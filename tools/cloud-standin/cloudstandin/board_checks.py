"""Checks of what the board sends on /ws/board, and the transport id computed here on its own.
Each check returns a list of problems (texts); an empty list means the message is as it must be."""
import hashlib
import json
import re

from .validation import APP_VERSION

HELLO_KEYS = ("appVersion", "token", "transportCapabilities", "transportOnly", "transportOwner",
              "transportSession", "type")
CAPABILITIES = ["board-service-v1", "media-fanout-v1"]
ENVELOPE_KEYS = ("data", "gameSessionId", "kind", "transportId", "ts", "turnId", "v")
EVENT_KINDS = ("kv77.throw", "kv77.throw.correction", "kv77.takeout")
ENVELOPE_VERSION = "1.0"
TAKEOUT_REVISIONS = {"started": 1, "finished": 2}
# Corrections do not carry their revision; it is found by trying 2, 3, ... up to this bound.
MAX_CORRECTION_REVISION = 10000

# Statuses of an acknowledgement that the board stores as the receipt "applied".
APPLIED_STATUSES = ("applied", "accepted", "processed", "scored")

_UUID_V4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
_HEX64 = re.compile(r"[0-9a-f]{64}")


def json_equal(a, b):
    """Equality of JSON values by type and value: 1 and 1.0 differ, true and 1 differ, objects
    compare as key sets with equal values."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, int) and isinstance(b, int):
        return a == b
    if isinstance(a, float) and isinstance(b, float):
        return a == b
    if isinstance(a, str) and isinstance(b, str):
        return a == b
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    return False


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def owner_text(account_id):
    """The account id as the board uses it for its events: a text unchanged, a non-negative
    integer in decimal digits; None for any other value (the board refuses such a sign-in)."""
    if isinstance(account_id, str):
        return account_id
    if is_integer(account_id) and account_id >= 0:
        return str(account_id)
    return None


def transport_id(owner, board_id, dart_id, revision, kind):
    """SHA-256 (lower-case hex) of the compact JSON array [owner, board_id, dart_id, revision, kind]."""
    key = json.dumps([owner, board_id, dart_id, revision, kind], separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(key.encode("utf-8")).hexdigest()


def _keys_problems(value, expected, what):
    missing = sorted(set(expected) - set(value))
    extra = sorted(set(value) - set(expected))
    problems = []
    if missing:
        problems.append(f"{what} lacks {missing}")
    if extra:
        problems.append(f"{what} has unexpected keys {extra}")
    return problems


def check_hello(value):
    """Problems of the first message of a connection, apart from its token (checked against the
    issued sessions by the caller)."""
    if not isinstance(value, dict):
        return [f"the hello must be a JSON object, got {type(value).__name__}"]
    problems = _keys_problems(value, HELLO_KEYS, "the hello")
    exact = {"type": "auth", "appVersion": APP_VERSION, "transportOwner": "board"}
    for key, expected in exact.items():
        if key in value and not (isinstance(value[key], str) and value[key] == expected):
            problems.append(f'hello "{key}" must be {json.dumps(expected)}, got {json.dumps(value[key])}')
    if "transportCapabilities" in value and not json_equal(value["transportCapabilities"], CAPABILITIES):
        problems.append(f'hello "transportCapabilities" must be {json.dumps(CAPABILITIES)}, '
                        f'got {json.dumps(value["transportCapabilities"])}')
    if "transportOnly" in value and value["transportOnly"] is not True:
        problems.append(f'hello "transportOnly" must be true, got {json.dumps(value["transportOnly"])}')
    session = value.get("transportSession")
    if "transportSession" in value and not (isinstance(session, str) and _UUID_V4.fullmatch(session)):
        problems.append(f'hello "transportSession" must be a version-4 UUID text, got {json.dumps(session)}')
    if "token" in value and not (isinstance(value["token"], str) and value["token"]):
        problems.append(f'hello "token" must be a non-empty text, got {json.dumps(value["token"])}')
    return problems


def envelope_identity(value):
    """(dart_id, revisions, problems): the dart id and the revisions to try when the transport id
    is recomputed from an envelope's kind and data."""
    kind, data = value.get("kind"), value.get("data")
    if not isinstance(data, dict):
        return None, (), []
    if kind == "kv77.takeout":
        dart_id, word = data.get("takeoutId"), data.get("event")
        if not isinstance(dart_id, str) or word not in TAKEOUT_REVISIONS:
            return None, (), ['kv77.takeout data needs a "takeoutId" text and an "event" of '
                              '"started" or "finished" to recompute the transport id']
        return dart_id, (TAKEOUT_REVISIONS[word],), []
    dart_id = data.get("engineId")
    if not isinstance(dart_id, str):
        return None, (), [f'{kind} data needs an "engineId" text to recompute the transport id']
    if kind == "kv77.throw":
        return dart_id, (1,), []
    return dart_id, range(2, MAX_CORRECTION_REVISION + 1), []


def check_envelope(value, owner, board_id, announced_games):
    """(problems, revision) for an event envelope: its keys and values, its game (a pair of
    gameSessionId and turnId that was announced with both set) and its transport id, recomputed
    from owner, board id, dart id, revision and kind. The revision is the one the transport id was
    found with (None when it was not found)."""
    problems = _keys_problems(value, ENVELOPE_KEYS, "the event envelope")
    kind = value.get("kind")
    if kind not in EVENT_KINDS:
        problems.append(f'envelope "kind" must be one of {json.dumps(list(EVENT_KINDS))}, got {json.dumps(kind)}')
    if "v" in value and not (isinstance(value["v"], str) and value["v"] == ENVELOPE_VERSION):
        problems.append(f'envelope "v" must be "{ENVELOPE_VERSION}", got {json.dumps(value["v"])}')
    ts = value.get("ts")
    if "ts" in value and not (is_integer(ts) and ts >= 0):
        problems.append(f'envelope "ts" must be a non-negative integer, got {json.dumps(ts)}')
    if "data" in value and not isinstance(value["data"], dict):
        problems.append(f'envelope "data" must be a JSON object, got {json.dumps(value["data"])}')

    game = (value.get("gameSessionId"), value.get("turnId"))
    if "gameSessionId" in value and "turnId" in value:
        if game[0] is None or game[1] is None:
            problems.append(f"envelope game {json.dumps(list(game))} lacks a gameSessionId or turnId")
        elif not any(json_equal(game[0], s) and json_equal(game[1], t) for s, t in announced_games):
            problems.append(f"envelope game {json.dumps(list(game))} (gameSessionId, turnId) was never announced")

    revision = None
    tid = value.get("transportId")
    if "transportId" in value and not (isinstance(tid, str) and _HEX64.fullmatch(tid)):
        problems.append(f'envelope "transportId" must be 64 lower-case hex digits, got {json.dumps(tid)}')
    elif kind in EVENT_KINDS and "transportId" in value:
        dart_id, revisions, more = envelope_identity(value)
        problems += more
        if owner is None or board_id is None:
            problems.append("the transport id cannot be recomputed: this connection has no valid hello "
                            "with a token bound to an account and a board")
        elif dart_id is not None:
            revision = next((r for r in revisions if transport_id(owner, board_id, dart_id, r, kind) == tid), None)
            if revision is None:
                tried = revisions[0] if len(revisions) == 1 else f"{revisions[0]}..{revisions[-1]}"
                problems.append(f"envelope \"transportId\" {tid} is not the SHA-256 of "
                                f"[owner, board, dart id, revision, kind] for owner {json.dumps(owner)}, "
                                f"board {json.dumps(board_id)}, dart id {json.dumps(dart_id)}, revision {tried}, "
                                f"kind {json.dumps(kind)}")
    return problems, revision


def is_valid_grant(message):
    """Whether an "auth_ok" message grants the board transport: version the integer 1 and a
    non-empty grant text."""
    return (isinstance(message, dict) and message.get("type") == "auth_ok"
            and is_integer(message.get("boardTransportVersion")) and message["boardTransportVersion"] == 1
            and isinstance(message.get("boardTransportGrant"), str) and message["boardTransportGrant"] != "")

