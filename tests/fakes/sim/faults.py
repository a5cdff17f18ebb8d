"""Injected faults, as networks and busy services bring them now and then: which requests meet
one, the answer a faulted request gets, and the record of every fault injected.

Kinds: connections dropped without an answer ("reset"), answers held past carwatch's time limits
("stall"; "handshake_stall" leaves a TLS handshake unanswered), 5xx and 429 answers, cut bodies
("truncated"), garbage bodies, bytes invalid in the UTF-8 the answer claims ("bad_utf8"),
transient 401s on the owner API, and "expired_token" (every owner-API request refused until the
next token is issued). On request, a slow service's two ways of answering out of order: the next
vehicle-data request held before the car is read ("unread"), or read at once and its answer held
("late"), each until released. Never on getMe, and never a 4xx other than 429 on the Bot API:
carwatch ends itself on those.
"""

import base64
import json
import random
import secrets
import threading
import time

from fake_server import Response

from .answers import bot_error, json_answer

# Injected faults. Among the faults of a route, each kind comes with this weight: held requests
# are rare, since each holds a connection for half a minute of real time.
FAULT_WEIGHTS = {"reset": 3, "5xx": 3, "429": 2, "truncated": 2, "garbage": 2, "bad_utf8": 2,
                 "401": 2, "stall": 0.3}
_ANY_SERVICE = ("reset", "5xx", "429", "truncated", "garbage", "bad_utf8", "stall")
ROUTE_FAULTS = {
    "products": _ANY_SERVICE + ("401",),
    "vehicle_data": _ANY_SERVICE + ("401",),
    "wake_up": _ANY_SERVICE + ("401",),
    "vehicles": _ANY_SERVICE + ("401",),    # the Fleet API's vehicle list
    "region": _ANY_SERVICE + ("401",),      # and its region call
    "token": _ANY_SERVICE,
    "getUpdates": _ANY_SERVICE,   # its 4xx would end carwatch: only 429
    "sendMessage": _ANY_SERVICE,
    "sendPhoto": _ANY_SERVICE,
    "sendDocument": _ANY_SERVICE,
    "getMe": (),                  # any failed identity check ends carwatch
}
# A TLS handshake left unanswered, per connection to the owner API or the token endpoint, at
# this share of the rate. (Not on the Bot API: nobody could tell which request it was.)
HANDSHAKE_SHARE = 0.02
# A held vehicle-data request not released goes on after this many seconds, well inside
# carwatch's time limit.
HELD_MOST = 20.0
# The holds: the setting that asks for one, the one that releases it, the fault's kind.
HOLDS = {"unread": ("hold_request", "release_request"), "late": ("hold_answer", "release_answer")}
FAULT_KINDS = tuple(FAULT_WEIGHTS) + ("handshake_stall",)


class Faults:
    """Which requests meet a fault, and the record of those that did."""

    def __init__(self, rate=0.0, seed=None, stall_seconds=40.0, kinds=None):
        self.lock = threading.Lock()
        self.rng = random.Random(seed)
        self.rate = 0.0
        self.kinds = set(FAULT_KINDS)
        self.routes = set(ROUTE_FAULTS)
        self.stall_seconds = 40.0
        self.token_expired = False
        self.holding = {kind: False for kind in HOLDS}  # the next vehicle-data request is held
        self._released = {kind: threading.Event() for kind in HOLDS}
        self.injected = []
        self.configure({"rate": rate, "stall_seconds": stall_seconds,
                        **({"kinds": kinds} if kinds is not None else {})})

    def configure(self, change):
        unknown = set(change) - {"rate", "kinds", "routes", "stall_seconds", "seed",
                                 "expire_token", *(k for pair in HOLDS.values() for k in pair)}
        if unknown:
            raise ValueError("unknown fault settings: " + ", ".join(sorted(unknown)))
        rate = float(change.get("rate", self.rate))
        if not 0 <= rate <= 1:
            raise ValueError("rate must lie between 0 and 1")
        kinds = change.get("kinds")
        if kinds is not None:
            if not isinstance(kinds, list) or set(kinds) - set(FAULT_KINDS):
                raise ValueError("kinds is a list of: " + ", ".join(FAULT_KINDS))
        routes = change.get("routes")
        if routes is not None and (not isinstance(routes, list) or
                                   set(routes) - set(ROUTE_FAULTS)):
            raise ValueError("routes is a list of: " + ", ".join(ROUTE_FAULTS))
        stall = float(change.get("stall_seconds", self.stall_seconds))
        if not 0 < stall <= 300:
            raise ValueError("stall_seconds must lie in (0, 300]")
        with self.lock:
            self.rate = rate
            if kinds is not None:
                self.kinds = set(kinds)
            if routes is not None:
                self.routes = set(routes)
            self.stall_seconds = stall
            if "seed" in change:
                self.rng.seed(change["seed"])
            if change.get("expire_token"):
                self.token_expired = True
            for kind, (hold, release) in HOLDS.items():
                if change.get(hold):
                    self.holding[kind] = True
                    self._released[kind].clear()
                if change.get(release):
                    self._released[kind].set()
            return self._settings()

    def _settings(self):
        return {"rate": self.rate, "kinds": sorted(self.kinds), "routes": sorted(self.routes),
                "stall_seconds": self.stall_seconds,
                "token_expired": self.token_expired,
                **{hold: self.holding[kind] for kind, (hold, _) in HOLDS.items()}}

    def draw(self, route):
        """The kind of fault this request meets, or None."""
        with self.lock:
            held = next((k for k in HOLDS if self.holding[k]), None)
            if route == "vehicle_data" and held:
                self.holding[held] = False
                return held
            if self.rate <= 0 or self.rng.random() >= self.rate:
                return None
            if route not in self.routes:
                return None
            allowed = [k for k in ROUTE_FAULTS.get(route, ()) if k in self.kinds]
            if not allowed:
                return None
            return self.rng.choices(allowed, [FAULT_WEIGHTS[k] for k in allowed])[0]

    def handshake_stall(self):
        """Seconds for which to leave a new connection's handshake unanswered (0: none)."""
        with self.lock:
            if "handshake_stall" in self.kinds and self.rate > 0 and \
                    self.rng.random() < self.rate * HANDSHAKE_SHARE:
                return self.stall_seconds
            return 0

    def child_rng(self):
        with self.lock:
            return random.Random(self.rng.getrandbits(64))

    def expired(self):
        with self.lock:
            return self.token_expired

    def token_issued(self):
        with self.lock:
            self.token_expired = False

    def record(self, **fields):
        with self.lock:
            entry = dict(n=len(self.injected), time=time.time(), end=None, **fields)
            self.injected.append(entry)
            return entry

    def finish(self, entry, when=None):
        with self.lock:
            entry["end"] = time.time() if when is None else when

    def report(self, since=0):
        with self.lock:
            return dict(self._settings(), injected=[dict(e) for e in self.injected[since:]])

    def answer(self, kind, route, record, responder, client_gone):
        """The answer for a request that meets a fault, and whether a text it carried was
        delivered all the same."""
        rng = self.child_rng()
        bot = route in ("getMe", "getUpdates", "sendMessage", "sendPhoto", "sendDocument")
        if kind == "reset":
            return Response({"drop": True}), False
        if kind == "unread":
            self._released[kind].wait(HELD_MOST)
            return responder(record, client_gone), False
        if kind == "late":
            answer = responder(record, client_gone)
            self._released[kind].wait(HELD_MOST)
            return answer, False
        if kind == "stall":
            return Response({"hold": self.stall_seconds}), False
        if kind == "expired_token":
            return json_answer(401, {"error": "invalid bearer token"}), False
        if kind == "401":
            # The access token refused once (a service that briefly lost track of it).
            return json_answer(401, {"error": "invalid bearer token"}), False
        if kind == "5xx":
            code, reason = rng.choice(((500, "Internal Server Error"), (502, "Bad Gateway"),
                                       (503, "Service Unavailable"), (504, "Gateway Timeout")))
            if rng.random() < 0.3:
                # From a proxy in front of the service: a page, not the service's JSON.
                return Response({"status": code, "headers": {"Content-Type": "text/html"},
                                 "body": "<html><head><title>%d %s</title></head><body><center>"
                                         "<h1>%d %s</h1></center></body></html>\r\n"
                                         % (code, reason, code, reason)}), False
            if bot:
                return bot_error(code, reason), False
            if route == "token":
                return json_answer(code, {"error": "server_error",
                                          "error_description": reason}), False
            return json_answer(code, {"response": None, "error": reason.lower(),
                                      "error_description": ""}), False
        if kind == "429":
            wait = rng.randint(1, 8)
            if bot:
                return json_answer(429, {"ok": False, "error_code": 429,
                                         "description": "Too Many Requests: retry after %d" % wait,
                                         "parameters": {"retry_after": wait}},
                                   content_type="application/json"), False
            return Response({"status": 429,
                             "headers": [["Content-Type", "application/json; charset=utf-8"],
                                         ["Retry-After", str(wait)]],
                             "body": json.dumps({"response": None,
                                                 "error": "rate limit exceeded",
                                                 "error_description": ""})}), False
        if kind == "garbage":
            body = rng.choice((b"<html><body>Service temporarily unavailable</body></html>",
                               b'{"ok": true, "result": [{"update_id": 1',
                               b"null", b"",
                               bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 300)))))
            return Response({"status": 200, "headers": {"Content-Type": "application/json"},
                             "body_b64": base64.b64encode(body).decode("ascii")}), False
        if kind in ("truncated", "bad_utf8"):
            # The service did its part and the answer broke on its way back: a text was
            # delivered all the same, though carwatch cannot tell, and must not send it again.
            if route == "token":
                # Never issued: carwatch keeps its token, which stays good.
                base = json_answer(200, {"access_token": "eyJ" + secrets.token_urlsafe(60),
                                         "refresh_token": "NA_" + secrets.token_hex(32),
                                         "expires_in": 28800, "token_type": "Bearer"})
            else:
                base = responder(record, client_gone)
            delivered = route == "sendMessage" and base.status == 200
            if kind == "truncated" and len(base.body) >= 2:
                return Response({"status": base.status, "headers": base.headers,
                                 "body_b64": base64.b64encode(base.body).decode("ascii"),
                                 "cut": rng.randint(1, len(base.body) - 1)}), delivered
            if kind == "truncated":
                return Response({"drop": True}), delivered
            headers = [(k, v) for k, v in base.headers if k.lower() != "content-type"]
            headers.append(("Content-Type", "application/json; charset=utf-8"))
            return Response({"status": base.status, "headers": headers,
                             "body_b64": base64.b64encode(
                                 _with_invalid_utf8(base.body)).decode("ascii")}), delivered
        raise ValueError("no such fault: " + kind)


def _with_invalid_utf8(body):
    """A JSON object's text with one more member whose text holds bytes invalid in UTF-8."""
    at = body.rstrip().rfind(b"}")
    if at < 0:
        return body + b"\xc3\x28"
    sep = b"," if body[:at].rstrip()[-1:] not in (b"{",) else b""
    return body[:at] + sep + b'"note":"caf\xe9 \xc3\x28 \xff"' + body[at:]
