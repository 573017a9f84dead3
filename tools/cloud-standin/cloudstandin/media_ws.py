"""The media stream: WebSocket /ws/board-media. It checks the board's media hello (the board
transport's hello plus the "transportGrant" it was given on /ws/board), grants as scripted (at once,
late, never, or with a wrong version), can stop reading after its grant (so the board's socket fills
up), and records every picture with its arrival times, its header byte and what its JPEG data says
of itself (markers and picture size, read here without any image library).

Tests reach it through `StandinServer.media` (a `MediaStandin`); media commands go to the board on
its board transport connection."""
import asyncio
import copy
import json
import secrets
import socket
import struct
import time
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import WSMsgType, web

from . import board_checks
from .board_record import GENERATE
from .replies import RECORD, STATE, reject
from .state import OMIT, ValidationError
from .validation import compact, parse_strict

MEDIA_PATH = "/ws/board-media"
# Pictures of up to 4 MiB plus the header byte are accepted (aiohttp's default is 4 MiB).
MAX_PICTURE_MESSAGE = 8 * 1024 * 1024
MEDIA_GRANT_ANSWERS = ("ok", "none")


@dataclass
class MediaConnection:
    number: int
    request_index: int
    opened: float                       # monotonic
    closed: Optional[float] = None
    ended: Optional[str] = None         # "board closed", "stand-in closed", "dropped", "lost", "stopped"
    hello: Any = None
    hello_valid: bool = False
    granted_at: Optional[float] = None  # monotonic, when a valid grant went out
    stalled: bool = False               # the stand-in stopped reading after the grant

    @property
    def open(self):
        return self.closed is None


@dataclass
class JpegInfo:
    width: Optional[int] = None
    height: Optional[int] = None
    components: Optional[int] = None
    problems: list = field(default_factory=list)


@dataclass
class Picture:
    index: int
    connection: int
    header: int
    jpeg: bytes
    time: float                         # wall clock, Unix seconds
    monotonic: float
    info: JpegInfo

    @property
    def camera(self):
        return self.header & 0x0F

    @property
    def warped(self):
        return bool(self.header & 0x10)


@dataclass
class MediaGrantRule:
    answer: str = "ok"                  # "ok": auth_ok; "none": no answer
    version: Any = 1
    grant: Any = GENERATE
    delay: float = 0.0
    times: int = 1                      # connections served; 0: every one
    stall: bool = False                 # stop reading right after the grant

    def message(self, generated):
        msg = {"type": "auth_ok", "boardTransportVersion": self.version,
               "boardTransportGrant": generated if self.grant is GENERATE else self.grant}
        return {k: v for k, v in msg.items() if v is not OMIT}


def jpeg_info(data):
    """What a JPEG says of itself: SOI first, segments with their lengths up to the scan, a frame
    header with the picture size, EOI last."""
    info = JpegInfo()
    if data[:2] != b"\xff\xd8":
        info.problems.append("no SOI marker at the start")
        return info
    if data[-2:] != b"\xff\xd9":
        info.problems.append("no EOI marker at the end")
    i = 2
    scan = False
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            info.problems.append(f"no marker at offset {i}")
            break
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        (length,) = struct.unpack(">H", data[i + 2:i + 4])
        if length < 2 or i + 2 + length > len(data):
            info.problems.append(f"segment {marker:#04x} at offset {i} runs past the end")
            break
        if marker in (0xC0, 0xC1, 0xC2) and length >= 8:
            info.height, info.width = struct.unpack(">HH", data[i + 5:i + 9])
            info.components = data[i + 9]
        if marker == 0xDA:
            scan = True
            break
        i += 2 + length
    if info.width is None:
        info.problems.append("no frame header")
    if not scan:
        info.problems.append("no scan")
    return info


class MediaRecord:
    """Connections, pictures and grant rules of /ws/board-media, under the state's lock."""

    def __init__(self, lock):
        self.lock = lock
        self._connections = []
        self._pictures = []
        self._rules = []
        self.live = {}                  # connection number -> MediaLive (event loop only)

    def open_connection(self, request_index):
        with self.lock:
            conn = MediaConnection(len(self._connections) + 1, request_index, time.monotonic())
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

    def script_grant(self, rule):
        if rule.answer not in MEDIA_GRANT_ANSWERS:
            raise ValueError(f"answer must be one of {MEDIA_GRANT_ANSWERS}")
        with self.lock:
            self._rules.append(rule)

    def take_grant_rule(self):
        with self.lock:
            if not self._rules:
                return MediaGrantRule()
            rule = self._rules[0]
            if rule.times > 0:
                rule.times -= 1
                if rule.times == 0:
                    self._rules.pop(0)
            return rule

    def add_picture(self, connection, data):
        info = jpeg_info(data[1:]) if data else JpegInfo(problems=["an empty message"])
        with self.lock:
            pic = Picture(len(self._pictures), connection, data[0] if data else -1, bytes(data[1:]), time.time(),
                          time.monotonic(), info)
            self._pictures.append(pic)
            self.lock.notify_all()
            return pic

    def pictures(self, predicate=None):
        with self.lock:
            return [p for p in self._pictures if predicate is None or predicate(p)]

    def wait_for(self, condition, timeout, what):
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


class MediaLive:
    def __init__(self, state, conn, ws, transport):
        self.state = state
        self.media = state.media
        self.conn = conn
        self.ws = ws
        self.transport = transport
        self.hello_seen = False
        self.granted = False
        self.dropped = False
        self.tasks = set()
        self.done = asyncio.Event()

    def fault(self, message):
        self.state.add_fault(ValidationError(self.conn.request_index, "GET", MEDIA_PATH, message, self.conn.number,
                                             None))

    async def run(self):
        while True:
            if self.conn.stalled:
                return await self.stall()
            msg = await self.ws.receive()
            if msg.type == WSMsgType.TEXT:
                if not self.hello_seen:
                    self.hello_seen = True
                    await self.on_hello(msg.data)
                else:
                    self.fault("a text message after the hello")
            elif msg.type == WSMsgType.BINARY:
                if not self.granted:
                    self.fault("a picture before the grant")
                pic = self.media.add_picture(self.conn.number, msg.data)
                for problem in pic.info.problems:
                    self.fault(f"picture {pic.index}: {problem}")
                if pic.header not in (0, 1, 2, 16, 17, 18):
                    self.fault(f"picture {pic.index}: header byte {pic.header}")
            elif msg.type == WSMsgType.CLOSE:
                return "board closed"
            elif msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR, WSMsgType.CLOSING):
                return "dropped" if self.dropped else "lost"

    async def stall(self):
        """Reads nothing more: the board's pictures pile up until its socket is full. A board that
        gives up the connection cannot be seen from here while nothing is read, so the connection
        counts as lost once the board has opened a new one."""
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.transport.pause_reading()
        while not self.dropped:
            with self.state.lock:
                if any(c.number > self.conn.number for c in self.media._connections):
                    return "lost"
            await asyncio.sleep(0.05)
        return "dropped"

    async def on_hello(self, text):
        value, problems = parse_strict(text.encode())
        if not problems:
            if not isinstance(value, dict):
                problems.append("the media hello must be a JSON object")
            else:
                grant = value.get("transportGrant", OMIT)
                rest = {k: v for k, v in value.items() if k != "transportGrant"}
                problems += board_checks.check_hello(rest)
                if grant is OMIT:
                    problems.append('the media hello lacks "transportGrant"')
                elif not any(board_checks.json_equal(grant, g) for g in self.state.board_grants()):
                    problems.append(f'"transportGrant" {json.dumps(grant)} was never granted on /ws/board')
                token = value.get("token")
                session = self.state.session(token) if isinstance(token, str) else None
                if session is None:
                    problems.append("media hello token was never issued")
                if text.encode() != compact(value):
                    problems.append("media hello is not compact JSON with keys in byte order")
        with self.state.lock:
            self.conn.hello = value
            self.conn.hello_valid = not problems
        for problem in problems:
            self.fault(problem)
        if problems:
            return
        rule = self.media.take_grant_rule()
        if rule.answer == "none":
            return
        message = rule.message("media-grant-" + secrets.token_urlsafe(12))

        async def answer():
            await self.ws.send_str(json.dumps(message, separators=(",", ":")))
            self.granted = True
            with self.state.lock:
                self.conn.granted_at = time.monotonic()
                self.conn.stalled = rule.stall
                self.state.lock.notify_all()

        if rule.delay > 0:
            async def later():
                await asyncio.sleep(rule.delay)
                await answer()
            task = asyncio.ensure_future(later())
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
        else:
            await answer()

    async def close_and_drop(self):
        await _close_and_drop(self.ws, self.transport)
        self.dropped = True
        self.done.set()

    def finish(self, how):
        for task in list(self.tasks):
            task.cancel()
        if not self.transport.is_closing():
            self.transport.close()
        self.media.end_connection(self.conn, how)
        self.media.live.pop(self.conn.number, None)
        self.done.set()


async def _close_and_drop(ws, transport):
    """Writes a Close frame and ends the TCP connection at once with a reset, before the board can
    answer it."""
    await ws._writer.close(1000, b"")
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


async def media_stream(request):
    state = request.app[STATE]
    record = request[RECORD]
    ws = web.WebSocketResponse(autoping=True, autoclose=True, compress=False, max_msg_size=MAX_PICTURE_MESSAGE)
    if not ws.can_prepare(request).ok:
        return reject(state, record, [f"GET {MEDIA_PATH} without a WebSocket upgrade"])
    transport = request.transport
    await ws.prepare(request)
    state.set_status(record, 101)
    conn = state.media.open_connection(record.index)
    live = MediaLive(state, conn, ws, transport)
    state.media.live[conn.number] = live
    how = "lost"
    try:
        how = await live.run()
    except asyncio.CancelledError:
        how = "stopped"
        raise
    finally:
        live.finish(how)
    return ws


def add_routes(app):
    app.router.add_get(MEDIA_PATH, media_stream)


def _live(state, number=None):
    with state.lock:
        if number is None:
            open_ones = [n for n, live in state.media.live.items() if live.conn.open]
            if not open_ones:
                raise LookupError("no open media connection")
            number = max(open_ones)
    live = state.media.live.get(number)
    if live is None:
        raise LookupError(f"media connection {number} is closed")
    return live


async def _close_and_drop_board(state, number):
    from .board_ws import live_connection
    live = live_connection(state, number)
    await live.send("close", "", close_code=1000)
    sock = live.transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    await live.drop()


class MediaStandin:
    """The test's view of /ws/board-media and of the media commands on /ws/board."""

    def __init__(self, server):
        self._server = server
        self._state = server.state

    def script_grant(self, answer="ok", *, version=1, grant=GENERATE, delay=0.0, times=1, stall=False):
        """The answer to the next `times` valid media hellos (0: every one): "ok" (auth_ok with
        `version` and `grant`, after `delay` seconds; `stall`: then read nothing more) or "none"."""
        self._state.media.script_grant(MediaGrantRule(answer, version, grant, float(delay), times, stall))

    def connections(self):
        return self._state.media.connections()

    def wait_for_connection(self, predicate, timeout=10.0):
        def matching():
            found = next((c for c in self._state.media._connections if predicate(c)), None)
            return copy.deepcopy(found) if found is not None else None
        return self._state.media.wait_for(matching, timeout, "a matching media connection")

    def pictures(self, predicate=None):
        return self._state.media.pictures(predicate)

    def wait_for_pictures(self, predicate=None, count=1, timeout=10.0):
        def matching():
            found = [p for p in self._state.media._pictures if predicate is None or predicate(p)]
            return found if len(found) >= count else None
        return self._state.media.wait_for(matching, timeout, f"{count} matching pictures")

    def command(self, message, *, answer=True, timeout=10.0, connection=None):
        """Sends a media command on the board transport; returns the board's acknowledgement (a JSON
        object) when `answer`, else the frame sent."""
        frame = self._server.send_to_board(message, connection)
        if not answer:
            return frame

        def is_ack(f):
            return (f.index > frame.index and f.direction == "in" and f.connection == frame.connection
                    and f.type == "ack")
        return self._server.wait_for_frames(is_ack, timeout=timeout)[0].json()

    def acks(self, connection=None):
        return [f.json() for f in self._server.frames(connection=connection, direction="in", type="ack")]

    def close_and_drop(self, connection=None):
        """A Close frame on the media connection followed at once by a TCP reset."""
        self._server._call(_live(self._state, connection).close_and_drop())

    def close_and_drop_board(self, connection=None):
        """The same on the board transport connection."""
        self._server._call(_close_and_drop_board(self._state, connection))

