"""The stand-in cloud's HTTPS server: one aiohttp application over one shared state, run on its
own event loop in a background thread, on 127.0.0.1."""
import asyncio
import ssl
import threading

from aiohttp import web

from . import board_reports, board_ws, http_api, media_ws, updates
from .board_record import GENERATE, AckRule, GrantRule
from .certs import ensure_certificates
from .replies import STATE, record_requests, unknown_endpoint
from .state import OMIT, StandinState

HOST = "127.0.0.1"
# Large enough for calibration pictures; requests are read whole so that they can be recorded.
MAX_REQUEST_BODY = 64 * 1024 * 1024
# How long a stop waits for replies in progress (a scripted delay) before cutting them off.
SHUTDOWN_GRACE = 0.2
START_TIMEOUT = 10.0


def build_app(state):
    app = web.Application(middlewares=[record_requests], client_max_size=MAX_REQUEST_BODY)
    app[STATE] = state
    http_api.add_routes(app)
    board_ws.add_routes(app)
    media_ws.add_routes(app)
    updates.add_routes(app)
    board_reports.add_routes(app)
    # Every request no endpoint takes is recorded and refused; keep this route last.
    app.router.add_route("*", "/{tail:.*}", unknown_endpoint)
    return app


def server_ssl_context(certs):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(certs.cert_file, certs.key_file)
    return context


class StandinServer:
    """Start with start(); stop() closes the port and every connection, and a later start() opens
    the same port again with the same state (accounts, tokens, record). close() ends the thread.

    The state's operations (add_account, script, requests, revoke, ...) are reachable here
    directly and may be called from any thread."""

    def __init__(self, cert_dir, port=0, state=None):
        self.certs = ensure_certificates(cert_dir)
        self.port = port
        self.state = state if state is not None else StandinState()
        self._ssl = server_ssl_context(self.certs)
        self._loop = None
        self._thread = None
        self._runner = None

    # -- life --

    def start(self):
        if self._runner is not None:
            return self
        if self._thread is None:
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever, name="cloud-standin", daemon=True)
            self._thread.start()
        self._call(self._start())
        return self

    def stop(self):
        if self._runner is not None:
            self._call(self._stop())

    def close(self):
        self.stop()
        if self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._loop.close()
            self._thread = None
            self._loop = None

    @property
    def running(self):
        return self._runner is not None

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(START_TIMEOUT)

    async def _start(self):
        runner = web.AppRunner(build_app(self.state), access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, HOST, self.port, ssl_context=self._ssl,
                           shutdown_timeout=SHUTDOWN_GRACE, reuse_address=True)
        try:
            await site.start()
        except BaseException:
            await runner.cleanup()
            raise
        self.port = runner.addresses[0][1]
        self._runner = runner

    async def _stop(self):
        runner, self._runner = self._runner, None
        await runner.cleanup()
        # Handlers whose client went away (e.g. during a scripted delay) may still be sleeping;
        # they end here so that nothing of this run answers after a restart.
        leftovers = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in leftovers:
            task.cancel()
        await asyncio.gather(*leftovers, return_exceptions=True)

    # -- what clients need --

    @property
    def url(self):
        return f"https://{HOST}:{self.port}"

    @property
    def ca_file(self):
        return self.certs.ca_file

    def service_env(self):
        """The settings that point the board service at this stand-in."""
        return {"KV77_CLOUD_URL": self.url, "KV77_CLOUD_CA_FILE": self.ca_file}

    # -- the state, for tests --

    @property
    def accounts(self):
        return self.state.accounts()

    def add_account(self, username, password, account_id, **fields):
        return self.state.add_account(username, password, account_id, **fields)

    def update_account(self, username, **changes):
        self.state.update_account(username, **changes)

    def script(self, path, status=None, json=OMIT, raw=None, **options):
        return self.state.script(path, status, json, raw, **options)

    def clear_script(self, path=None):
        self.state.clear_script(path)

    def requests(self, path=None, method=None):
        return self.state.requests(path, method)

    def wait_for_requests(self, path=None, count=1, timeout=10.0, method=None):
        return self.state.wait_for_requests(path, count, timeout, method)

    def validation_errors(self):
        return self.state.validation_errors()

    def board_report_files(self):
        """The calibration upload's files received (POST /api/board-reports/file), in order."""
        return board_reports.received_files(self.state)

    def revoke(self, token=None, **options):
        return self.state.revoke(token, **options)

    def rotate_tokens(self, times=1):
        self.state.rotate_tokens(times)

    def live_tokens(self, username=None):
        return self.state.live_tokens(username)

    # -- update check and downloads, for tests --

    def set_update_offer(self, value=OMIT, raw=None):
        """The reply of the update check: a JSON value, or raw bytes/text (default
        {"update_available":false})."""
        self.state.updates.set_offer(value, raw)

    def set_update_package(self, version, kind="full", data=None, file=None, **options):
        """Serves `data` (bytes) or the file `file` as the full or compact package of `version`;
        options of updates.UpdatePackage: disposition, status, headers, length, cut, extra,
        break_after, chunk_size, chunk_delay. Returns the package."""
        package = updates.UpdatePackage(data=data, file=file, **options)
        self.state.updates.set_package(version, kind, package)
        return package

    def set_update_manifest(self, version, value=OMIT, raw=None, status=200):
        """The reply to "?manifest=1" for `version` (without one: 404)."""
        self.state.updates.set_manifest(version, value, raw, status)

    def publish_update(self, version, data=None, file=None, **options):
        """Serves the full package and offers it: sets the check reply to a valid offer with the
        package's real SHA-256 and size. Returns the offer."""
        package = self.set_update_package(version, "full", data, file, **options)
        digest, size = package.digest()
        offer = {"update_available": True, "version": version,
                 "download_url": updates.DOWNLOAD_PREFIX + version, "file_hash": digest, "file_size": size}
        self.set_update_offer(offer)
        return offer

    # -- the board transport (/ws/board), for tests --

    def board_connections(self):
        """Every board connection so far (copies), numbered from 1 across restarts."""
        return self.state.board.connections()

    def wait_for_board_connection(self, predicate, timeout=10.0):
        """Waits until a board connection satisfies predicate(connection), e.g. lambda c: not c.open;
        returns a copy of the first that does."""
        return self.state.board.wait_for_connection(predicate, timeout)

    def frames(self, connection=None, direction=None, type=None):
        """The frame record, optionally of one connection, direction ("in", "out") or message type."""
        return self.state.board.frames(connection, direction, type)

    def wait_for_frames(self, predicate=None, count=1, timeout=10.0):
        """Waits until `count` recorded frames satisfy predicate(frame); returns all that do."""
        return self.state.board.wait_for_frames(predicate, count, timeout)

    def script_grant(self, answer="ok", *, version=1, grant=GENERATE, reason=OMIT, delay=0.0, times=1,
                     connection=None):
        """Queues the answer to the hello of the next `times` connections (0: every one from then on),
        or of connection number `connection`: "ok" ({"type":"auth_ok"} with `version` and `grant`),
        "error" ({"type":"auth_error"} with `reason`) or "none"; OMIT leaves a key out."""
        return self.state.board.script_grant(GrantRule(answer, version, grant, reason, float(delay), times,
                                                       connection))

    def clear_grant_script(self):
        self.state.board.clear_grant_script()

    def set_game(self, session, turn):
        """The game that context requests are answered with from now on."""
        self.state.board.set_game(session, turn)

    def current_game(self):
        return self.state.board.current_game()

    def push_context(self, connection=None):
        """Sends the current game to the board unasked (newest open connection by default)."""
        return self._call(board_ws.push_context(self.state, connection))

    def ack_policy(self, status="applied", *, reason=OMIT, delay=0.0, queued_first=False, times=None):
        """How events are acknowledged: `status` (None: never) after `delay` seconds, with "reason"
        unless OMIT, optionally after a "queued" at once. times=None sets the standing policy;
        times=N queues it for the next N events, before the standing policy."""
        self.state.board.set_ack_policy(AckRule(status, reason, float(delay), queued_first, times))

    def events_seen(self):
        """One record per transport id, in the order of first delivery."""
        return self.state.board.events_seen()

    def request_state(self, kind="state", connection=None, timeout=10.0):
        """Sends "get_state" ("state") or "get_cam_state" ("cam_state") and waits for the board's
        answer; returns the request with its answer frame."""
        req = self._call(board_ws.request_state(self.state, kind, connection))
        self.state.board.wait_for_state_answer(req, timeout)
        return next(r for r in self.state.board.state_requests() if r.request_frame == req.request_frame)

    def state_requests(self):
        return self.state.board.state_requests()

    def send_to_board(self, message, connection=None):
        """Sends a message (JSON value, text as given, or bytes as a binary message); returns its frame."""
        return self._call(board_ws.send_to_board(self.state, message, connection))

    def close_connection(self, connection=None, code=1000, reason=""):
        """Sends a Close frame; the connection is cut when the board has not closed it 2 s later."""
        return self._call(board_ws.close_connection(self.state, connection, code, reason))

    def drop_connection(self, connection=None):
        """Ends the TCP connection at once, without a Close frame."""
        self._call(board_ws.drop_connection(self.state, connection))

    @property
    def media(self):
        """/ws/board-media and the media commands on /ws/board (cloudstandin/media_ws.py)."""
        return media_ws.MediaStandin(self)

    def silence(self, on=True):
        """While silent the stand-in answers nothing on any board connection (hellos, context
        requests, events, Pings, Close frames); send_to_board still sends."""
        with self.state.lock:
            self.state.board.silent = on
