"""What every endpoint shares: the request record, scripted replies and refusals."""
import asyncio
import json

from aiohttp import web

STATE = "kv77.standin.state"
RECORD = "kv77.standin.record"

NOT_FOUND = "Nicht gefunden"


def _compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def json_reply(status, value):
    return web.json_response(value, status=status, dumps=_compact)


def reject(state, record, problems):
    """Records the request's validation failures and answers 400 with them."""
    for problem in problems:
        state.add_error(record, problem)
    return json_reply(400, {"error": "; ".join(problems)})


def rule_response(rule):
    response = web.Response(status=rule.status if rule.status is not None else 200,
                            body=rule.body if rule.body is not None else b"", headers=rule.headers)
    if rule.content_type is not None:
        response.headers["Content-Type"] = rule.content_type
    return response


async def trickled(request, response, seconds):
    """Sends `response` with its status and headers at once and its body one byte at a time,
    spread over `seconds`; stops quietly when the client leaves."""
    body = response.body if isinstance(response.body, (bytes, bytearray)) else b""
    stream = web.StreamResponse(status=response.status, headers=response.headers)
    stream.content_length = len(body)
    try:
        await stream.prepare(request)
        pause = seconds / max(len(body), 1)
        for i in range(len(body)):
            await asyncio.sleep(pause)
            await stream.write(body[i:i + 1])
        await stream.write_eof()
    except ConnectionError:
        pass
    return stream


async def scripted_or(request, answer, adopt=None):
    """The next scripted reply for this path, after its delay, or else `answer()` (called after
    the delay, so that it sees the state as it is then). `adopt` is given the body of a scripted
    2xx reply so that tokens in it can be honoured later."""
    state = request.app[STATE]
    rule = state.take_rule(request.path)
    if rule is not None and rule.delay > 0:
        await asyncio.sleep(rule.delay)
    if rule is None or not rule.replaces_answer:
        response = answer()
    else:
        response = rule_response(rule)
        if adopt is not None and 200 <= response.status < 300 and rule.body:
            adopt(rule.body)
    if rule is not None and rule.trickle > 0:
        return await trickled(request, response, rule.trickle)
    return response


@web.middleware
async def record_requests(request, handler):
    """Records every request with its body before any handler runs, and the status answered."""
    state = request.app[STATE]
    body = await request.read()
    record = state.record(request.method, request.path, request.query_string,
                          list(request.headers.items()), body)
    request[RECORD] = record
    try:
        response = await handler(request)
    except web.HTTPException as exc:
        state.set_status(record, exc.status)
        raise
    state.set_status(record, response.status)
    return response


async def unknown_endpoint(request):
    state = request.app[STATE]
    state.add_error(request[RECORD], f"no such endpoint: {request.method} {request.path}")
    return json_reply(404, {"error": NOT_FOUND})
