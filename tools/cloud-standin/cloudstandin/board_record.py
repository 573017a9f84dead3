"""What the stand-in knows about the board transport (/ws/board): its connections, the record of
every frame in both directions, the scripted grants and acknowledgement policies, the games it
announced and every event it was sent. Guarded by the lock of the StandinState that owns it."""
import copy
import json
import time
from dataclasses import dataclass, field
from typing import Any, Optional

from .board_checks import APPLIED_STATUSES
from .state import OMIT


class _Generate:
    def __repr__(self):
        return "GENERATE"


# A grant rule's "boardTransportGrant" given this value gets a new random text per connection.
GENERATE = _Generate()

GRANT_ANSWERS = ("ok", "error", "none")
STATE_REQUESTS = {"state": "get_state", "cam_state": "get_cam_state"}


@dataclass
class Frame:
    index: int
    connection: int
    direction: str                      # "in": from the board; "out": to the board
    kind: str                           # "text", "binary", "ping", "pong" or "close"
    data: Any                           # str for text; bytes for binary, ping, pong; close: the reason
    time: float                         # wall clock, Unix seconds
    monotonic: float
    close_code: Optional[int] = None    # close only; None when the frame carried no code
    error: Optional[str] = None         # out only: why writing it failed

    def json(self):
        return json.loads(self.data)

    @property
    def type(self):
        """The "type" text of a text frame that holds a JSON object, else None."""
        if self.kind != "text":
            return None
        try:
            value = json.loads(self.data)
        except ValueError:
            return None
        kind = value.get("type") if isinstance(value, dict) else None
        return kind if isinstance(kind, str) else None


@dataclass
class BoardConnection:
    number: int                         # 1, 2, ... over the stand-in's whole life, restarts included
    request_index: int                  # the upgrade request in the request record
    opened: float                       # monotonic
    closed: Optional[float] = None      # monotonic, when the connection ended
    ended: Optional[str] = None         # "board closed", "stand-in closed", "dropped", "lost", "stopped"
    hello: Any = None                   # the first message, parsed (None until it came)
    hello_valid: bool = False           # it passed every check and its token is live
    owner: Optional[str] = None         # account id (as the board writes it) of the hello's token
    board_id: Optional[str] = None      # board the hello's token is bound to
    answer: Any = None                  # what the hello was answered with ("auth_ok" or "auth_error")
    granted: bool = False               # a valid "auth_ok" went out on this connection
    context_sent: bool = False          # a game context went out after a valid grant
    close_sent: bool = False            # the stand-in sent a Close frame

    @property
    def open(self):
        return self.closed is None


@dataclass
class GrantRule:
    answer: str = "ok"                  # "ok": auth_ok; "error": auth_error; "none": no answer
    version: Any = 1                    # "boardTransportVersion" (OMIT: absent)
    grant: Any = GENERATE               # "boardTransportGrant" (OMIT: absent)
    reason: Any = OMIT                  # "reason" of an auth_error (OMIT: absent)
    delay: float = 0.0
    times: int = 1                      # connections served; 0: every one
    connection: Optional[int] = None    # only this connection number

    def message(self, generated):
        if self.answer == "error":
            msg = {"type": "auth_error", "reason": self.reason}
        else:
            msg = {"type": "auth_ok", "boardTransportVersion": self.version,
                   "boardTransportGrant": generated if self.grant is GENERATE else self.grant}
        return {k: v for k, v in msg.items() if v is not OMIT}


@dataclass
class AckRule:
    status: Any = "applied"             # the final status; None: the event is never answered
    reason: Any = OMIT                  # "reason" of the final acknowledgement (OMIT: absent)
    delay: float = 0.0                  # seconds before the final acknowledgement
    queued_first: bool = False          # a "queued" acknowledgement at once, before the final one
    times: Optional[int] = None         # events served; None: the standing policy


@dataclass
class TransportRecord:
    """One transport id as the stand-in saw it, from its first delivery on."""
    transport_id: str
    kind: Any
    dart_id: Optional[str]              # "engineId" of a throw, "takeoutId" of a takeout (None: absent)
    engine_id: Any                      # the data's "engineId" (None: absent)
    revision: Optional[int]             # the revision the transport id was recomputed with
    envelope: Any                       # the first envelope
    first_connection: int
    first_frame: int
    first_monotonic: float
    seen: int = 0                       # frames that carried it, on every connection
    acks: list = field(default_factory=list)  # statuses sent for it, in order
    applied: int = 0                    # acknowledgements sent with a status the board stores as "applied"

    @property
    def new(self):
        """Acknowledged as new: at least once answered with an "applied" status."""
        return self.applied > 0


@dataclass
class StateRequest:
    kind: str                           # "state" or "cam_state"
    connection: int
    request_frame: int                  # index of the "get_state"/"get_cam_state" frame
    answer: Optional[Frame] = None      # the first frame of that kind from the board afterwards


class BoardTransportState:
    def __init__(self, lock):
        self.lock = lock
        self._connections = []
        self._frames = []
        self._grant_rules = []
        self._ack_rules = []
        self._standing_ack = AckRule()
        self._game = (None, None)
        self._announced = []            # every (gameSessionId, turnId) sent in a context message
        self._events = {}               # transport id -> TransportRecord, in order of first delivery
        self._state_requests = []
        self.silent = False
        self.live = {}                  # connection number -> board_ws.LiveConnection (event loop only)

    # -- connections --

    def open_connection(self, request_index):
        with self.lock:
            conn = BoardConnection(len(self._connections) + 1, request_index, time.monotonic())
            self._connections.append(conn)
            self.lock.notify_all()
            return conn

    def end_connection(self, conn, how):
        with self.lock:
            if conn.closed is None:
                conn.closed = time.monotonic()
                conn.ended = how
                self.lock.notify_all()

    def connections(self):
        with self.lock:
            return copy.deepcopy(self._connections)

    def connection(self, number=None):
        """The live connection record with that number; None: the newest open one."""
        with self.lock:
            if number is not None:
                if not 1 <= number <= len(self._connections):
                    raise LookupError(f"no board connection {number}")
                return self._connections[number - 1]
            for conn in reversed(self._connections):
                if conn.open:
                    return conn
            raise LookupError("no open board connection")

    def wait_for_connection(self, predicate, timeout):
        """Waits until a connection satisfies predicate(connection); returns a copy of the first."""
        def matching():
            found = next((c for c in self._connections if predicate(c)), None)
            return copy.deepcopy(found) if found is not None else None
        return self.wait_for(matching, timeout, "a matching board connection")

    # -- frames --

    def record_frame(self, connection, direction, kind, data, close_code=None):
        with self.lock:
            frame = Frame(len(self._frames), connection, direction, kind, data, time.time(), time.monotonic(),
                          close_code)
            self._frames.append(frame)
            self.lock.notify_all()
            return frame

    def frame_failed(self, frame, error):
        with self.lock:
            frame.error = error

    def frames(self, connection=None, direction=None, type=None):
        with self.lock:
            return [f for f in self._frames
                    if (connection is None or f.connection == connection)
                    and (direction is None or f.direction == direction)
                    and (type is None or f.type == type)]

    def wait_for(self, condition, timeout, what):
        """Waits until condition() (called under the lock) gives a true value; returns it."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                result = condition()
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{what} not within {timeout} s")
                self.lock.wait(remaining)

    def wait_for_frames(self, predicate=None, count=1, timeout=10.0):
        def matching():
            found = [f for f in self._frames if predicate is None or predicate(f)]
            return found if len(found) >= count else None
        return self.wait_for(matching, timeout, f"{count} matching frames")

    # -- grants --

    def script_grant(self, rule):
        if rule.answer not in GRANT_ANSWERS:
            raise ValueError(f"answer must be one of {GRANT_ANSWERS}")
        if rule.times < 0:
            raise ValueError("times must not be negative")
        with self.lock:
            self._grant_rules.append(rule)
        return rule

    def clear_grant_script(self):
        with self.lock:
            self._grant_rules.clear()

    def take_grant_rule(self, number):
        """The first rule for this connection number, else the first rule for any connection."""
        with self.lock:
            candidates = [r for r in self._grant_rules if r.connection == number]
            candidates += [r for r in self._grant_rules if r.connection is None]
            if not candidates:
                return GrantRule()
            rule = candidates[0]
            if rule.times > 0:
                rule.times -= 1
                if rule.times == 0:
                    self._grant_rules.remove(rule)
            return rule

    # -- games --

    def set_game(self, session, turn):
        with self.lock:
            self._game = (copy.deepcopy(session), copy.deepcopy(turn))

    def current_game(self):
        with self.lock:
            return copy.deepcopy(self._game)

    def announce(self, conn, session, turn):
        """Notes a context message going out on a connection."""
        with self.lock:
            self._announced.append((copy.deepcopy(session), copy.deepcopy(turn)))
            if conn.granted:
                conn.context_sent = True

    def announced_games(self):
        with self.lock:
            return copy.deepcopy(self._announced)

    # -- acknowledgements --

    def set_ack_policy(self, rule):
        if rule.times is not None and rule.times < 1:
            raise ValueError("times must be at least 1 (None: the standing policy)")
        with self.lock:
            if rule.times is None:
                self._standing_ack = rule
            else:
                self._ack_rules.append(rule)

    def take_ack_rule(self):
        with self.lock:
            if not self._ack_rules:
                return self._standing_ack
            rule = self._ack_rules[0]
            rule.times -= 1
            if rule.times == 0:
                self._ack_rules.pop(0)
            return rule

    def note_envelope(self, conn, frame, value, revision):
        """Counts an envelope frame under its transport id (a text); returns the record."""
        tid = value.get("transportId")
        if not isinstance(tid, str):
            return None
        with self.lock:
            rec = self._events.get(tid)
            if rec is None:
                data = value.get("data") if isinstance(value.get("data"), dict) else {}
                dart_key = "takeoutId" if value.get("kind") == "kv77.takeout" else "engineId"
                dart_id = data.get(dart_key)
                rec = TransportRecord(tid, value.get("kind"), dart_id if isinstance(dart_id, str) else None,
                                      data.get("engineId"), revision, copy.deepcopy(value), conn.number,
                                      frame.index, frame.monotonic)
                self._events[tid] = rec
            rec.seen += 1
            if rec.revision is None:
                rec.revision = revision
            self.lock.notify_all()
            return rec

    def note_ack(self, tid, status):
        with self.lock:
            rec = self._events.get(tid) if isinstance(tid, str) else None
            if rec is not None:
                rec.acks.append(status)
                if isinstance(status, str) and status in APPLIED_STATUSES:
                    rec.applied += 1
                self.lock.notify_all()

    def events_seen(self):
        with self.lock:
            return copy.deepcopy(list(self._events.values()))

    # -- state requests --

    def add_state_request(self, kind, connection, frame):
        with self.lock:
            req = StateRequest(kind, connection, frame.index)
            self._state_requests.append(req)
            return req

    def _answer_of(self, req):
        for f in self._frames[req.request_frame + 1:]:
            if f.connection == req.connection and f.direction == "in" and f.type == req.kind:
                return f
        return None

    def state_requests(self):
        with self.lock:
            for req in self._state_requests:
                if req.answer is None:
                    req.answer = self._answer_of(req)
            return copy.deepcopy(self._state_requests)

    def wait_for_state_answer(self, req, timeout):
        return self.wait_for(lambda: self._answer_of(req), timeout,
                             f'the answer to "{STATE_REQUESTS[req.kind]}" on connection {req.connection}')
