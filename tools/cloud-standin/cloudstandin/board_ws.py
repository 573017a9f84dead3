"""The board transport: WebSocket /ws/board. It checks the hello and grants (or refuses) as
scripted, answers context requests with the current game, checks and acknowledges event envelopes
by policy, answers Pings and Close frames, and records every frame in both directions.

Pings and Close frames are handled here rather than by aiohttp (autoping and autoclose off), so
that each one is recorded and silence can withhold them."""
import asyncio
import json
import secrets

from aiohttp import WSMsgType, web
from aiohttp.http_websocket import WebSocketError

from . import board_checks, board_commands
from .board_record import STATE_REQUESTS
from .replies import RECORD, STATE, reject
from .state import BOARD_PATH, OMIT
from .validation import compact, parse_strict

# How long a Close frame of the stand-in waits for the board's Close before the connection is cut.
CLOSE_WAIT = 2.0
# How long drop_connection waits for the connection's handler to end.
DROP_WAIT = 5.0


def add_routes(app):
    app.router.add_get(BOARD_PATH, board_transport)


def _dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


async def _write_close(ws, code, reason):
    # aiohttp's public close() reads the board's answering Close frame itself, so that frame would
    # be missing from the record; the frame is written through aiohttp's frame writer instead and
    # the answer arrives at the connection's own receive loop.
    await ws._writer.close(code, reason.encode() if isinstance(reason, str) else reason)


class LiveConnection:
    """One open board connection on the event loop: the socket and the tasks sending later."""

    def __init__(self, state, conn, ws, transport):
        self.state = state
        self.board = state.board
        self.conn = conn
        self.ws = ws
        self.transport = transport
        self.tasks = set()
        self.hello_seen = False
        self.answered = set()       # transport ids (as compact JSON) answered on this connection
        self.dropped = False
        self.done = asyncio.Event()

    # -- sending --

    def withheld(self, answer):
        """The stand-in's own answers stop while it is silent or after its Close frame."""
        with self.board.lock:
            return answer and (self.board.silent or self.conn.close_sent)

    def later(self, delay, make_coroutine):
        async def run():
            await asyncio.sleep(delay)
            await make_coroutine()
        task = asyncio.ensure_future(run())
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def send(self, kind, data, *, answer=False, close_code=None):
        """Writes one frame and records it (a failed write is recorded with its error). Returns the
        frame, or None when it was withheld."""
        if self.withheld(answer):
            return None
        frame = self.board.record_frame(self.conn.number, "out", kind, data, close_code)
        try:
            if kind == "text":
                await self.ws.send_str(data)
            elif kind == "binary":
                await self.ws.send_bytes(data)
            elif kind == "ping":
                await self.ws.ping(data)
            elif kind == "pong":
                await self.ws.pong(data)
            elif kind == "close":
                await _write_close(self.ws, close_code, data)
            else:
                raise ValueError(f"unknown frame kind {kind!r}")
        except (ConnectionError, RuntimeError) as exc:
            self.board.frame_failed(frame, str(exc) or type(exc).__name__)
        return frame

    async def send_message(self, message, *, answer=False):
        """Sends a JSON value in compact form, or a text exactly as given. A grant or a game
        context in it counts as given to the board."""
        text = message if isinstance(message, str) else _dumps(message)
        if self.withheld(answer):
            return None
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if isinstance(value, dict):
            if board_checks.is_valid_grant(value):
                with self.board.lock:
                    self.conn.granted = True
            elif value.get("type") == "board_transport_context":
                self.board.announce(self.conn, value.get("gameSessionId"), value.get("turnId"))
        return await self.send("text", text, answer=answer)

    async def send_context(self, *, answer):
        session, turn = self.board.current_game()
        return await self.send_message({"type": "board_transport_context", "gameSessionId": session,
                                        "turnId": turn}, answer=answer)

    async def close(self, code, reason):
        with self.board.lock:
            self.conn.close_sent = True
        frame = await self.send("close", reason, close_code=code)
        self.later(CLOSE_WAIT, self._cut)
        return frame

    async def _cut(self):
        if not self.transport.is_closing():
            self.transport.close()

    async def drop(self):
        """Ends the TCP connection at once, without a Close frame."""
        self.dropped = True
        self.transport.abort()
        await asyncio.wait_for(self.done.wait(), DROP_WAIT)

    # -- receiving --

    def fault(self, frame, message):
        self.state.add_board_error(self.conn, frame, message)

    async def run(self):
        """Receives until the connection ends; returns how it ended."""
        while True:
            msg = await self.ws.receive()
            kind = msg.type
            if kind == WSMsgType.TEXT:
                frame = self.board.record_frame(self.conn.number, "in", "text", msg.data)
                await self.on_text(frame)
            elif kind == WSMsgType.BINARY:
                frame = self.board.record_frame(self.conn.number, "in", "binary", msg.data)
                self.fault(frame, f"a binary message on {BOARD_PATH}")
            elif kind == WSMsgType.PING:
                frame = self.board.record_frame(self.conn.number, "in", "ping", bytes(msg.data))
                if msg.data:
                    self.fault(frame, "a Ping with a payload")
                if not self.conn.granted:
                    self.fault(frame, "a Ping before the grant")
                await self.send("pong", bytes(msg.data), answer=True)
            elif kind == WSMsgType.PONG:
                self.board.record_frame(self.conn.number, "in", "pong", bytes(msg.data))
            elif kind == WSMsgType.CLOSE:
                # aiohttp reports a Close frame without a code as code 0.
                self.board.record_frame(self.conn.number, "in", "close", msg.extra or "", msg.data or None)
                if self.conn.close_sent:
                    return "stand-in closed"
                await self.send("close", "", answer=True, close_code=msg.data or 1000)
                return "board closed"
            else:
                # CLOSED or ERROR: the connection is gone, or the board broke the protocol (aiohttp
                # then has answered with a Close frame carrying the error code).
                if kind == WSMsgType.ERROR and isinstance(msg.data, WebSocketError):
                    self.board.record_frame(self.conn.number, "out", "close", "", msg.data.code)
                    self.fault(None, f"WebSocket protocol error: {msg.data}")
                if self.dropped:
                    return "dropped"
                return "stand-in closed" if self.conn.close_sent else "lost"

    async def on_text(self, frame):
        raw = frame.data.encode()
        value, problems = parse_strict(raw)
        problems = [p.replace("body ", "message ", 1) for p in problems]
        if not self.hello_seen:
            self.hello_seen = True
            await self.on_hello(frame, value, problems)
            return
        for problem in problems:
            self.fault(frame, problem)
        if problems:
            return
        if raw != compact(value):
            self.fault(frame, "message is not compact JSON with keys in byte order")
        if isinstance(value, dict) and "type" not in value:
            await self.on_envelope(frame, value)
            return
        kind = value.get("type") if isinstance(value, dict) else None
        if kind == "auth":
            self.fault(frame, "a second hello on the same connection")
        elif kind == "board_transport_context":
            if not board_checks.json_equal(value, {"type": "board_transport_context"}):
                self.fault(frame, 'a context request must be exactly {"type":"board_transport_context"}')
            if not self.conn.granted:
                self.fault(frame, "a context request before the grant")
                return
            await self.send_context(answer=True)
        elif kind == "board_command_result":
            board_commands.on_result(self, frame, value)
        elif kind in STATE_REQUESTS:
            if set(value) != {"data", "type"}:
                self.fault(frame, f'a "{kind}" message must hold exactly "data" and "type", got {sorted(value)}')
            if not self.conn.granted:
                self.fault(frame, f'a "{kind}" message before the grant')

    async def on_hello(self, frame, value, parse_problems):
        problems = list(parse_problems)
        if not problems:
            problems = board_checks.check_hello(value)
        with self.board.lock:
            self.conn.hello = value
        session = None
        token = value.get("token") if isinstance(value, dict) else None
        if isinstance(token, str) and token:
            session = self.state.session(token)
            if session is None:
                problems.append("hello token was never issued")
            elif session.replaced_by is not None:
                problems.append("hello token was replaced by a newer one at a heartbeat")
        if not problems and frame.data.encode() != compact(value):
            problems.append("hello is not compact JSON with keys in byte order")
        for problem in problems:
            self.fault(frame, problem)
        if problems:
            await self.answer_hello({"type": "auth_error", "reason": "; ".join(problems)})
            return
        if session.revoked is not None:
            # Not a fault: the board learns of the revocation only now.
            await self.answer_hello({"type": "auth_error", "reason": session.revoked.error})
            return
        with self.state.lock:
            account = self.state.account(session.username)
            self.conn.hello_valid = True
            self.conn.owner = board_checks.owner_text(account.account_id) if account is not None else None
            self.conn.board_id = session.board_id
        rule = self.board.take_grant_rule(self.conn.number)
        if rule.answer == "none":
            return
        message = rule.message("grant-" + secrets.token_urlsafe(18))
        if rule.delay > 0:
            self.later(rule.delay, lambda: self.answer_hello(message))
        else:
            await self.answer_hello(message)

    async def answer_hello(self, message):
        if self.withheld(True):
            return
        with self.board.lock:
            self.conn.answer = message
        await self.send_message(message, answer=True)

    async def on_envelope(self, frame, value):
        problems = []
        if not self.conn.context_sent:
            problems.append("an event before the game context on this connection")
        more, revision = board_checks.check_envelope(value, self.conn.owner, self.conn.board_id,
                                                     self.board.announced_games())
        problems += more
        for problem in problems:
            self.fault(frame, problem)
        self.board.note_envelope(self.conn, frame, value, revision)

        # One answer per event and connection: repeats while it waits for its acknowledgement go
        # unanswered; on a new connection the event is answered anew.
        key = _dumps(value.get("transportId"))
        if key in self.answered:
            return
        self.answered.add(key)
        if problems:
            await self.send_ack(value, "rejected", "; ".join(problems))
            return
        rule = self.board.take_ack_rule()
        if rule.status is None:
            return
        if rule.queued_first:
            await self.send_ack(value, "queued")
        if rule.delay > 0:
            self.later(rule.delay, lambda: self.send_ack(value, rule.status, rule.reason))
        else:
            await self.send_ack(value, rule.status, rule.reason)

    async def send_ack(self, envelope, status, reason=OMIT):
        data = envelope.get("data") if isinstance(envelope.get("data"), dict) else {}
        ack = {"type": "kv77_ack"}
        for key in ("transportId", "kind"):
            if key in envelope:
                ack[key] = envelope[key]
        if "engineId" in data:
            ack["engineId"] = data["engineId"]
        ack["status"] = status
        if reason is not OMIT:
            ack["reason"] = reason
        if self.withheld(True):
            return
        # Counted before it is written, so that whoever reads the ack sees it counted.
        self.board.note_ack(envelope.get("transportId"), status)
        await self.send_message(ack, answer=True)

    # -- end --

    def finish(self, how):
        for task in list(self.tasks):
            task.cancel()
        if self.transport is not None and not self.transport.is_closing():
            self.transport.close()
        self.board.end_connection(self.conn, how)
        self.board.live.pop(self.conn.number, None)
        self.done.set()


async def board_transport(request):
    state = request.app[STATE]
    record = request[RECORD]
    ws = web.WebSocketResponse(autoping=False, autoclose=False, compress=False)
    if not ws.can_prepare(request).ok:
        return reject(state, record, [f"GET {BOARD_PATH} without a WebSocket upgrade"])
    transport = request.transport
    await ws.prepare(request)
    state.set_status(record, 101)
    conn = state.board.open_connection(record.index)
    live = LiveConnection(state, conn, ws, transport)
    state.board.live[conn.number] = live
    how = "lost"
    try:
        how = await live.run()
    except asyncio.CancelledError:
        how = "stopped"
        raise
    finally:
        live.finish(how)
    return ws


# -- commands of the tests (run on the event loop) --

def live_connection(state, number=None):
    conn = state.board.connection(number)
    live = state.board.live.get(conn.number)
    if live is None:
        raise LookupError(f"board connection {conn.number} is closed")
    return live


async def send_to_board(state, message, number=None):
    live = live_connection(state, number)
    if isinstance(message, (bytes, bytearray)):
        return await live.send("binary", bytes(message))
    return await live.send_message(message)


async def push_context(state, number=None):
    return await live_connection(state, number).send_context(answer=False)


async def close_connection(state, number=None, code=1000, reason=""):
    return await live_connection(state, number).close(code, reason)


async def drop_connection(state, number=None):
    await live_connection(state, number).drop()


async def request_state(state, kind, number=None):
    if kind not in STATE_REQUESTS:
        raise ValueError(f"kind must be one of {sorted(STATE_REQUESTS)}")
    live = live_connection(state, number)
    frame = await live.send_message({"type": STATE_REQUESTS[kind]})
    return state.board.add_state_request(kind, live.conn.number, frame)
