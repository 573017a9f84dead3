"""Remote board commands of the stand-in cloud: sending "engine_start", "engine_stop",
"engine_reset" and "engine_calibrate" to the board (valid or deliberately malformed), checking and
recording every "board_command_result" the board sends back, and waiting for results.

The record lives in the StandinState (state.commands) under its lock; board_ws hands each result
frame to on_result. Tests use RemoteCommands(server), a thin front over a running StandinServer."""
import time
import uuid
from dataclasses import dataclass
from typing import Any, Optional

from .state import OMIT

ACTIONS = ("start", "stop", "reset", "calibrate")
STATUSES = ("accepted", "running", "completed", "failed")
FINAL_STATUSES = ("completed", "failed")
RESULT_KEYS = ["action", "message", "requestId", "status", "type"]


@dataclass
class SentCommand:
    request_id: Any                     # as sent (any JSON value, or OMIT)
    message: Any                        # the message sent (JSON value or text)
    frame: int                          # index of the outgoing frame
    connection: int
    monotonic: float


@dataclass
class CommandResult:
    frame: int                          # index of the incoming frame
    connection: int
    request_id: Any
    action: Any
    status: Any
    message: Any
    value: Any                          # the whole result object
    monotonic: float
    time: float

    @property
    def final(self):
        return self.status in FINAL_STATUSES


class CommandRecord:
    """Sent commands and received results, guarded by the state's lock."""

    def __init__(self, lock):
        self.lock = lock
        self.sent = []
        self.results = []

    def note_sent(self, command):
        with self.lock:
            self.sent.append(command)

    def add_result(self, result):
        with self.lock:
            self.results.append(result)
            self.lock.notify_all()


def check_result(value):
    """The problems of a result object the board sent: exactly the five keys, all texts, a known
    status, and an action that is a command action or, for a refused message, its "engine_" type."""
    problems = []
    if not isinstance(value, dict):
        return ["a board_command_result must be an object"]
    if sorted(value) != RESULT_KEYS:
        problems.append(f"a board_command_result must hold exactly {RESULT_KEYS}, got {sorted(value)}")
    for key in RESULT_KEYS:
        if key in value and not isinstance(value[key], str):
            problems.append(f'board_command_result "{key}" must be a text')
    if value.get("status") not in STATUSES:
        problems.append(f'board_command_result "status" {value.get("status")!r} is none of {STATUSES}')
    action = value.get("action")
    if action not in ACTIONS and not (value.get("status") == "failed" and action in
                                      tuple("engine_" + a for a in ACTIONS)):
        problems.append(f'board_command_result "action" {action!r} is no command action')
    return problems


def on_result(live, frame, value):
    """Called by the board transport's handler for every "board_command_result" frame."""
    for problem in check_result(value):
        live.fault(frame, problem)
    if not live.conn.granted:
        live.fault(frame, "a board_command_result before the grant")
    get = value.get if isinstance(value, dict) else (lambda key: None)
    live.state.commands.add_result(CommandResult(frame.index, frame.connection, get("requestId"), get("action"),
                                                 get("status"), get("message"), value, frame.monotonic, frame.time))


def command_message(action, request_id=None, *, expires_in=60.0, expires_at=None, empty_confirmed=None, **extra):
    """A command message: "engine_<action>" with the request id (a new one when None), "expiresAt"
    `expires_in` seconds from now (or `expires_at` as given, OMIT: absent) and "emptyConfirmed"
    (None: true for reset and calibrate, absent otherwise; OMIT: absent). Extra keys are added;
    OMIT removes a key."""
    message = {"type": "engine_" + action if action in ACTIONS else action}
    message["requestId"] = request_id if request_id is not None else new_request_id()
    message["expiresAt"] = expires_at if expires_at is not None else int(time.time() * 1000 + expires_in * 1000)
    if empty_confirmed is None:
        empty_confirmed = True if action in ("reset", "calibrate") else OMIT
    message["emptyConfirmed"] = empty_confirmed
    message.update(extra)
    return {k: v for k, v in message.items() if v is not OMIT}


def new_request_id():
    return "cmd-" + uuid.uuid4().hex[:16]


class RemoteCommands:
    """Remote board commands against a running StandinServer."""

    def __init__(self, server):
        self.server = server
        self.record = server.state.commands

    def send(self, action, request_id=None, connection=None, **options):
        """Sends a command message (see command_message); returns its request id."""
        message = command_message(action, request_id, **options)
        self.send_raw(message, connection)
        return message.get("requestId")

    def send_raw(self, message, connection=None):
        """Sends any message (JSON value or text as given) and records it as a command sent."""
        frame = self.server.send_to_board(message, connection)
        request_id = message.get("requestId", OMIT) if isinstance(message, dict) else OMIT
        self.record.note_sent(SentCommand(request_id, message, frame.index, frame.connection, frame.monotonic))
        return frame

    def sent(self):
        with self.record.lock:
            return list(self.record.sent)

    def results(self, request_id=OMIT, status=None):
        """Every result received, in order; of one request id and status when given."""
        with self.record.lock:
            return [r for r in self.record.results
                    if (request_id is OMIT or r.request_id == request_id) and (status is None or r.status == status)]

    def wait_for(self, request_id, predicate=None, timeout=10.0, what="result"):
        """Waits for a result of the request id satisfying predicate(result); returns it."""
        deadline = time.monotonic() + timeout
        with self.record.lock:
            while True:
                for r in self.record.results:
                    if r.request_id == request_id and (predicate is None or predicate(r)):
                        return r
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    seen = [(r.status, r.message) for r in self.record.results if r.request_id == request_id]
                    raise TimeoutError(f"no {what} for {request_id!r} within {timeout} s; seen {seen}")
                self.record.lock.wait(remaining)

    def answer(self, request_id, timeout=10.0):
        """The board's immediate answer to a command: its first result."""
        return self.wait_for(request_id, timeout=timeout, what="answer")

    def final(self, request_id, timeout=10.0):
        """The first final ("completed" or "failed") result of a request id."""
        return self.wait_for(request_id, lambda r: r.final, timeout, "final result")

    def trail(self, request_id):
        """(status, message) of every result of a request id, in order."""
        return [(r.status, r.message) for r in self.results(request_id)]
