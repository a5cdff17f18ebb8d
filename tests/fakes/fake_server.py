#!/usr/bin/env python3
"""A scriptable HTTPS server for carwatch's integration tests.

    python3 fake_server.py --certs DIR

Listens on 127.0.0.1, ephemeral ports:
  good       HTTPS with server.pem (valid for 127.0.0.1 and localhost, signed by ca.pem)
  wronghost  HTTPS with wronghost.pem (signed by ca.pem, but for wrong.example only)
  untrusted  HTTPS with untrusted.pem (127.0.0.1, signed by a CA the tests do not trust)
  control    plain HTTP, JSON, for the test driving it
and prints one JSON line {"good": P, "wronghost": P, "untrusted": P, "control": P}.
Exits when its stdin closes (so a test that dies leaves nothing behind) or on SIGTERM.

Control API:
  POST /script  {"method": "GET", "path": "/x", "responses": [R, ...]}
                appends to the queue of (method, path); the path is matched without its query
  GET /requests every HTTPS request so far, oldest first
  POST /reset   empties every queue and the request log

A response R: {"status": 200, "headers": {...} or [[name, value], ...],
               "body": "text" or "body_b64": "...",
               "delay": seconds before answering, "cut": N (announce the whole body, send N
               bytes, close), "chunked": true (chunked encoding instead of Content-Length),
               "repeat": true (stays at the head of its queue and answers every later request)}
An HTTPS request with nothing scripted gets 404 {"error": "not scripted"}.

Every HTTPS request is recorded before it is answered, and each connection carries one
request: the client under test opens a fresh connection per request anyway.
"""

import argparse
import base64
import collections
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LISTENERS = (("good", "server"), ("wronghost", "wronghost"), ("untrusted", "untrusted"))

# No handler waits longer than this for a client that has gone quiet.
IDLE_TIMEOUT = 30


class ScriptError(ValueError):
    pass


class Response:
    """One scripted answer, validated when it is scripted rather than when it is sent."""

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ScriptError("a response must be an object")
        known = {"status", "headers", "body", "body_b64", "delay", "cut", "chunked", "repeat"}
        unknown = set(spec) - known
        if unknown:
            raise ScriptError("unknown response fields: " + ", ".join(sorted(unknown)))
        self.status = int(spec.get("status", 200))
        headers = spec.get("headers", {})
        self.headers = list(headers.items()) if isinstance(headers, dict) else \
            [(str(k), str(v)) for k, v in headers]
        if "body" in spec and "body_b64" in spec:
            raise ScriptError("give body or body_b64, not both")
        if "body_b64" in spec:
            self.body = base64.b64decode(spec["body_b64"], validate=True)
        else:
            self.body = str(spec.get("body", "")).encode("utf-8")
        self.delay = float(spec.get("delay", 0))
        self.cut = spec.get("cut")
        if self.cut is not None:
            self.cut = int(self.cut)
            if not 0 <= self.cut <= len(self.body):
                raise ScriptError("cut must lie within the body")
        self.chunked = bool(spec.get("chunked", False))
        if self.chunked and self.cut is not None:
            raise ScriptError("cut and chunked do not mix")
        self.repeat = bool(spec.get("repeat", False))

    @staticmethod
    def json(status, value):
        return Response({"status": status, "headers": {"Content-Type": "application/json"},
                         "body": json.dumps(value)})


class Script:
    """The shared state: queues of scripted answers and the log of requests received.

    Simulated services will answer from here too: a responder registered for a path takes
    over where no scripted answer is queued."""

    def __init__(self):
        self._lock = threading.Lock()
        self._queues = collections.defaultdict(collections.deque)
        self._requests = []

    def add(self, method, path, responses):
        parsed = [Response(r) for r in responses]
        with self._lock:
            self._queues[(method.upper(), path)].extend(parsed)

    def reset(self):
        with self._lock:
            self._queues.clear()
            self._requests.clear()

    def requests(self):
        with self._lock:
            return list(self._requests)

    def answer(self, record):
        """Logs the request and picks its answer."""
        path = urllib.parse.urlsplit(record["path"]).path
        with self._lock:
            self._requests.append(record)
            queue = self._queues.get((record["method"], path))
            if queue:
                return queue[0] if queue[0].repeat else queue.popleft()
        return Response.json(404, {"error": "not scripted"})


class FakeHandler(http.server.BaseHTTPRequestHandler):
    """Answers the HTTPS listeners from the script."""

    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.server.verbose:
            super().log_message(format, *args)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():  # trailers
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _handle(self):
        self.close_connection = True
        body = self._read_body()
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "listener": self.server.name,
        }
        response = self.server.script.answer(record)
        if response.delay > 0:
            time.sleep(response.delay)
        self._send(response)

    def _send(self, r):
        self.send_response(r.status)
        for name, value in r.headers:
            self.send_header(name, value)
        if r.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(r.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if r.chunked:
            for at in range(0, len(r.body), 4096):
                piece = r.body[at:at + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif r.cut is not None:
            self.wfile.write(r.body[:r.cut])
            self.wfile.flush()
            # No TLS close_notify: the peer sees the connection drop, as when a server dies.
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.wfile.write(r.body)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            # The client gave up first (a time limit, a refused certificate): nothing to answer.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT

    def log_message(self, format, *args):  # noqa: A002
        if self.server.verbose:
            super().log_message(format, *args)

    def _reply(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json_body(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        return json.loads(raw or b"{}")

    def do_GET(self):
        if self.path == "/requests":
            self._reply(200, self.server.script.requests())
        else:
            self._reply(404, {"error": "no such control call"})

    def do_POST(self):
        try:
            body = self._json_body()
            if self.path == "/script":
                self.server.script.add(body["method"], body["path"], body["responses"])
            elif self.path == "/reset":
                self.server.script.reset()
            else:
                self._reply(404, {"error": "no such control call"})
                return
        except (ValueError, KeyError, TypeError) as e:  # ScriptError is a ValueError
            self._reply(400, {"error": "%s: %s" % (type(e).__name__, e)})
            return
        self._reply(200, {"ok": True})


class Server(http.server.ThreadingHTTPServer):
    """One listener. Each connection gets a thread; a TLS handshake happens on that thread, so
    a stalled or refused handshake holds up nobody else."""

    daemon_threads = True
    request_queue_size = 128  # many clients connect at once; a full backlog costs a 1 s SYN retry

    def __init__(self, name, handler, script, verbose, tls=None):
        super().__init__(("127.0.0.1", 0), handler)
        self.name = name
        self.script = script
        self.verbose = verbose
        self.tls = tls

    def server_bind(self):
        # The base class looks up the host's full name, which can stall where DNS is broken.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request.settimeout(IDLE_TIMEOUT)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    print("%s: handshake failed: %s" % (self.name, e), file=sys.stderr)
                request.close()
                return
            try:
                super().finish_request(request, client_address)
            finally:
                # The base class shuts down the plain socket it was given, not this one.
                request.close()
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def tls_context(certs, stem):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(certs, stem + ".pem"), os.path.join(certs, stem + ".key"))
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certs", required=True, help="directory made by gen-certs.sh")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = parser.parse_args()

    script = Script()
    servers = {name: Server(name, FakeHandler, script, args.verbose, tls_context(args.certs, stem))
               for name, stem in LISTENERS}
    servers["control"] = Server("control", ControlHandler, script, args.verbose)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()

    print(json.dumps({name: s.server_address[1] for name, s in servers.items()}), flush=True)
    while not stop.wait(0.5):
        pass
    for server in servers.values():
        server.server_close()
    sys.stdout.flush()
    # Threads stalled in a scripted delay must not hold up the exit.
    os._exit(0)


if __name__ == "__main__":
    main()
