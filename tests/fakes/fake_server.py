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
  GET /requests every HTTPS request so far, oldest first; ?since=N leaves out the first N.
                Each: method, path, headers, body, body_b64, listener, and "accepted", when
                its connection was accepted (before the TLS handshake; seconds since the epoch)
                and "resumed", whether its handshake resumed a session; once its connection
                has ended, "wire": [bytes received, bytes sent] (as /connections counts them)
  GET /connections  per HTTPS listener: "full" and "resumed" TLS handshakes (a TLS 1.3 session
                ticket taken back), and the bytes "received" from and "sent" to clients on the
                wire, below TLS (the TCP payload, as the kernel counted it when the connection
                ended; a client's closing alert that comes later is left out)
  POST /reset   empties every queue, the request log and the connection counts

A response R: {"status": 200, "headers": {...} or [[name, value], ...],
               "body": "text" or "body_b64": "...",
               "delay": seconds before answering, "cut": N (announce the whole body, send N
               bytes, close), "chunked": true (chunked encoding instead of Content-Length),
               "drop": true (close the connection without answering),
               "hold": seconds (answer nothing for that long, or until the client hangs up,
               then close),
               "repeat": true (stays at the head of its queue and answers every later request),
               "gzip": true (the body goes out gzip-compressed, with Content-Encoding: gzip,
               whatever the request accepts)}
An HTTPS request with nothing scripted gets 404 {"error": "not scripted"}.

Every HTTPS request is recorded before it is answered, and each connection carries one
request: the client under test opens a fresh connection per request anyway. The listeners issue
TLS 1.3 session tickets (two per full handshake, OpenSSL's default) and take them back.
"""

import argparse
import base64
import collections
import http.server
import json
import os
import gzip
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

LISTENERS = (("good", "server"), ("wronghost", "wronghost"), ("untrusted", "untrusted"))

# No handler waits longer than this for a client that has gone quiet.
IDLE_TIMEOUT = 30

# Linux's struct tcp_info: tcpi_bytes_received at 128, tcpi_bytes_sent (retransmissions
# included: none on the loopback) at 200 (Linux 4.19 and later).
TCP_BYTES_RECEIVED = 128
TCP_BYTES_SENT = 200
TCP_INFO_SIZE = TCP_BYTES_SENT + 8

# A compressing listener gzips bodies from this size on, as the usual web servers do.
GZIP_MIN_BYTES = 256


def wire_bytes(sock):
    """(received, sent): the TCP payload of the connection so far, or (0, 0) where the kernel
    does not say."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_SIZE)
    except OSError:
        return 0, 0
    if len(info) < TCP_INFO_SIZE:
        return 0, 0
    return (struct.unpack_from("=Q", info, TCP_BYTES_RECEIVED)[0],
            struct.unpack_from("=Q", info, TCP_BYTES_SENT)[0])


class ScriptError(ValueError):
    pass


class Response:
    """One scripted answer, validated when it is scripted rather than when it is sent."""

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ScriptError("a response must be an object")
        known = {"status", "headers", "body", "body_b64", "delay", "cut", "chunked", "drop",
                 "hold", "repeat", "gzip"}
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
        self.drop = bool(spec.get("drop", False))
        self.hold = float(spec.get("hold", 0))
        if self.hold < 0:
            raise ScriptError("hold must not be negative")
        if (self.drop or self.hold) and (self.cut is not None or self.chunked):
            raise ScriptError("a dropped or held request gets no answer to cut or chunk")
        self.repeat = bool(spec.get("repeat", False))
        self.gzip = bool(spec.get("gzip", False))
        if self.gzip and self.cut is not None:
            raise ScriptError("cut counts bytes of the body as scripted: no gzip with it")
        # Called once the request is over (answered, dropped, or held to its end); set by a
        # simulated service that wants to know when, never by a script.
        self.after = None

    @staticmethod
    def json(status, value):
        return Response({"status": status, "headers": {"Content-Type": "application/json"},
                         "body": json.dumps(value)})


class Script:
    """The shared state: queues of scripted answers and the log of requests received.

    A simulated service registers a responder for its listener: a function of the request's
    record that returns a Response. It answers whatever no scripted answer is queued for, so a
    test can still force one answer (a failure, a delay) ahead of the simulation."""

    def __init__(self):
        self._lock = threading.Lock()
        self._queues = collections.defaultdict(collections.deque)
        self._requests = []
        self._responders = {}
        self._connections = {}

    def add(self, method, path, responses):
        parsed = [Response(r) for r in responses]
        with self._lock:
            self._queues[(method.upper(), path)].extend(parsed)

    def respond_with(self, listener, responder):
        with self._lock:
            self._responders[listener] = responder

    def reset(self):
        with self._lock:
            self._queues.clear()
            self._requests.clear()
            self._connections.clear()

    def requests(self, since=0):
        # Copies: a responder may still add to a record (its status, say) while it is read.
        with self._lock:
            return [dict(r) for r in self._requests[since:]]

    def count_connection(self, listener, resumed, received, sent, record=None):
        """Counts one ended connection whose TLS handshake (None: none was made) resumed a
        session or not, with its bytes on the wire, and notes them on its request's record."""
        with self._lock:
            if record is not None:
                record["wire"] = [received, sent]
            c = self._connections.setdefault(
                listener, {"full": 0, "resumed": 0, "received": 0, "sent": 0})
            if resumed is not None:
                c["resumed" if resumed else "full"] += 1
            c["received"] += received
            c["sent"] += sent

    def connections(self):
        with self._lock:
            return {name: dict(c) for name, c in self._connections.items()}

    def annotate(self, record, **fields):
        """Adds fields to a recorded request (what a responder found wrong with it, say)."""
        with self._lock:
            record.update(fields)

    def answer(self, record, client_gone=lambda: False):
        """Logs the request and picks its answer. `client_gone` tells a responder that holds the
        request open whether the client has hung up meanwhile."""
        path = urllib.parse.urlsplit(record["path"]).path
        with self._lock:
            self._requests.append(record)
            queue = self._queues.get((record["method"], path))
            if queue:
                return queue[0] if queue[0].repeat else queue.popleft()
            responder = self._responders.get(record.get("listener"))
        if responder is None:
            return Response.json(404, {"error": "not scripted"})
        # Outside the lock: a responder may hold its request open (a long poll).
        return responder(record, client_gone)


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
            # When the connection was accepted, before its TLS handshake.
            "accepted": getattr(self.server.connection_times, "accepted", None),
            "resumed": getattr(self.server.connection_times, "resumed", None),
        }
        self.server.connection_times.record = record
        response = self.server.script.answer(record, self._client_gone)
        try:
            if response.delay > 0:
                time.sleep(response.delay)
            if response.hold > 0:
                end = time.monotonic() + response.hold
                while time.monotonic() < end and not self._client_gone():
                    time.sleep(0.1)
            if response.drop or response.hold > 0:
                self._drop()
            else:
                self._send(response)
        finally:
            if response.after is not None:
                response.after()

    def _drop(self):
        """Closes the connection without a word: no answer, no TLS close_notify."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _client_gone(self):
        # The client sends nothing more on a connection that waits for its one answer, so
        # anything readable is its close (a FIN, or TLS's close_notify).
        try:
            return bool(select.select([self.connection], [], [], 0)[0])
        except (OSError, ValueError):
            return True

    def _accepts_gzip(self):
        return any(coding.split(";")[0].strip().lower() == "gzip"
                   for coding in self.headers.get("Accept-Encoding", "").split(","))

    def _send(self, r):
        body = r.body
        headers = r.headers
        # A cut answer is sent as scripted: its byte count means the bytes on the wire.
        if r.gzip or (self.server.compress and r.cut is None and len(body) >= GZIP_MIN_BYTES
                      and self._accepts_gzip()
                      and not any(k.lower() == "content-encoding" for k, _ in headers)):
            body = gzip.compress(body, mtime=0)
            headers = headers + [("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")]
        self.send_response(r.status)
        for name, value in headers:
            self.send_header(name, value)
        if r.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if r.chunked:
            for at in range(0, len(body), 4096):
                piece = body[at:at + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif r.cut is not None:
            self.wfile.write(r.body[:r.cut])
            self.wfile.flush()
            # No TLS close_notify: the peer sees the connection drop, as when a server dies.
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.wfile.write(body)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            # The client gave up first (a time limit, a refused certificate): nothing to answer.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """The control API. A subclass adds calls by overriding get/post and deferring to these."""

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

    def get(self, path, query):
        """(status, value) for a GET; None when there is no such call."""
        if path == "/requests":
            return 200, self.server.script.requests(int(query.get("since", 0)))
        if path == "/connections":
            return 200, self.server.script.connections()
        return None

    def post(self, path, body):
        """(status, value) for a POST with its JSON body; None when there is no such call.
        ValueError, KeyError and TypeError become a 400 naming the problem."""
        if path == "/script":
            self.server.script.add(body["method"], body["path"], body["responses"])
        elif path == "/reset":
            self.server.script.reset()
        else:
            return None
        return 200, {"ok": True}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        try:
            answer = self.get(url.path, dict(urllib.parse.parse_qsl(url.query)))
        except (ValueError, KeyError, TypeError) as e:
            answer = 400, {"error": "%s: %s" % (type(e).__name__, e)}
        self._reply(*(answer or (404, {"error": "no such control call"})))

    def do_POST(self):
        try:
            answer = self.post(urllib.parse.urlsplit(self.path).path, self._json_body())
        except (ValueError, KeyError, TypeError) as e:  # ScriptError is a ValueError
            answer = 400, {"error": "%s: %s" % (type(e).__name__, e)}
        self._reply(*(answer or (404, {"error": "no such control call"})))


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
        # Whether answers go out gzip-compressed to a client that accepts it (the simulator's
        # services do, as the real ones do); a test server sends bodies as scripted.
        self.compress = False
        # A function of no arguments giving the seconds for which to leave a new connection's
        # TLS handshake unanswered (0: answer it), and a function to call with the connection's
        # start and end (time.time()) when one was; a simulated service may set both.
        self.handshake_stall = None
        self.handshake_stalled = None
        self.connection_times = threading.local()  # one connection per thread

    def server_bind(self):
        # The base class looks up the host's full name, which can stall where DNS is broken.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        self.connection_times.accepted = time.time()
        self.connection_times.resumed = None
        self.connection_times.record = None
        if self.tls is not None:
            request.settimeout(IDLE_TIMEOUT)
            stall = self.handshake_stall() if self.handshake_stall is not None else 0
            if stall > 0:
                self._stall_handshake(request, stall)
                return
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    print("%s: handshake failed: %s" % (self.name, e), file=sys.stderr)
                self.script.count_connection(self.name, None, *wire_bytes(request))
                request.close()
                return
            self.connection_times.resumed = request.session_reused
            try:
                super().finish_request(request, client_address)
            finally:
                self._close_notify(request)
                self.script.count_connection(self.name, request.session_reused,
                                             *wire_bytes(request), self.connection_times.record)
                # The base class shuts down the plain socket it was given, not this one.
                request.close()
            return
        super().finish_request(request, client_address)

    @staticmethod
    def _close_notify(tls):
        """Sends TLS's closing alert, as web servers do before they close, and waits for nothing.
        Without it the client reads an unexpected end of the connection, and OpenSSL then marks
        the connection's session, the one the client keeps for the next, as not resumable. A
        dropped or cut answer has shut the socket already: nothing goes out then."""
        try:
            tls.settimeout(0)
            tls.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass

    def _stall_handshake(self, request, seconds):
        """Reads the client's hello and says nothing, for `seconds` or until the client hangs
        up; then closes."""
        start = time.time()
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if select.select([request], [], [], 0.25)[0] and not request.recv(65536):
                    break
        except OSError:
            pass
        request.close()
        if self.handshake_stalled is not None:
            self.handshake_stalled(start, time.time())

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def tls_context(certs, stem):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(certs, stem + ".pem"), os.path.join(certs, stem + ".key"))
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def ports(servers):
    return {name: s.server_address[1] for name, s in servers.items()}


class Stop(threading.Event):
    """The run's end: set by a thread, or by a signal through `on_signal`.

    A signal handler runs in the main thread between two of its steps, which may be inside
    wait() with the event's own lock held: set() there would wait for that lock for ever (the
    demo once hung so after Ctrl-C). The handler only raises a flag, and every wait, which here
    always has a time limit, turns the flag into the event once its time is up."""

    def __init__(self):
        super().__init__()
        self._signalled = False

    def on_signal(self, *_):
        self._signalled = True

    def wait(self, timeout=None):
        if super().wait(timeout):
            return True
        if self._signalled:
            self.set()
            return True
        return False


def serve(servers, watch_stdin=True):
    """Runs the listeners and returns an event that is set on SIGTERM, or at the end of stdin
    when `watch_stdin` (so a test that dies leaves nothing behind). The caller ends the process
    with os._exit: threads stalled in a scripted delay or a held request must not hold up the
    exit."""
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = Stop()
    signal.signal(signal.SIGTERM, stop.on_signal)

    if watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            stop.set()

        threading.Thread(target=watch, daemon=True).start()

    return stop


def close(servers):
    for server in servers.values():
        server.server_close()
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certs", required=True, help="directory made by gen-certs.sh")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = parser.parse_args()

    script = Script()
    servers = {name: Server(name, FakeHandler, script, args.verbose, tls_context(args.certs, stem))
               for name, stem in LISTENERS}
    servers["control"] = Server("control", ControlHandler, script, args.verbose)
    stop = serve(servers)
    print(json.dumps(ports(servers)), flush=True)
    while not stop.wait(0.5):
        pass
    close(servers)
    os._exit(0)


if __name__ == "__main__":
    main()
