"""The calibration sample upload: POST /api/board-reports/file. Each request carries one file of an
upload (the raw bytes as the body) and its report path in the X-Report-Path header (UTF-8, Base64
with the standard alphabet and padding). Every file received is kept with its decoded path."""
import base64
import binascii
import json
import re
import threading
from dataclasses import dataclass
from typing import Optional

from . import validation
from .replies import RECORD, STATE, json_reply, reject, scripted_or

BOARD_REPORT_FILE_PATH = "/api/board-reports/file"
OCTET_STREAM = "application/octet-stream"
FILE_NAMES = ("CAM_1.png", "CAM_2.png", "CAM_3.png", "meta.json")
_UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
_STANDARD_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")

_LOCK = threading.Lock()


@dataclass
class BoardReportFile:
    """One file as the stand-in received it (only requests that passed validation)."""
    request_index: int
    report_path: str        # the decoded X-Report-Path
    created_day: str        # its parts: calibration-samples/<created_day>/<upload_id>/<file_name>
    upload_id: str
    file_name: str
    body: bytes
    token: str
    status: Optional[int] = None  # what was answered


def add_routes(app):
    app.router.add_post(BOARD_REPORT_FILE_PATH, upload_file)


def files_of(state):
    """The list of received files kept with the stand-in's state (made on first use)."""
    with _LOCK:
        return state.__dict__.setdefault("_board_report_files", [])


def received_files(state):
    with state.lock:
        return list(files_of(state))


def parse_report_path(header_values):
    """(decoded path, parts or None, problems) from the X-Report-Path header values."""
    if len(header_values) != 1:
        return None, None, [f"X-Report-Path must be given once, got {len(header_values)}"]
    value = header_values[0]
    if not _STANDARD_BASE64.fullmatch(value) or not value:
        return None, None, ["X-Report-Path is not Base64 with the standard alphabet and padding"]
    try:
        path = base64.b64decode(value, validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError) as exc:
        return None, None, [f"X-Report-Path does not decode to UTF-8 text: {exc}"]
    parts = path.split("/")
    problems = []
    if len(parts) != 4 or parts[0] != "calibration-samples":
        problems.append(f"report path {path!r} is not calibration-samples/<day>/<upload id>/<file>")
        return path, None, problems
    _, day, upload_id, name = parts
    if not _UUID4.fullmatch(upload_id):
        problems.append(f"upload id {upload_id!r} is not a lower-case version-4 UUID")
    if name not in FILE_NAMES:
        problems.append(f"file name {name!r} is none of {list(FILE_NAMES)}")
    return path, (day, upload_id, name), problems


def check_meta(body):
    """The metadata file: a JSON object, two-space indentation, keys in byte order, no line end."""
    value, problems = validation.parse_strict(body)
    if problems:
        return problems
    if not isinstance(value, dict):
        return [f"meta.json must hold a JSON object, got {type(value).__name__}"]
    expected = json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False).encode()
    if body != expected:
        return ["meta.json is not pretty-printed with two spaces and keys in byte order (without a line end)"]
    return []


async def upload_file(request):
    state = request.app[STATE]
    rec = request[RECORD]
    token, problems = validation.bearer_token(request.headers)
    session = state.session(token) if token is not None else None
    if token is not None and session is None:
        problems.append("bearer token was never issued")
    elif session is not None and session.replaced_by is not None:
        problems.append("bearer token was replaced by a newer one at a heartbeat")
    content_types = request.headers.getall("Content-Type", [])
    if content_types != [OCTET_STREAM]:
        problems.append(f"Content-Type must be {json.dumps(OCTET_STREAM)}, got {content_types}")
    path, parts, more = parse_report_path(request.headers.getall("X-Report-Path", []))
    problems += more
    if parts is not None and parts[2] == "meta.json":
        problems += check_meta(rec.body)
    if problems:
        return reject(state, rec, problems)

    received = BoardReportFile(rec.index, path, parts[0], parts[1], parts[2], rec.body, token)

    def answer():
        with state.lock:
            if session.revoked is not None:
                return json_reply(session.revoked.status, {"error": session.revoked.error})
        return json_reply(200, {"path": path, "size": len(rec.body)})

    response = await scripted_or(request, answer)
    received.status = response.status
    with state.lock:
        files_of(state).append(received)
    return response
