"""The stand-in cloud's HTTPS server: one aiohttp application over one shared state, run on its
own event loop in a background thread, on 127.0.0.1."""
import asyncio
import ssl
import threading

from aiohttp import web

from . import http_api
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

    def revoke(self, token=None, **options):
        return self.state.revoke(token, **options)

    def rotate_tokens(self, times=1):
        self.state.rotate_tokens(times)

    def live_tokens(self, username=None):
        return self.state.live_tokens(username)
