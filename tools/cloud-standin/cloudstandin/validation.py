"""Checks of what the board service sends. Each check returns a list of problems (texts); an
empty list means the request is as it must be."""
import json

JSON_CONTENT_TYPE = "application/json; charset=utf-8"
APP_VERSION = "0.55.79"
CLIENT_TYPE = "desktop"


def _exact(expected):
    def check(value):
        if not (isinstance(value, str) and value == expected):
            return f"must be the text {json.dumps(expected)}, got {json.dumps(value)}"
        return None
    return check


def _text(value):
    return None if isinstance(value, str) else f"must be a text, got {type(value).__name__}"


def _boolean(value):
    return None if isinstance(value, bool) else f"must be a boolean, got {type(value).__name__}"


LOGIN_FIELDS = {
    "app_version": _exact(APP_VERSION),
    "client_type": _exact(CLIENT_TYPE),
    "force_desktop_transfer": _boolean,
    "hardware_id": _text,
    "password": _text,
    "username": _text,
}

HEARTBEAT_FIELDS = {
    "app_version": _exact(APP_VERSION),
    "client_type": _exact(CLIENT_TYPE),
    "hardware_id": _text,
}


class _DuplicateKey(ValueError):
    pass


def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise _DuplicateKey(f"key {json.dumps(key)} given twice")
        seen[key] = value
    return seen


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def compact(value):
    """The compact form with keys in byte order (code point order is UTF-8 byte order)."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def parse_strict(body):
    """(value, problems): the body as JSON, refusing invalid UTF-8, repeated keys and NaN."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as exc:
        return None, [f"body is not UTF-8: {exc}"]
    try:
        return json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant), []
    except ValueError as exc:
        return None, [f"body is not JSON: {exc}"]


def check_json_body(headers, body, fields):
    """(parsed object or None, problems) for a JSON POST body that must hold exactly `fields`."""
    problems = []
    content_types = headers.getall("Content-Type", [])
    if content_types != [JSON_CONTENT_TYPE]:
        problems.append(f"Content-Type must be {json.dumps(JSON_CONTENT_TYPE)}, got {content_types}")
    value, parse_problems = parse_strict(body)
    if parse_problems:
        return None, problems + parse_problems
    if not isinstance(value, dict):
        return None, problems + [f"body must be a JSON object, got {type(value).__name__}"]
    missing = sorted(set(fields) - set(value))
    extra = sorted(set(value) - set(fields))
    if missing:
        problems.append(f"body lacks {missing}")
    if extra:
        problems.append(f"body has unexpected keys {extra}")
    for key, check in fields.items():
        if key in value:
            problem = check(value[key])
            if problem:
                problems.append(f'"{key}" {problem}')
    if not problems and body != compact(value):
        problems.append("body is not compact JSON with keys in byte order")
    return (value if not problems else None), problems


def bearer_token(headers):
    """(token or None, problems) from the "Authorization: Bearer <token>" header."""
    values = headers.getall("Authorization", [])
    if not values:
        return None, ["no Authorization header"]
    if len(values) > 1:
        return None, ["Authorization header given more than once"]
    value = values[0]
    if not value.startswith("Bearer ") or len(value) == len("Bearer "):
        return None, ['Authorization must be "Bearer " followed by the token']
    return value[len("Bearer "):], []
