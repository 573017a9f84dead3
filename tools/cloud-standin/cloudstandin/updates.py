"""The update check and downloads: GET /api/updates/check and HEAD and GET on
/api/updates/download/{version}, plain (the full package), with "?compact=1" (the compact package)
or "?manifest=1" (the manifest). Packages are served block by block with the length, digest,
headers, status, pace and breaks a test gives them."""
import asyncio
import hashlib
import os
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web

from . import validation
from .replies import RECORD, STATE, json_reply, reject, rule_response
from .state import OMIT, encode_body

CHECK_PATH = "/api/updates/check"
DOWNLOAD_PREFIX = "/api/updates/download/"
CHECK_QUERY = "version=" + validation.APP_VERSION
NOT_FOUND = "Nicht gefunden"


class _Default:
    def __repr__(self):
        return "DEFAULT"


# A package option given this value takes its natural value (the setup file name, the real length).
DEFAULT = _Default()


def setup_name(version):
    return f"Korvane77-Native-{version}-Setup.exe"


def compact_name(version):
    return f"Korvane77-Compact-{version}.exe"


@dataclass
class UpdatePackage:
    """One downloadable package. The body is `data` (bytes) or the file `file`, cut to its first
    `cut` bytes and followed by `extra`."""
    data: Optional[bytes] = None
    file: Optional[str] = None
    disposition: Any = DEFAULT          # Content-Disposition; DEFAULT: attachment with the setup name; None: absent
    status: int = 200
    headers: dict = field(default_factory=dict)
    length: Any = DEFAULT               # Content-Length: DEFAULT the body's length; None: chunked; an int: announced as given
    cut: Optional[int] = None           # serve only the first `cut` bytes
    extra: bytes = b""                  # bytes served after the body
    break_after: Optional[int] = None   # cut the connection (no TLS close) after this many body bytes
    chunk_size: int = 65536
    chunk_delay: float = 0.0            # seconds between two blocks (a slow body)

    def size(self):
        base = len(self.data) if self.data is not None else os.path.getsize(self.file)
        if self.cut is not None:
            base = min(base, self.cut)
        return base + len(self.extra)

    def digest(self):
        """SHA-256 and size of the package as it is meant to be (before cut and extra)."""
        sha = hashlib.sha256()
        if self.data is not None:
            sha.update(self.data)
            return sha.hexdigest(), len(self.data)
        size = 0
        with open(self.file, "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                sha.update(block)
                size += len(block)
        return sha.hexdigest(), size

    def blocks(self):
        remaining = self.size() - len(self.extra)
        if self.data is not None:
            for start in range(0, remaining, self.chunk_size):
                yield self.data[start:min(start + self.chunk_size, remaining)]
        else:
            with open(self.file, "rb") as f:
                while remaining > 0:
                    block = f.read(min(self.chunk_size, remaining))
                    if not block:
                        break
                    remaining -= len(block)
                    yield block
        if self.extra:
            yield self.extra


class UpdateStore:
    """The offer, packages and manifests; guarded by the state's lock."""

    def __init__(self, lock):
        self.lock = lock
        self.offer_body = encode_body({"update_available": False})
        self.packages = {}      # (version, "full" | "compact") -> UpdatePackage
        self.manifests = {}     # version -> (status, body bytes)

    def set_offer(self, value=OMIT, raw=None):
        with self.lock:
            self.offer_body = encode_body(value, raw)

    def set_package(self, version, kind, package):
        if kind not in ("full", "compact"):
            raise ValueError("kind must be 'full' or 'compact'")
        with self.lock:
            self.packages[(version, kind)] = package

    def set_manifest(self, version, value=OMIT, raw=None, status=200):
        with self.lock:
            self.manifests[version] = (status, encode_body(value, raw))

    def package(self, version, kind):
        with self.lock:
            return self.packages.get((version, kind))

    def manifest(self, version):
        with self.lock:
            return self.manifests.get(version)


def add_routes(app):
    app.router.add_get(CHECK_PATH, check)
    # add_get also answers HEAD.
    app.router.add_get(DOWNLOAD_PREFIX + "{version}", download)


def _token_problems(state, headers):
    token, problems = validation.bearer_token(headers)
    session = state.session(token) if token is not None else None
    if token is not None and session is None:
        problems.append("bearer token was never issued")
    elif session is not None and session.replaced_by is not None:
        problems.append("bearer token was replaced by a newer one at a heartbeat")
    return session, problems


def _revoked(session):
    if session.revoked is not None:
        return json_reply(session.revoked.status, {"error": session.revoked.error})
    return None


async def _scripted(state, request):
    """A scripted reply for this path (after its delay), or None for the endpoint's own answer."""
    rule = state.take_rule(request.path)
    if rule is not None and rule.delay > 0:
        await asyncio.sleep(rule.delay)
    if rule is None or not rule.replaces_answer:
        return None
    return rule_response(rule)


async def check(request):
    state = request.app[STATE]
    rec = request[RECORD]
    session, problems = _token_problems(state, request.headers)
    if rec.query != CHECK_QUERY:
        problems.append(f"query must be {CHECK_QUERY!r}, got {rec.query!r}")
    if rec.body:
        problems.append("the update check carries a body")
    if problems:
        return reject(state, rec, problems)
    scripted = await _scripted(state, request)
    if scripted is not None:
        return scripted
    refused = _revoked(session)
    if refused is not None:
        return refused
    with state.lock:
        body = state.updates.offer_body
    return web.Response(status=200, body=body or b"", content_type="application/json", charset="utf-8")


async def download(request):
    state = request.app[STATE]
    rec = request[RECORD]
    session, problems = _token_problems(state, request.headers)
    query = rec.query
    if query not in ("", "compact=1", "manifest=1"):
        problems.append(f"query must be empty, 'compact=1' or 'manifest=1', got {query!r}")
    if query == "manifest=1" and request.method != "GET":
        problems.append("the manifest is asked with GET")
    if problems:
        return reject(state, rec, problems)
    scripted = await _scripted(state, request)
    if scripted is not None:
        return scripted
    refused = _revoked(session)
    if refused is not None:
        return refused
    version = request.match_info["version"]
    if query == "manifest=1":
        manifest = state.updates.manifest(version)
        if manifest is None:
            return json_reply(404, {"error": NOT_FOUND})
        status, body = manifest
        return web.Response(status=status, body=body or b"", content_type="application/json", charset="utf-8")
    package = state.updates.package(version, "compact" if query == "compact=1" else "full")
    if package is None:
        return json_reply(404, {"error": NOT_FOUND})
    return await _serve(request, version, package)


async def _serve(request, version, package):
    headers = dict(package.headers)
    headers.setdefault("Content-Type", "application/octet-stream")
    disposition = package.disposition
    if disposition is DEFAULT:
        disposition = f'attachment; filename="{setup_name(version)}"'
    if disposition is not None:
        headers["Content-Disposition"] = disposition
    length = package.size() if package.length is DEFAULT else package.length
    if request.method == "HEAD":
        if length is not None:
            headers["Content-Length"] = str(length)
        return web.Response(status=package.status, headers=headers)
    response = web.StreamResponse(status=package.status, headers=headers)
    if length is None:
        response.enable_chunked_encoding()
    else:
        response.content_length = length
    await response.prepare(request)
    sent = 0
    for block in package.blocks():
        if package.break_after is not None and sent + len(block) >= package.break_after:
            await response.write(block[:package.break_after - sent])
            await asyncio.sleep(0.05)
            # Ends the TCP connection without a TLS close: the client sees a broken transfer.
            request.transport.abort()
            return response
        await response.write(block)
        sent += len(block)
        if package.chunk_delay > 0:
            await asyncio.sleep(package.chunk_delay)
    await response.write_eof()
    return response
