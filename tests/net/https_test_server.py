#!/usr/bin/python3
"""HTTPS servers and HTTP CONNECT proxies on 127.0.0.1 for the HTTPS client's tests.

Usage: https_test_server.py --https NAME,CERT,KEY [--https ...] [--proxies N] [--log FILE]

Prints one JSON line {"https": {NAME: port, ...}, "proxies": [port, ...]} once every socket
listens, then serves until killed or until its parent process ends. Each proxy appends "<index> <CONNECT target>" to the log
file before it opens the tunnel.

Paths served by every HTTPS server:
  /echo   200 with a JSON object of the request: "method", "path", "headers" (names in lower
          case), "body" (the request body as text)
  /reply  a reply made from the query: status (default 200), body (text), fill=N (the body
          becomes a JSON string of exactly N bytes), gzip=1 (gzip-encoded), chunked=1 (no
          Content-Length), delay=S (seconds before the reply), location=URL,
          header=Name:Value (repeatable), trickle=S (the headers at once, then the body one
          byte at a time, spread over S seconds)
  /early  a reply with status, body or fill, and trickle as for /reply, and "Connection: close"
          with close=1, sent right after the request's head and before any of its body is read;
          the body is read afterwards (a trickled reply byte goes out between two reads) and its
          length kept under tag=T
  /received?tag=T  200 with the number of request body bytes /early read under that tag, once
          that read has ended (404 when it does not end within 60 s)
"""

import argparse
import gzip
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class QuietThreadingMixIn:
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are expected here


class TlsServer(QuietThreadingMixIn, http.server.ThreadingHTTPServer):
    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread.
        tls = self.context.wrap_socket(request, server_side=True)
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()


def reply_body(one):
    if one("fill", ""):
        return b'"' + b"a" * (int(one("fill", "2")) - 2) + b'"'
    return one("body", "").encode()


received_lock = threading.Condition()
received = {}  # tag -> request body bytes read by /early


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/early":
            self._early(urllib.parse.parse_qs(url.query, keep_blank_values=True))
            return
        body = self._request_body()
        if url.path == "/received":
            tag = urllib.parse.parse_qs(url.query).get("tag", [""])[0]
            with received_lock:
                received_lock.wait_for(lambda: tag in received, timeout=60)
                count = received.get(tag)
            if count is None:
                self._send(404, b"", [], chunked=False)
            else:
                self._send(200, str(count).encode(), [], chunked=False)
        elif url.path == "/echo":
            reply = json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }).encode()
            self._send(200, reply, [("Content-Type", "application/json")], chunked=False)
        elif url.path == "/reply":
            q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            one = lambda key, default: q.get(key, [default])[0]
            time.sleep(float(one("delay", "0")))
            data = reply_body(one)
            headers = []
            if one("gzip", "") == "1":
                data = gzip.compress(data)
                headers.append(("Content-Encoding", "gzip"))
            if one("location", ""):
                headers.append(("Location", one("location", "")))
            for h in q.get("header", []):
                name, _, value = h.partition(":")
                headers.append((name, value))
            self._send(int(one("status", "200")), data, headers, chunked=one("chunked", "") == "1",
                       trickle=float(one("trickle", "0")))
        else:
            self._send(404, b'{"error":"not found"}', [], chunked=False)

    def _early(self, q):
        # One thread reads the request body and writes the reply: a trickled reply byte goes
        # out between two reads of the body, then the rest of the reply after the body.
        one = lambda key, default: q.get(key, [default])[0]
        length = int(self.headers.get("Content-Length") or 0)
        data = reply_body(one)
        trickle = float(one("trickle", "0"))
        pause = trickle / len(data) if trickle > 0 and data else 0.0
        count = 0
        try:
            self.send_response(int(one("status", "200")))
            self.send_header("Content-Length", str(len(data)))
            if one("close", "") == "1":
                self.send_header("Connection", "close")
            self.end_headers()
            if not pause:
                self.wfile.write(data)
                data = b""
            self.wfile.flush()
            due = time.monotonic() + pause
            while count < length:
                chunk = self.rfile.read1(min(65536, length - count))
                if not chunk:
                    break
                count += len(chunk)
                if data and time.monotonic() >= due:
                    try:
                        self.wfile.write(data[:1])
                        self.wfile.flush()
                        data = data[1:]
                        due += pause
                    except OSError:
                        data = b""  # the client is gone: only the body's count still matters
        except OSError:
            pass  # the client broke off
        finally:
            with received_lock:
                received[one("tag", "")] = count
                received_lock.notify_all()
        self._trickle(data, pause)
        self.close_connection = True

    def _trickle(self, data, pause):
        # Writes the bytes one at a time, `pause` seconds apart, until the client is gone.
        try:
            for i in range(len(data)):
                time.sleep(pause)
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        except OSError:
            pass  # the client gave up

    def _send(self, status, data, headers, chunked, trickle=0.0):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if chunked:
            for i in range(0, len(data), 65536):
                part = data[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif trickle > 0 and data:
            self.wfile.flush()
            self._trickle(data, trickle / len(data))
        else:
            self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_HEAD = _handle


class ProxyServer(QuietThreadingMixIn, socketserver.ThreadingTCPServer):
    def __init__(self, index, log_path):
        self.index = index
        self.log_path = log_path
        super().__init__(("127.0.0.1", 0), ProxyHandler)


log_lock = threading.Lock()


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = parts[1]
        with log_lock, open(self.server.log_path, "a") as log:
            log.write(f"{self.server.index} {target}\n")
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        back.start()
        pump(client, upstream)
        back.join()
        upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--https", action="append", default=[])
    parser.add_argument("--proxies", type=int, default=0)
    parser.add_argument("--log", default="/dev/null")
    args = parser.parse_args()

    servers = []
    ports = {}
    for entry in args.https:
        name, cert, key = entry.split(",")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = TlsServer(context)
        ports[name] = server.server_address[1]
        servers.append(server)
    proxy_ports = []
    for i in range(args.proxies):
        server = ProxyServer(i, args.log)
        proxy_ports.append(server.server_address[1])
        servers.append(server)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    parent = os.getppid()
    print(json.dumps({"https": ports, "proxies": proxy_ports}), flush=True)
    # Ends with the test process, also when that one dies without stopping it.
    while os.getppid() == parent:
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
