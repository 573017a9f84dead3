"""Everything the stand-in cloud knows, shared by its handlers (event-loop thread) and the tests
(their own thread): accounts, issued session tokens, scripted replies, the request record and the
validation failures. One lock guards it all; it is never held across an await."""
import collections
import copy
import json
import secrets
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Optional


class _Omit:
    def __repr__(self):
        return "OMIT"


# A reply key given this value is left out of the reply altogether.
OMIT = _Omit()


@dataclass
class Account:
    username: str
    password: str
    account_id: Any                        # "user"."id" as sent (any JSON value)
    display_name: Any = None               # "user"."username"; None: the user name; OMIT: absent
    board_id: Optional[str] = None         # hardware id of the board PC the account is signed in on
    token: Optional[str] = None            # a session token issued before (e.g. a stored session)
    active: bool = True                    # "user"."status" "active", else "inactive"
    locked: bool = False                   # top-level "locked"
    offline_limit_hours: Any = 24          # top-level "offline_limit_hours" (OMIT: absent)
    user_offline_limit_hours: Any = OMIT   # "user"."offline_limit_hours" (OMIT: absent)


@dataclass
class Revocation:
    status: int
    error: str


@dataclass
class Session:
    token: str
    username: Optional[str]
    board_id: Optional[str]
    revoked: Optional[Revocation] = None
    replaced_by: Optional[str] = None      # set when a heartbeat rotated the token

    @property
    def live(self):
        return self.revoked is None and self.replaced_by is None


@dataclass
class ReplyRule:
    """One scripted reply for an endpoint. status None and no body: the endpoint's own answer,
    only after the delay."""
    status: Optional[int] = None
    body: Optional[bytes] = None
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    times: int = 1                         # 0: no limit
    trickle: float = 0.0                   # > 0: the body goes out byte by byte over that many seconds

    @property
    def replaces_answer(self):
        return self.status is not None or self.body is not None


@dataclass
class RecordedRequest:
    index: int
    method: str
    path: str
    query: str
    headers: tuple                         # (name, value) pairs as received
    body: bytes
    time: float                            # wall clock, Unix seconds
    monotonic: float
    status: Optional[int] = None           # the status answered (None while in progress)

    def header(self, name):
        """The first value of the named header (case-insensitive), or None."""
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return None

    def json(self):
        return json.loads(self.body)


@dataclass
class ValidationError:
    request_index: int
    method: str
    path: str
    message: str
    connection: Optional[int] = None       # board transport: the connection number
    frame_index: Optional[int] = None      # board transport: the frame at fault (None: the connection)


BOARD_PATH = "/ws/board"

# What the stand-in answers for tokens it no longer accepts.
REVOKED = Revocation(401, "Sitzung wurde widerrufen")
REPLACED_BY_LOGIN = Revocation(401, "Sitzung wurde durch eine neue Anmeldung ersetzt")
TAKEN_OVER = Revocation(409, "Dieses Konto wurde auf einem anderen Board-PC angemeldet")
OTHER_BOARD_ERROR = "Dieses Konto ist bereits auf einem anderen Board-PC angemeldet"


def encode_body(json_value=OMIT, raw=None):
    """The bytes of a scripted body: raw bytes or text as given, or a JSON value in compact form."""
    if raw is not None:
        return raw.encode() if isinstance(raw, str) else bytes(raw)
    if json_value is OMIT:
        return None
    return json.dumps(json_value, separators=(",", ":"), ensure_ascii=False).encode()


class StandinState:
    def __init__(self):
        self.lock = threading.Condition(threading.RLock())
        self._accounts = {}
        self._sessions = {}
        self._rules = collections.defaultdict(collections.deque)
        self._records = []
        self._errors = []
        self._rotations = 0                # heartbeats still to rotate the token; -1: every one
        # Imported here: the board transport's record uses OMIT from this module.
        from .board_record import BoardTransportState
        from .updates import UpdateStore
        self.board = BoardTransportState(self.lock)
        from .media_ws import MediaRecord
        self.media = MediaRecord(self.lock)
        self.updates = UpdateStore(self.lock)
        from .board_commands import CommandRecord
        self.commands = CommandRecord(self.lock)

    # -- accounts and sessions --

    def add_account(self, username, password, account_id, **fields):
        account = Account(username, password, account_id, **fields)
        with self.lock:
            self._accounts[username] = account
            if account.token is None and account.board_id is not None:
                account.token = self._new_token()
            if account.token is not None:
                self._sessions[account.token] = Session(account.token, username, account.board_id)
        return account

    def update_account(self, username, **changes):
        """Changes fields of an account (e.g. locked=True); the next reply shows them."""
        with self.lock:
            account = self._accounts[username]
            for name, value in changes.items():
                if not hasattr(account, name) or name in ("username", "token"):
                    raise AttributeError(f"account field {name!r} cannot be changed")
                setattr(account, name, value)

    def accounts(self):
        with self.lock:
            return copy.deepcopy(self._accounts)

    def account(self, username):
        return self._accounts.get(username)

    def _new_token(self):
        while True:
            token = secrets.token_urlsafe(32)
            if token not in self._sessions:
                return token

    def issue_token(self, username, board_id, token=None):
        with self.lock:
            token = token or self._new_token()
            self._sessions[token] = Session(token, username, board_id)
            return token

    def session(self, token):
        with self.lock:
            return self._sessions.get(token)

    def live_tokens(self, username=None):
        with self.lock:
            return [s.token for s in self._sessions.values()
                    if s.live and (username is None or s.username == username)]

    def live_sessions_of(self, username):
        return [s for s in self._sessions.values() if s.live and s.username == username]

    def revoke(self, token=None, *, username=None, status=REVOKED.status, error=REVOKED.error):
        """Revokes one token, or every live token of an account; their next use is answered with
        the status and {"error": error}. Returns the tokens revoked."""
        if (token is None) == (username is None):
            raise ValueError("give either a token or a user name")
        with self.lock:
            if token is not None:
                targets = [self._sessions[token]]
            else:
                targets = self.live_sessions_of(username)
            for s in targets:
                s.revoked = Revocation(status, error)
            return [s.token for s in targets]

    def rotate_tokens(self, times=1):
        """The next `times` successful heartbeats answer with a new "session_token" (None: every
        one, 0: none); after each, only the new token is accepted."""
        with self.lock:
            self._rotations = -1 if times is None else times

    def take_rotation(self):
        with self.lock:
            if self._rotations == 0:
                return False
            if self._rotations > 0:
                self._rotations -= 1
            return True

    def rotate(self, session, new_token=None):
        with self.lock:
            new_token = self.issue_token(session.username, session.board_id, new_token)
            session.replaced_by = new_token
            return new_token

    # -- scripted replies --

    def script(self, path, status=None, json=OMIT, raw=None, *, content_type=None, headers=None,
               delay=0.0, times=1, trickle=0.0):
        """Queues a reply for the next `times` requests to `path` (0: every one from then on).
        Rules of one path are used in the order they were queued."""
        if times < 0:
            raise ValueError("times must not be negative")
        body = encode_body(json, raw)
        if content_type is None and body is not None and raw is None:
            content_type = "application/json; charset=utf-8"
        rule = ReplyRule(status=status, body=body, content_type=content_type, headers=dict(headers or {}),
                         delay=float(delay), times=times, trickle=float(trickle))
        with self.lock:
            self._rules[path].append(rule)
        return rule

    def clear_script(self, path=None):
        with self.lock:
            if path is None:
                self._rules.clear()
            else:
                self._rules.pop(path, None)

    def take_rule(self, path):
        with self.lock:
            queue = self._rules.get(path)
            if not queue:
                return None
            rule = queue[0]
            if rule.times > 0:
                rule.times -= 1
                if rule.times == 0:
                    queue.popleft()
            return rule

    # -- request record and validation failures --

    def record(self, method, path, query, headers, body):
        with self.lock:
            rec = RecordedRequest(len(self._records), method, path, query, tuple(headers), body,
                                  time.time(), time.monotonic())
            self._records.append(rec)
            self.lock.notify_all()
            return rec

    def set_status(self, record, status):
        with self.lock:
            record.status = status
            self.lock.notify_all()

    def requests(self, path=None, method=None):
        with self.lock:
            return [r for r in self._records
                    if (path is None or r.path == path) and (method is None or r.method == method)]

    def wait_for_requests(self, path=None, count=1, timeout=10.0, method=None):
        """Waits until `count` requests to `path` have been answered; returns them all."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                done = [r for r in self.requests(path, method) if r.status is not None]
                if len(done) >= count:
                    return done
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{len(done)} of {count} requests to {path} within {timeout} s")
                self.lock.wait(remaining)

    def add_error(self, record, message):
        with self.lock:
            self._errors.append(ValidationError(record.index, record.method, record.path, message))

    def add_board_error(self, conn, frame, message):
        """A fault of the board on /ws/board: on the connection, at a frame (None: the connection)."""
        with self.lock:
            self._errors.append(ValidationError(conn.request_index, "GET", BOARD_PATH, message, conn.number,
                                                None if frame is None else frame.index))
            self.lock.notify_all()

    def add_fault(self, error):
        """A fault recorded by an endpoint group of its own (a ValidationError)."""
        with self.lock:
            self._errors.append(error)
            self.lock.notify_all()

    def board_grants(self):
        """Every "boardTransportGrant" given to the board on /ws/board so far."""
        grants = []
        for frame in self.board.frames(direction="out", type="auth_ok"):
            value = frame.json()
            if "boardTransportGrant" in value:
                grants.append(value["boardTransportGrant"])
        return grants

    def validation_errors(self):
        with self.lock:
            return list(self._errors)
