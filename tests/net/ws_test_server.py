#!/usr/bin/python3
"""WebSocket servers over TLS on 127.0.0.1 for the WebSocket client's tests (aiohttp).

Usage: ws_test_server.py --wss NAME,CERT,KEY [--wss ...] --log FILE

Prints one JSON line {"wss": {NAME: port, ...}, "silent": port} once every socket listens, then
serves until killed or until its parent process ends. "silent" accepts TCP connections and never
answers anything.

Every server serves /ws (any other path: 404). Query parameters, handled in this order after the
upgrade:
  id=X       tags this connection's lines in the log file
  stall=1    never answers the upgrade request
  headers=1  sends a text message: a JSON array of [name, value] of the upgrade request's headers
  size=N     sends a binary message of N bytes "x"
  ping=P     sends a Ping with payload P; once its Pong arrives, sends a Pong "x" and a text "done"
  close=1    sends a Close frame (code 1000)
  closewait=1  sends a Close frame (code 1000), logs "<id> close sent", then waits for the client
             without reading
  closedrop=1  sends a Close frame (code 1000) and resets the TCP connection at once, then logs
             "<id> close sent"
  drop=1     sends a text "bye", then aborts the connection
  hold=1     reads nothing more after the upgrade, so the client's writes back up
Otherwise text and binary messages are echoed. Log lines, "<id> <event>": "pong <payload>",
"ping <payload>", "close <code>" for frames from the client ("close 0": no code).
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import struct
import sys

from aiohttp import WSMsgType, web


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, line):
        with open(self.path, "a") as f:
            f.write(line + "\n")


def make_app(log):
    async def ws_handler(request):
        q = request.query
        conn = q.get("id", "-")
        if q.get("stall"):
            await asyncio.sleep(3600)
        ws = web.WebSocketResponse(autoping=False, max_msg_size=8 << 20)
        await ws.prepare(request)
        if q.get("headers"):
            await ws.send_str(json.dumps([[k, v] for k, v in request.headers.items()]))
        if q.get("size"):
            await ws.send_bytes(b"x" * int(q["size"]))
        if "ping" in q:
            await ws.ping(q["ping"].encode())
        if q.get("close"):
            await ws.close()
            return ws
        if q.get("closewait"):
            await ws._writer.close(1000, b"")
            log.write(f"{conn} close sent")
            await asyncio.sleep(3600)
        if q.get("closedrop"):
            await ws._writer.close(1000, b"")
            sock = request.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.transport.abort()
            log.write(f"{conn} close sent")
            return ws
        if q.get("hold"):
            await asyncio.sleep(3600)
        if q.get("drop"):
            await ws.send_str("bye")
            request.transport.abort()
            return ws
        async for msg in ws_messages(ws):
            if msg.type == WSMsgType.TEXT:
                await ws.send_str(msg.data)
            elif msg.type == WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
            elif msg.type == WSMsgType.PING:
                log.write(f"{conn} ping {msg.data.decode('latin-1')}")
                await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                log.write(f"{conn} pong {msg.data.decode('latin-1')}")
                if "ping" in q:
                    await ws.pong(b"x")
                    await ws.send_str("done")
            elif msg.type == WSMsgType.CLOSE:
                log.write(f"{conn} close {msg.data}")
                break
        return ws

    async def ws_messages(ws):
        while True:
            msg = await ws.receive()
            if msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR):
                return
            yield msg

    app = web.Application()
    app.router.add_get("/ws", ws_handler)
    return app


def listening_socket(backlog):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    return s


async def serve(args):
    log = Log(args.log)
    ports = {}
    runners = []
    for entry in args.wss:
        name, cert, key = entry.split(",")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        runner = web.AppRunner(make_app(log), handle_signals=False, access_log=None)
        await runner.setup()
        sock = listening_socket(128)
        await web.SockSite(runner, sock, ssl_context=context).start()
        ports[name] = sock.getsockname()[1]
        runners.append(runner)
    silent = listening_socket(16)  # the kernel completes the TCP handshakes; nobody reads
    parent = os.getppid()
    print(json.dumps({"wss": ports, "silent": silent.getsockname()[1]}), flush=True)
    # Ends with the test process, also when that one dies without stopping it.
    while os.getppid() == parent:
        await asyncio.sleep(0.2)
    for runner in runners:
        await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wss", action="append", default=[])
    parser.add_argument("--log", default="/dev/null")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
