#!/usr/bin/env python3
"""The owner API, the authentication service and the Telegram Bot API on 127.0.0.1, with a car
and a chat behind them, so carwatch runs without a car or a bot.

    python3 simulator.py --certs DIR [--time-scale N]              # for tests: JSON ports line
    python3 simulator.py --certs DIR --interactive --day \\
        --carwatch build/carwatch --workdir DIR --log FILE          # a scripted day to watch

Certificates come from gen-certs.sh (server.pem, signed by ca.pem). Listeners, ephemeral ports:
  owner    HTTPS: GET /api/1/products?orders=true, GET /api/1/vehicles/<id>/vehicle_data,
           POST /api/1/vehicles/<id>/wake_up, with "Authorization: Bearer <the access token last
           issued>"
  auth     HTTPS: POST /oauth2/v3/token, the refresh-token grant as compact JSON
  bot      HTTPS: /bot<TOKEN>/getMe, getUpdates (long poll), sendMessage (form body)
  control  plain HTTP, JSON, for a test
Without --interactive it prints one JSON line {"owner": P, "auth": P, "bot": P, "control": P}
and nothing more, and exits when its stdin closes or on SIGTERM.

Anything that departs from the requests carwatch is meant to make is answered as the real
service would (404, 401, 400, or served as usual when the real one would not mind) and recorded
with a "problem" that says what was wrong: GET /problems lists them.

Faults: --faults RATE (or POST /faults) makes that share of the requests meet a fault, as
networks and busy services do now and then: connections dropped without an answer, answers held
past carwatch's time limits (10 s for a TLS handshake, 30 s for an answer, 33 s for the long
poll: real seconds at any time scale), 5xx and 429 answers, cut bodies, garbage bodies, bytes
invalid in the UTF-8 that the answer claims, transient 401s on the owner API, and error answers
to sendMessage. Never on getMe, never a 4xx other than 429 on the Bot API (carwatch ends itself
on those), and never on the token endpoint before it has issued its first token (carwatch would
be without one for 7 hours). Every fault is recorded: GET /faults.

Time: --time-scale N runs the car's clock N times faster, as CARWATCH_TIME_SCALE does
carwatch's; the car's wake-up delay and the scripted day are in car time. The Bot API's long
poll holds for real seconds, as carwatch's own limit for it is in real seconds.

Control API:
  GET  /requests            every HTTPS request, oldest first (as fake_server.py), each with the
                            status it got and, when it was wrong, a "problem"
  GET  /problems            only the wrong ones
  POST /script, /reset      scripted answers ahead of the simulation (as fake_server.py)
  GET  /info                tokens (the bot token, the configured refresh token, every token
                            issued), the owner's chat ID, the car's id
  GET  /car                 the car: state, phase, its three data groups
  POST /car                 {"phase": P} and/or {"state": "online"|"asleep"|"offline"} and/or
                            {"battery_level": N, "charge_energy_added": X} and/or groups
                            {"drive_state": {...}, "vehicle_state": {...}, "charge_state": {...}}
                            merged over the phase's values; answers the car
  POST /message             {"text": T, "chat_id": C (default the owner's), "entities": true (a
                            bot_command entity, as Telegram marks "/start") or [...],
                            "caption_entities": [...], "sticker": true} -> {"update_id": N}
  POST /update              {"update": {...}}: any update; its update_id is added
  GET  /updates             {"pending": [update ids not yet confirmed], "polls": N}
  GET  /sent?since=N        texts the bot sent: [{"n", "chat_id", "text", "time" (real, seconds
                            since the epoch), "clock" (the car's, H:M:S)}]
  GET  /attempts?since=N    every sendMessage that arrived, delivered or not: [{"n", "time",
                            "accepted" (its connection), "end" (when it was over, null until
                            then), "chat_id", "text", "delivered", "fault" (null or the kind)}]
  GET  /history?since=N     the car's changes: [{"n", "time", "state", "phase", "cause"}]
  GET  /faults              {"rate", "kinds", "stall_seconds", "token_expired",
                            "injected": [{"n", "time", "end", "listener", "route", "kind",
                            "status", "delivered" (sendMessage), "text" (sendMessage)}]}
                            ?since=N leaves out the first N injected
  POST /faults              {"rate": R, "kinds": [...], "stall_seconds": S, "seed": N} (each
                            optional); {"expire_token": true} refuses the access token on every
                            owner-API request until the next token is issued
Every HTTPS request in /requests also carries "time" (its arrival, real seconds since the
epoch), "end" (when it was over), "route" (products, vehicle_data, wake_up, token, getMe,
getUpdates, sendMessage), "fault" (the injected kind, if any), and for an owner-API answer that
was not a fault, "seen": what it told about the car.
Phases: offline (deep sleep), asleep, online (wakes, data unchanged), parked (locked, shift_state
null, power 0, unplugged), driving (shift_state "D", power > 0), charging, complete.

Interactive mode: a plain line is a message from the owner's chat; "/start" and other lines
beginning with "/" come as bot commands (Telegram marks them with a bot_command entity);
"@<chat id> text" comes from another chat; "!help" lists the rest. Every text the bot sends is
shown with the car clock's time.
"""

import argparse
import base64
import json
import os
import random
import re
import secrets
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_server  # noqa: E402 - found through the line above
from fake_server import Response  # noqa: E402

OWNER_CHAT = 7345120001
BOT_ID = 7012345678
VEHICLE_ID = 1492931337154791  # the product's `id`, used in the request paths
VEHICLE_NUMBER = 1349238912    # its `vehicle_id`, which the paths do not take
VIN = "5YJ3E7EB0KF000000"

# What each phase sets; the groups are merged into the car's current data.
PHASES = {
    "offline": {"state": "offline"},
    "asleep": {"state": "asleep"},
    "online": {"state": "online"},
    "parked": {"state": "online",
               "drive_state": {"shift_state": None, "power": 0, "speed": None},
               "vehicle_state": {"locked": True},
               "charge_state": {"charging_state": "Disconnected", "charger_power": 0}},
    "driving": {"state": "online",
                "drive_state": {"shift_state": "D", "power": 32, "speed": 54},
                "vehicle_state": {"locked": False},
                "charge_state": {"charging_state": "Disconnected", "charger_power": 0}},
    # A charging car draws power: the API shows it negative.
    "charging": {"state": "online",
                 "drive_state": {"shift_state": None, "power": -11, "speed": None},
                 "vehicle_state": {"locked": True},
                 "charge_state": {"charging_state": "Charging", "charger_power": 11,
                                  "charge_energy_added": 0.0}},
    "complete": {"state": "online",
                 "drive_state": {"shift_state": None, "power": 0, "speed": None},
                 "vehicle_state": {"locked": True},
                 "charge_state": {"charging_state": "Complete", "charger_power": 0}},
}
GROUPS = ("drive_state", "vehicle_state", "charge_state")
STATES = ("online", "asleep", "offline")


def json_answer(status, value, content_type="application/json; charset=utf-8"):
    return Response({"status": status, "headers": {"Content-Type": content_type},
                     "body": json.dumps(value, ensure_ascii=False)})


def header(record, name):
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None


class Clock:
    """The car's clock: the local time, running `scale` times faster from the start."""

    def __init__(self, scale):
        self.scale = scale
        self._real0 = time.monotonic()
        self._wall0 = time.time()

    def now(self):
        return self._wall0 + (time.monotonic() - self._real0) * self.scale

    def text(self):
        return time.strftime("%H:%M:%S", time.localtime(self.now()))

    def real(self, car_seconds):
        return car_seconds / self.scale


class Terminal:
    """What interactive mode shows; silent otherwise (a test reads the control API)."""

    def __init__(self, clock, enabled):
        self.clock = clock
        self.enabled = enabled
        self._lock = threading.Lock()

    def show(self, who, text):
        if not self.enabled:
            return
        lines = text.replace("\r\n", "\n").split("\n")
        head = "[%s] %-5s " % (self.clock.text(), who)
        with self._lock:
            print(head + lines[0], flush=False)
            for line in lines[1:]:
                print(" " * len(head) + line, flush=False)
            sys.stdout.flush()


class Car:
    def __init__(self, clock, terminal):
        self.clock = clock
        self.terminal = terminal
        self.lock = threading.Lock()
        self.state = "offline"
        self.phase = "offline"
        self.woken_at = None       # car time of the last change to online
        self._wake_timer = None
        self.history = []          # every change of state or phase, for a test to replay
        self._note("start")
        self.wake_delay = 12.0     # car seconds from a wake-up request to online
        self.groups = {
            "drive_state": {"shift_state": None, "power": 0, "speed": None,
                            "latitude": 37.5172, "longitude": 127.0473, "heading": 92},
            "vehicle_state": {"locked": True, "odometer": 12804.3, "sentry_mode": False,
                              "car_version": "2024.8.7",
                              "tpms_pressure_fl": 2.9, "tpms_pressure_fr": 2.9,
                              "tpms_pressure_rl": 2.875, "tpms_pressure_rr": 3.0,
                              "tpms_soft_warning_fl": False, "tpms_soft_warning_fr": False,
                              "tpms_soft_warning_rl": False, "tpms_soft_warning_rr": False},
            "charge_state": {"charging_state": "Disconnected", "battery_level": 80,
                             "battery_range": 241.3, "charge_limit_soc": 90,
                             "charge_energy_added": 0.0, "charger_power": 0},
        }

    def _set_state(self, state):
        # Under the lock.
        if state == self.state:
            return
        if state == "online":
            self.woken_at = self.clock.now()
        self.state = state
        self.terminal.show("car", {"online": "is awake (online)",
                                   "asleep": "sleeps (asleep)",
                                   "offline": "is in deep sleep (offline)"}[state])

    def _note(self, cause):
        # Under the lock.
        last = self.history[-1] if self.history else None
        if last is None or (last["state"], last["phase"]) != (self.state, self.phase):
            self.history.append({"n": len(self.history), "time": time.time(),
                                 "state": self.state, "phase": self.phase, "cause": cause})

    def history_since(self, n):
        with self.lock:
            return [dict(h) for h in self.history[n:]]

    def update(self, change):
        """Applies a control change: a phase, then a state, then values; returns the car."""
        unknown = set(change) - {"phase", "state", "battery_level", "charge_energy_added", *GROUPS}
        if unknown:
            raise ValueError("unknown car fields: " + ", ".join(sorted(unknown)))
        phase = change.get("phase")
        if phase is not None and phase not in PHASES:
            raise ValueError("unknown phase %r (known: %s)" % (phase, ", ".join(PHASES)))
        state = change.get("state")
        if state is not None and state not in STATES:
            raise ValueError("unknown state %r" % state)
        for g in GROUPS:
            if g in change and not isinstance(change[g], dict):
                raise ValueError(g + " must be an object")
        with self.lock:
            if phase is not None:
                self.phase = phase
                preset = PHASES[phase]
                for g in GROUPS:
                    self.groups[g].update(preset.get(g, {}))
                state = state or preset["state"]
            if "battery_level" in change:
                self.groups["charge_state"]["battery_level"] = change["battery_level"]
            if "charge_energy_added" in change:
                self.groups["charge_state"]["charge_energy_added"] = change["charge_energy_added"]
            for g in GROUPS:
                self.groups[g].update(change.get(g, {}))
            if state is not None:
                # An explicit state overrides a wake-up still on its way.
                if self._wake_timer is not None:
                    self._wake_timer.cancel()
                    self._wake_timer = None
                self._set_state(state)
            self._note("control")
            return self._snapshot()

    def wake_up(self):
        with self.lock:
            if self.state != "online" and self._wake_timer is None:
                self.terminal.show("car", "was asked to wake up")
                self._wake_timer = threading.Timer(self.clock.real(self.wake_delay), self._woken)
                self._wake_timer.daemon = True
                self._wake_timer.start()
            return self._product()

    def _woken(self):
        with self.lock:
            self._wake_timer = None
            self._set_state("online")
            self._note("wake_up")

    def _product(self):
        return {"id": VEHICLE_ID, "user_id": 880021, "vehicle_id": VEHICLE_NUMBER, "vin": VIN,
                "color": None, "access_type": "OWNER", "display_name": "Model 3",
                "option_codes": None, "granular_access": {"hide_private": False},
                "tokens": [secrets.token_hex(8), secrets.token_hex(8)], "state": self.state,
                "in_service": False, "id_s": str(VEHICLE_ID), "calendar_enabled": True,
                "api_version": 71, "backseat_token": None, "backseat_token_updated_at": None}

    def _snapshot(self):
        return {"state": self.state, "phase": self.phase,
                **{g: dict(v) for g, v in self.groups.items()}}

    def snapshot(self):
        with self.lock:
            return self._snapshot()

    def products(self):
        with self.lock:
            return {"response": [self._product()], "count": 1}

    def vehicle_data(self):
        """The data while online, else None (the API's 408)."""
        with self.lock:
            if self.state != "online":
                return None
            stamp = int(self.clock.now() * 1000)
            data = self._product()
            for g in GROUPS:
                data[g] = dict(self.groups[g], timestamp=stamp)
            return data


class Chat:
    """The Telegram side: updates waiting for the bot's long poll, chats, texts the bot sent."""

    def __init__(self, clock, terminal, owner_chat):
        self.clock = clock
        self.terminal = terminal
        self.owner_chat = owner_chat
        self.cond = threading.Condition()
        self.updates = []                     # not yet confirmed by an offset
        self.next_update_id = random.randint(100_000_000, 900_000_000)
        self.next_message_id = 1
        self.chats = {owner_chat}             # a bot may write only where it has been written to
        self.sent = []
        self.polls = 0
        self._poll_generation = 0

    @staticmethod
    def person(chat_id):
        owner = {"first_name": "차주", "username": "car_owner"}
        other = {"first_name": "모르는 사람", "username": "stranger%d" % abs(chat_id)}
        return owner if chat_id == OWNER_CHAT else other

    def _user(self, chat_id):
        return {"id": chat_id, "is_bot": False, "language_code": "ko", **self.person(chat_id)}

    def _chat(self, chat_id):
        if chat_id < 0:
            return {"id": chat_id, "title": "group %d" % chat_id, "type": "group"}
        return {"id": chat_id, "type": "private", **self.person(chat_id)}

    def add_update(self, update):
        with self.cond:
            update = dict(update, update_id=self.next_update_id)
            self.next_update_id += 1
            self.updates.append(update)
            self.cond.notify_all()
            return update["update_id"]

    def message(self, text=None, chat_id=None, entities=None, caption_entities=None,
                sticker=False):
        """A message to the bot, as Telegram would deliver it; returns its update_id."""
        chat_id = self.owner_chat if chat_id is None else int(chat_id)
        if text is None and not sticker:
            raise ValueError("a message needs a text or a sticker")
        with self.cond:
            message = {"message_id": self.next_message_id, "from": self._user(chat_id),
                       "chat": self._chat(chat_id), "date": int(time.time())}
            self.next_message_id += 1
            self.chats.add(chat_id)
        if text is not None:
            message["text"] = text
        if sticker:
            message["sticker"] = {"width": 512, "height": 512, "emoji": "🚗", "is_animated": False,
                                  "is_video": False, "type": "regular",
                                  "file_id": "CAACAgIAAxkBAAE" + secrets.token_urlsafe(24),
                                  "file_unique_id": "AgAD" + secrets.token_urlsafe(8)}
        if entities is True:
            if not text or not text.startswith("/"):
                raise ValueError("entities: true marks a /command; give a list otherwise")
            command = text.split()[0]
            entities = [{"offset": 0, "length": len(command.encode("utf-16-le")) // 2,
                         "type": "bot_command"}]
        if entities:
            message["entities"] = entities
        if caption_entities:
            message["caption_entities"] = caption_entities
        return self.add_update({"message": message})

    def poll(self, offset, limit, timeout, client_gone):
        """Holds until an update at or above `offset` exists, for at most `timeout` seconds.
        Returns the updates, or None when a newer poll took over while this one waited."""
        deadline = time.monotonic() + timeout
        with self.cond:
            self.polls += 1
            self._poll_generation += 1
            mine = self._poll_generation
            self.cond.notify_all()
            if offset > 0:
                # Asking from `offset` confirms everything below it.
                self.updates = [u for u in self.updates if u["update_id"] >= offset]
            while True:
                if self._poll_generation != mine:
                    return None
                ready = [u for u in self.updates if u["update_id"] >= offset]
                if offset < 0:
                    ready = self.updates[offset:]
                left = deadline - time.monotonic()
                if ready or left <= 0:
                    return ready[:limit]
                if client_gone():
                    return []
                self.cond.wait(min(left, 0.25))

    def deliver(self, chat_id, text):
        with self.cond:
            entry = {"n": len(self.sent), "chat_id": chat_id, "text": text,
                     "time": time.time(), "clock": self.clock.text()}
            self.sent.append(entry)
            message_id = self.next_message_id
            self.next_message_id += 1
        who = "bot" if chat_id == self.owner_chat else "bot→%d" % chat_id
        self.terminal.show(who, text)
        return {"message_id": message_id,
                "from": {"id": BOT_ID, "is_bot": True, "first_name": "carwatch sim",
                         "username": "carwatch_sim_bot"},
                "chat": self._chat(chat_id), "date": int(time.time()), "text": text}

    def sent_since(self, n):
        with self.cond:
            return self.sent[n:]

    def pending(self):
        with self.cond:
            return [u["update_id"] for u in self.updates]


# Injected faults. Among the faults of a route, each kind comes with this weight: held requests
# are rare, since each holds a connection for half a minute of real time.
FAULT_WEIGHTS = {"reset": 3, "5xx": 3, "429": 2, "truncated": 2, "garbage": 2, "bad_utf8": 2,
                 "401": 2, "stall": 0.3}
_ANY_SERVICE = ("reset", "5xx", "429", "truncated", "garbage", "bad_utf8", "stall")
ROUTE_FAULTS = {
    "products": _ANY_SERVICE + ("401",),
    "vehicle_data": _ANY_SERVICE + ("401",),
    "wake_up": _ANY_SERVICE + ("401",),
    "token": _ANY_SERVICE,
    "getUpdates": _ANY_SERVICE,   # its 4xx would end carwatch: only 429
    "sendMessage": _ANY_SERVICE,
    "getMe": (),                  # any failed identity check ends carwatch
}
# A TLS handshake left unanswered, per connection to the owner API or the token endpoint, at
# this share of the rate. (Not on the Bot API: nobody could tell which request it was.)
HANDSHAKE_SHARE = 0.02
TOKEN_OVERLAP = 5.0  # real seconds for which the token before the last is still good
FAULT_KINDS = tuple(FAULT_WEIGHTS) + ("handshake_stall",)


class Faults:
    """Which requests meet a fault, and the record of those that did."""

    def __init__(self, rate=0.0, seed=None, stall_seconds=40.0, kinds=None):
        self.lock = threading.Lock()
        self.rng = random.Random(seed)
        self.rate = 0.0
        self.kinds = set(FAULT_KINDS)
        self.stall_seconds = 40.0
        self.token_expired = False
        self.injected = []
        self.configure({"rate": rate, "stall_seconds": stall_seconds,
                        **({"kinds": kinds} if kinds is not None else {})})

    def configure(self, change):
        unknown = set(change) - {"rate", "kinds", "stall_seconds", "seed", "expire_token"}
        if unknown:
            raise ValueError("unknown fault settings: " + ", ".join(sorted(unknown)))
        rate = float(change.get("rate", self.rate))
        if not 0 <= rate <= 1:
            raise ValueError("rate must lie between 0 and 1")
        kinds = change.get("kinds")
        if kinds is not None:
            if not isinstance(kinds, list) or set(kinds) - set(FAULT_KINDS):
                raise ValueError("kinds is a list of: " + ", ".join(FAULT_KINDS))
        stall = float(change.get("stall_seconds", self.stall_seconds))
        if not 0 < stall <= 300:
            raise ValueError("stall_seconds must lie in (0, 300]")
        with self.lock:
            self.rate = rate
            if kinds is not None:
                self.kinds = set(kinds)
            self.stall_seconds = stall
            if "seed" in change:
                self.rng.seed(change["seed"])
            if change.get("expire_token"):
                self.token_expired = True
            return self._settings()

    def _settings(self):
        return {"rate": self.rate, "kinds": sorted(self.kinds), "stall_seconds": self.stall_seconds,
                "token_expired": self.token_expired}

    def draw(self, route):
        """The kind of fault this request meets, or None."""
        with self.lock:
            if self.rate <= 0 or self.rng.random() >= self.rate:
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


def _with_invalid_utf8(body):
    """A JSON object's text with one more member whose text holds bytes invalid in UTF-8."""
    at = body.rstrip().rfind(b"}")
    if at < 0:
        return body + b"\xc3\x28"
    sep = b"," if body[:at].rstrip()[-1:] not in (b"{",) else b""
    return body[:at] + sep + b'"note":"caf\xe9 \xc3\x28 \xff"' + body[at:]


class Simulator:
    def __init__(self, args, script):
        self.script = script
        self.clock = Clock(args.time_scale)
        self.terminal = Terminal(self.clock, args.interactive)
        self.car = Car(self.clock, self.terminal)
        self.chat = Chat(self.clock, self.terminal, args.chat_id)
        self.bot_token = args.bot_token
        self.refresh_token = args.refresh_token
        self.lock = threading.Lock()
        self.access_token = None
        # A token stays good for hours at the real service, also after a newer one was issued;
        # here the one before the last stays good for a few seconds, enough for the requests
        # that were already on their way with it.
        self.previous_token = None
        self.previous_good_until = 0.0
        self.previous_expired = False
        self.issued = []  # every token handed out, for a test that looks for them in a log
        self.faults = Faults(args.faults, args.fault_seed, args.stall_seconds, args.fault_kinds)
        self.attempts = []  # every sendMessage that arrived
        script.respond_with("owner", self._with_faults("owner", self.owner_api))
        script.respond_with("auth", self._with_faults("auth", self.auth))
        script.respond_with("bot", self._with_faults("bot", self.bot_api))

    # Faults, ahead of the services.

    def handshake_stall(self, listener):
        if listener == "auth" and not self._issued_any():
            return 0
        return self.faults.handshake_stall()

    def handshake_stalled(self, listener, start, end):
        entry = self.faults.record(listener=listener, route=None, kind="handshake_stall",
                                   status=None)
        entry["time"] = start
        self.faults.finish(entry, end)

    def _expired(self, record):
        """The request carries a token that has expired (POST /faults {"expire_token": true})."""
        if self.faults.expired():
            return True
        with self.lock:
            return self.previous_expired and self.previous_token is not None and \
                header(record, "Authorization") == "Bearer " + self.previous_token

    def _issued_any(self):
        with self.lock:
            return bool(self.issued)

    def _route(self, listener, record):
        path = urllib.parse.urlsplit(record["path"]).path
        if listener == "owner":
            if path == "/api/1/products":
                return "products"
            match = re.fullmatch(r"/api/1/vehicles/[^/]+/(vehicle_data|wake_up)", path)
            return match.group(1) if match else None
        if listener == "auth":
            return "token" if path == "/oauth2/v3/token" else None
        match = re.fullmatch(r"/bot([^/]*)/([^/]*)", path)
        if not match or match.group(1) != self.bot_token:
            return None
        return {"getme": "getMe", "getupdates": "getUpdates",
                "sendmessage": "sendMessage"}.get(match.group(2).lower())

    def _with_faults(self, listener, responder):
        """The listener's responder behind the fault injector; also stamps every request."""
        def respond(record, client_gone):
            route = self._route(listener, record)
            self.script.annotate(record, time=time.time(), route=route)
            kind = None
            if route == "token" and not self._issued_any():
                pass  # without a first token carwatch could not read the car for 7 hours
            elif route is not None:
                kind = self.faults.draw(route)
            if kind is None and listener == "owner" and route and self._expired(record):
                kind = "expired_token"
            attempt = self._attempt(record) if route == "sendMessage" else None
            fault = None
            if kind is None:
                response = responder(record, client_gone)
                delivered = response.status == 200
            else:
                response, delivered = self._fault(kind, route, record, responder, client_gone)
                fault = self.faults.record(
                    listener=listener, route=route, kind=kind,
                    status=None if response.drop or response.hold else response.status,
                    **({"delivered": delivered, "text": attempt["text"]} if attempt else {}))
                self.script.annotate(record, fault=kind)
            if attempt is not None:
                with self.lock:
                    attempt.update(delivered=delivered, fault=kind)

            def after():
                now = time.time()
                self.script.annotate(record, end=now)
                if fault is not None:
                    self.faults.finish(fault, now)
                if attempt is not None:
                    with self.lock:
                        attempt["end"] = now
            response.after = after
            return response
        return respond

    def _attempt(self, record):
        form = dict(urllib.parse.parse_qsl(record["body"], keep_blank_values=True))
        try:
            chat_id = int(form.get("chat_id", ""))
        except ValueError:
            chat_id = None
        with self.lock:
            attempt = {"n": len(self.attempts), "time": record["time"],
                       "accepted": record.get("accepted"), "end": None,
                       "chat_id": chat_id, "text": form.get("text"), "delivered": False,
                       "fault": None}
            self.attempts.append(attempt)
        return attempt

    def attempts_since(self, n):
        with self.lock:
            return [dict(a) for a in self.attempts[n:]]

    def _fault(self, kind, route, record, responder, client_gone):
        """The answer for a request that meets a fault, and whether a text it carried was
        delivered all the same."""
        rng = self.faults.child_rng()
        bot = route in ("getMe", "getUpdates", "sendMessage")
        if kind == "reset":
            return Response({"drop": True}), False
        if kind == "stall":
            return Response({"hold": self.faults.stall_seconds}), False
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
                return self._bot_error(code, reason), False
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

    def _wrong(self, record, problem, response):
        self.script.annotate(record, problem=problem, status=response.status)
        return response

    def _answer(self, record, response, problems=()):
        fields = {"status": response.status}
        if problems:
            fields["problem"] = "; ".join(problems)
        self.script.annotate(record, **fields)
        return response

    # The owner API.

    def owner_api(self, record, client_gone):
        url = urllib.parse.urlsplit(record["path"])
        not_found = json_answer(404, {"response": None, "error": "not_found",
                                      "error_description": ""})
        match = re.fullmatch(r"/api/1/vehicles/([^/]+)/(vehicle_data|wake_up)", url.path)
        if url.path == "/api/1/products":
            route, method = "products", "GET"
        elif match:
            route, method = match.group(2), "GET" if match.group(2) == "vehicle_data" else "POST"
        else:
            return self._wrong(record, "no such owner-API path", not_found)
        if record["method"] != method:
            return self._wrong(record, "%s wants %s" % (url.path, method), not_found)
        with self.lock:
            good = [] if self.access_token is None else ["Bearer " + self.access_token]
            if self.previous_token is not None and time.time() < self.previous_good_until:
                good.append("Bearer " + self.previous_token)
        if header(record, "Authorization") not in good:
            return self._wrong(record, "not the access token last issued",
                               json_answer(401, {"error": "invalid bearer token"}))
        # Departures the real service would not mind, but that carwatch is not meant to make.
        problems = []
        if header(record, "Accept") != "application/json":
            problems.append("Accept is not application/json")
        if header(record, "Content-Type") is not None:
            problems.append("an owner-API request with a Content-Type")
        if route == "products":
            if url.query != "orders=true":
                problems.append("the product list without exactly ?orders=true")
            products = self.car.products()
            self.script.annotate(record, seen={"state": products["response"][0]["state"]})
            return self._answer(record, json_answer(200, products), problems)
        if url.query:
            problems.append("a query on " + url.path)
        if match.group(1) != str(VEHICLE_ID):
            return self._wrong(record, "no vehicle with id " + match.group(1), not_found)
        if route == "wake_up":
            if record["body_b64"]:
                problems.append("wake_up with a body")
            return self._answer(record, json_answer(200, {"response": self.car.wake_up()}),
                                problems)
        data = self.car.vehicle_data()
        if data is not None:
            self.script.annotate(record, seen={
                "state": data["state"],
                **{k: data["drive_state"].get(k) for k in ("shift_state", "power")},
                "locked": data["vehicle_state"].get("locked"),
                **{k: data["charge_state"].get(k) for k in ("charging_state", "battery_level",
                                                            "charge_energy_added")}})
        if data is None:
            return self._answer(record, json_answer(408, {
                "response": None, "error": "vehicle unavailable: vehicle is offline or asleep",
                "error_description": ""}), problems)
        return self._answer(record, json_answer(200, {"response": data}), problems)

    # The authentication service.

    def auth(self, record, client_gone):
        path = urllib.parse.urlsplit(record["path"]).path
        if path != "/oauth2/v3/token" or record["method"] != "POST":
            return self._wrong(record, "no such authentication path or method",
                               json_answer(404, {"error": "not_found"}))
        bad = json_answer(400, {"error": "invalid_request",
                                "error_description": "The request is malformed"})
        problems = []
        if header(record, "Authorization") is not None:
            problems.append("a token request with an Authorization header")
        if header(record, "Content-Type") != "application/json; charset=utf-8":
            return self._wrong(record, "Content-Type is not application/json; charset=utf-8",
                               bad)
        raw = base64.b64decode(record["body_b64"])
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return self._wrong(record, "the body is not JSON", bad)
        if not isinstance(body, dict) or set(body) != {"grant_type", "client_id",
                                                       "refresh_token", "scope"} or \
                body["grant_type"] != "refresh_token" or body["client_id"] != "ownerapi" or \
                body["scope"] != "openid email offline_access" or \
                not isinstance(body["refresh_token"], str):
            return self._wrong(record, "not the refresh-token grant", bad)
        exact = json.dumps({"grant_type": "refresh_token", "client_id": "ownerapi",
                            "refresh_token": body["refresh_token"],
                            "scope": "openid email offline_access"},
                           separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if raw != exact:
            return self._wrong(record, "the grant is not compact JSON in the member order", bad)
        if body["refresh_token"] != self.refresh_token:
            return self._wrong(record, "not the configured refresh token", json_answer(
                401, {"error": "login_required", "error_description": "Login required"}))
        access = "eyJ" + secrets.token_urlsafe(60)
        refresh = "NA_" + secrets.token_hex(32)
        expired = self.faults.expired()
        with self.lock:
            self.previous_token = self.access_token
            self.previous_good_until = time.time() + TOKEN_OVERLAP
            self.previous_expired = expired
            self.access_token = access
            self.issued += [access, refresh]
        self.faults.token_issued()
        self.terminal.show("auth", "issued a new access token")
        return self._answer(record, json_answer(200, {
            "access_token": access, "refresh_token": refresh,
            "id_token": "eyJ" + secrets.token_urlsafe(40), "expires_in": 28800,
            "token_type": "Bearer"}), problems)

    # The Telegram Bot API.

    @staticmethod
    def _bot_error(code, description):
        return json_answer(code, {"ok": False, "error_code": code, "description": description},
                           content_type="application/json")

    @staticmethod
    def _bot_ok(result):
        return json_answer(200, {"ok": True, "result": result}, content_type="application/json")

    def bot_api(self, record, client_gone):
        url = urllib.parse.urlsplit(record["path"])
        match = re.fullmatch(r"/bot([^/]*)/([^/]*)", url.path)
        if not match:
            return self._wrong(record, "not /bot<token>/<method>",
                               self._bot_error(404, "Not Found"))
        if match.group(1) != self.bot_token:
            return self._wrong(record, "not the bot token", self._bot_error(401, "Unauthorized"))
        method = match.group(2)
        handlers = {"getMe": self._get_me, "getUpdates": self._get_updates,
                    "sendMessage": self._send_message}
        # The Bot API takes method names in any case; carwatch writes them as documented.
        canonical = {name.lower(): name for name in handlers}.get(method.lower())
        if canonical is None:
            return self._wrong(record, "no Bot API method " + method,
                               self._bot_error(404, "Not Found"))
        problems = [] if canonical == method else ["method name spelt " + method]
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        form = []
        content_type = header(record, "Content-Type") or ""
        if content_type.startswith("application/x-www-form-urlencoded"):
            form = urllib.parse.parse_qsl(record["body"], keep_blank_values=True)
        elif record["body_b64"]:
            problems.append("a body of type " + (content_type or "(none)"))
        response, more = handlers[canonical](record, query, form, content_type, client_gone)
        return self._answer(record, response, problems + more)

    def _get_me(self, record, query, form, content_type, client_gone):
        problems = []
        if record["method"] != "GET" or query or form:
            problems.append("getMe is a GET without parameters")
        return self._bot_ok({"id": BOT_ID, "is_bot": True, "first_name": "carwatch sim",
                             "username": "carwatch_sim_bot", "can_join_groups": True,
                             "can_read_all_group_messages": False,
                             "supports_inline_queries": False}), problems

    def _get_updates(self, record, query, form, content_type, client_gone):
        problems = []
        if record["method"] != "GET" or form:
            problems.append("getUpdates takes its parameters in the query of a GET")
        names = [k for k, _ in query]
        if names != ["offset", "limit", "timeout", "allowed_updates"]:
            problems.append("getUpdates parameters are %s, not offset, limit, timeout, "
                            "allowed_updates in that order" % names)
        params = dict(form + query)
        values = {}
        for name, default in (("offset", 0), ("limit", 100), ("timeout", 0)):
            try:
                values[name] = int(params.get(name, default))
            except ValueError:
                return self._bot_error(400, "Bad Request: invalid %s specified" % name), \
                    problems + ["a %s that is not a whole number" % name]
        try:
            allowed = json.loads(params.get("allowed_updates", "null"))
        except ValueError:
            return self._bot_error(400, "Bad Request: can't parse allowed updates"), \
                problems + ["allowed_updates is not JSON"]
        if allowed is not None and not isinstance(allowed, list):
            return self._bot_error(400, "Bad Request: can't parse allowed updates"), \
                problems + ["allowed_updates is neither a list nor null"]
        if allowed is not None:
            problems.append("allowed_updates is not null")
        if values["timeout"] != 30 or values["limit"] != 100:
            problems.append("limit %d and timeout %d, not 100 and 30"
                            % (values["limit"], values["timeout"]))
        limit = min(max(values["limit"], 1), 100)
        updates = self.chat.poll(values["offset"], limit, max(values["timeout"], 0), client_gone)
        if updates is None:
            if client_gone():
                return self._bot_ok([]), problems
            # Telegram ends the older of two polls this way; carwatch keeps one open at a time.
            return self._bot_error(409, "Conflict: terminated by other getUpdates request; "
                                        "make sure that only one bot instance is running"), \
                problems + ["a second getUpdates while this one was open"]
        return self._bot_ok(updates), problems

    def _send_message(self, record, query, form, content_type, client_gone):
        problems = []
        if record["method"] != "POST" or query:
            problems.append("sendMessage is a POST with a form body")
        if content_type != "application/x-www-form-urlencoded; charset=utf-8":
            problems.append("Content-Type is " + (content_type or "(none)"))
        names = [k for k, _ in form]
        if names != ["chat_id", "text"]:
            problems.append("form fields %s, not chat_id and text" % names)
        params = dict(query + form)
        if not params.get("chat_id"):
            return self._bot_error(400, "Bad Request: chat_id is empty"), problems
        try:
            chat_id = int(params["chat_id"])
        except ValueError:
            chat_id = None
        if chat_id not in self.chat.chats:
            return self._bot_error(400, "Bad Request: chat not found"), \
                problems + ["sendMessage to a chat that never wrote to the bot"]
        text = params.get("text", "")
        if not text.strip():
            return self._bot_error(400, "Bad Request: message text is empty"), \
                problems + ["an empty text"]
        if len(text.encode("utf-16-le")) // 2 > 4096:
            return self._bot_error(400, "Bad Request: message is too long"), \
                problems + ["a text longer than 4096"]
        return self._bot_ok(self.chat.deliver(chat_id, text)), problems

    def info(self):
        with self.lock:
            issued = list(self.issued)
        return {"bot_token": self.bot_token, "refresh_token": self.refresh_token,
                "issued_tokens": issued, "owner_chat": self.chat.owner_chat,
                "vehicle_id": VEHICLE_ID, "time_scale": self.clock.scale}


class SimControl(fake_server.ControlHandler):
    def get(self, path, query):
        sim = self.server.sim
        if path == "/requests":
            return 200, self.server.script.requests()
        if path == "/problems":
            return 200, [r for r in self.server.script.requests() if r.get("problem")]
        if path == "/info":
            return 200, sim.info()
        if path == "/car":
            return 200, sim.car.snapshot()
        if path == "/updates":
            return 200, {"pending": sim.chat.pending(), "polls": sim.chat.polls}
        if path == "/sent":
            return 200, sim.chat.sent_since(int(query.get("since", 0)))
        if path == "/attempts":
            return 200, sim.attempts_since(int(query.get("since", 0)))
        if path == "/history":
            return 200, sim.car.history_since(int(query.get("since", 0)))
        if path == "/faults":
            return 200, sim.faults.report(int(query.get("since", 0)))
        return super().get(path, query)

    def post(self, path, body):
        sim = self.server.sim
        if not isinstance(body, dict):
            raise ValueError("the body must be a JSON object")
        if path == "/car":
            return 200, sim.car.update(body)
        if path == "/message":
            unknown = set(body) - {"text", "chat_id", "entities", "caption_entities", "sticker"}
            if unknown:
                raise ValueError("unknown message fields: " + ", ".join(sorted(unknown)))
            return 200, {"update_id": sim.chat.message(**body)}
        if path == "/faults":
            settings = sim.faults.configure(body)
            if body.get("expire_token"):
                sim.terminal.show("auth", "the access token has expired")
            return 200, settings
        if path == "/update":
            update = body["update"]
            if not isinstance(update, dict):
                raise ValueError("update must be an object")
            return 200, {"update_id": sim.chat.add_update(update)}
        return super().post(path, body)


# A day in a few minutes of car time, for the demonstration. Each step: minutes to stay, the
# change to the car, what to say about it, the owner's text to send (or None). Battery level and
# energy added run linearly to their targets over a step.
DAY = [
    (4, {"phase": "offline"}, "Night. The car is in deep sleep.", None),
    (0.5, {"phase": "parked", "battery_level": 80},
     "Morning. The owner unlocks the car; it wakes.", None),
    (12, {"phase": "driving", "to": {"battery_level": 72}}, "The owner drives to work.", None),
    (0.5, {"phase": "parked"}, "Parked and locked.", None),
    (4, {"phase": "charging", "charge_energy_added": 0.0,
         "to": {"battery_level": 76, "charge_energy_added": 3.1}},
     "Plugged in at the office charger.", "상태"),
    (12, {"phase": "charging", "to": {"battery_level": 88, "charge_energy_added": 12.4}},
     "Still charging.", None),
    (3, {"phase": "complete"},
     "The charge is complete. carwatch stopped looking after the drive, so it will report "
     "the charge when the car next wakes.", None),
    (2, {"phase": "asleep"}, "The car dozes off.", None),
    (10, {"phase": "offline"}, "Deep sleep.", None),
    (1, {"phase": "online"}, "The owner comes back; the car wakes, still plugged in.", None),
    (4, {}, "", "상태"),
    (0, {"phase": "offline"}, "Deep sleep again.", None),
]


class Day:
    """Follows DAY on the car's clock, then keeps a woken car up for a few minutes only."""

    IDLE_MINUTES = 5

    def __init__(self, sim, stop):
        self.sim = sim
        self.stop = stop

    def _wait(self, minutes):
        return self.stop.wait(self.sim.clock.real(minutes * 60))

    def run(self):
        sim = self.sim
        for minutes, change, note, owner_text in DAY:
            change = dict(change)
            targets = change.pop("to", {})
            if note:
                sim.terminal.show("day", note)
            if change:
                sim.car.update(change)
            if owner_text:
                if self._wait(0.5):
                    return
                sim.terminal.show("you", owner_text + "   (scripted)")
                sim.chat.message(owner_text)
                minutes -= 0.5
            if self._animate(minutes, targets):
                return
        sim.terminal.show("day", "That was the day. Type 깨우기 to wake the car, 상태 for a "
                                 "report, !help for more; Ctrl-D ends.")
        # A car woken now (깨우기, battery protection) falls back asleep after a while.
        while not self._wait(0.5):
            car = sim.car
            with car.lock:
                idle = car.state == "online" and car.woken_at is not None and \
                    sim.clock.now() - car.woken_at > self.IDLE_MINUTES * 60
            if idle:
                car.update({"phase": "offline"})

    def _animate(self, minutes, targets):
        """Waits out a step, moving the values towards their targets. True when stopped."""
        if not targets:
            return self._wait(minutes)
        start = self.sim.car.snapshot()["charge_state"]
        steps = max(1, int(minutes * 2))
        for i in range(1, steps + 1):
            if self._wait(minutes / steps):
                return True
            change = {}
            for key, target in targets.items():
                value = start[key] + (target - start[key]) * i / steps
                change[key] = round(value) if key == "battery_level" else round(value, 2)
            self.sim.car.update(change)
        return False


HELP = """Type a line and press Enter:
  상태 / 깨우기 / 알람 / 방전방지시작   carwatch's commands (any plain line is a message)
  /start                               a bot command: Telegram marks it, carwatch ignores it
  @<chat id> text                      a message from another chat (carwatch ignores it)
  !sticker                             a sticker from the owner
  !car <phase>                         put the car in a phase: %s
  !help                                this text
Ctrl-D or Ctrl-C ends the simulator and carwatch.""" % ", ".join(PHASES)


def read_terminal(sim, stop):
    for line in sys.stdin:
        line = line.rstrip("\n")
        try:
            if not line.strip():
                continue
            if line.startswith("!"):
                word, _, rest = line[1:].partition(" ")
                if word == "help":
                    print(HELP, flush=True)
                elif word == "sticker":
                    sim.chat.message(sticker=True)
                    sim.terminal.show("you", "(a sticker)")
                elif word == "car":
                    sim.car.update({"phase": rest.strip()})
                else:
                    print("unknown: %s (try !help)" % line, flush=True)
            elif line.startswith("@"):
                target, _, text = line[1:].partition(" ")
                if not re.fullmatch(r"-?\d+", target) or not text:
                    raise ValueError("write @<chat id> <text>, e.g. @4242 상태")
                sim.chat.message(text, chat_id=int(target))
                sim.terminal.show("@" + target, "(from another chat) " + text)
            elif line.startswith("/"):
                sim.chat.message(line, entities=True)
                sim.terminal.show("you", "(a bot command: Telegram marks it, carwatch never "
                                         "sees it)")
            else:
                sim.chat.message(line)
        except ValueError as e:
            print("ignored: %s" % e, flush=True)
    stop.set()


class CarwatchChild:
    """carwatch started against the simulator, in its own working directory."""

    def __init__(self, binary, workdir, log_path, urls, sim, ca_file):
        os.makedirs(workdir, exist_ok=True)
        env = dict(os.environ,
                   TELE_KEY=sim.bot_token, REFRESH_TOKEN=sim.refresh_token,
                   OWNER_API_URL=urls["owner"], AUTH_URL=urls["auth"],
                   BOT_API_URL=urls["bot"], SSL_CERT_FILE=ca_file)
        if sim.clock.scale != 1:
            env["CARWATCH_TIME_SCALE"] = "%g" % sim.clock.scale
        self.log_path = log_path
        self._log = open(log_path, "ab")
        # Its own session: Ctrl-C at the terminal is the simulator's to handle, which then
        # stops carwatch.
        self.proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certs", required=True, help="directory made by gen-certs.sh")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="run the car's clock this many times faster")
    parser.add_argument("--bot-token", default="%d:AA%s" % (BOT_ID, secrets.token_urlsafe(24)))
    parser.add_argument("--refresh-token", default="NA_" + secrets.token_hex(32))
    parser.add_argument("--chat-id", type=int, default=OWNER_CHAT, help="the owner's chat")
    parser.add_argument("--interactive", action="store_true",
                        help="show the chat and read texts from the terminal")
    parser.add_argument("--day", action="store_true", help="follow the scripted day")
    parser.add_argument("--greet", help="the owner's first text, sent at start")
    parser.add_argument("--carwatch", help="start this carwatch binary against the simulator")
    parser.add_argument("--workdir", help="carwatch's working directory (with --carwatch)")
    parser.add_argument("--log", help="carwatch's output goes here (with --carwatch)")
    parser.add_argument("--faults", type=float, default=0.0, metavar="RATE",
                        help="the share of requests that meet a fault (0 to 1; default 0)")
    parser.add_argument("--fault-seed", type=int, help="seed for choosing the faults")
    parser.add_argument("--fault-kinds", type=lambda v: [k for k in v.split(",") if k],
                        help="only these kinds, comma-separated: " + ", ".join(FAULT_KINDS))
    parser.add_argument("--stall-seconds", type=float, default=40.0,
                        help="how long a stalled request or handshake is held, real seconds "
                             "(default 40: past carwatch's 33-second limit)")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = parser.parse_args()
    if args.time_scale <= 0:
        parser.error("--time-scale must be positive")
    if not 0 <= args.faults <= 1:
        parser.error("--faults must lie between 0 and 1")
    if args.fault_kinds is not None and set(args.fault_kinds) - set(FAULT_KINDS):
        parser.error("--fault-kinds: known kinds are " + ", ".join(FAULT_KINDS))
    if args.carwatch and not (args.workdir and args.log):
        parser.error("--carwatch needs --workdir and --log")

    script = fake_server.Script()
    sim = Simulator(args, script)
    tls = fake_server.tls_context(args.certs, "server")
    servers = {name: fake_server.Server(name, fake_server.FakeHandler, script, args.verbose, tls)
               for name in ("owner", "auth", "bot")}
    servers["control"] = fake_server.Server("control", SimControl, script, args.verbose)
    servers["control"].sim = sim
    for name in ("owner", "auth"):
        servers[name].handshake_stall = lambda name=name: sim.handshake_stall(name)
        servers[name].handshake_stalled = \
            lambda start, end, name=name: sim.handshake_stalled(name, start, end)
    stop = fake_server.serve(servers, watch_stdin=not args.interactive)
    ports = fake_server.ports(servers)
    urls = {name: "https://127.0.0.1:%d" % port for name, port in ports.items()}

    if not args.interactive:
        print(json.dumps(ports), flush=True)
    else:
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        print("Simulated services on 127.0.0.1: owner API :%d, authentication :%d, Bot API :%d, "
              "control :%d." % (ports["owner"], ports["auth"], ports["bot"], ports["control"]))
        print("The car's clock runs %gx. Every text the bot sends appears below; type a line to "
              "write to it as the owner, !help for more." % args.time_scale, flush=True)
        threading.Thread(target=read_terminal, args=(sim, stop), daemon=True).start()

    child = None
    if args.carwatch:
        # carwatch runs elsewhere: every path it is given must hold from there.
        child = CarwatchChild(os.path.abspath(args.carwatch), os.path.abspath(args.workdir),
                              os.path.abspath(args.log), urls, sim,
                              os.path.abspath(os.path.join(args.certs, "ca.pem")))
        print("carwatch runs in %s; its log: %s" % (args.workdir, args.log), flush=True)
    if args.greet:
        sim.terminal.show("you", args.greet)
        sim.chat.message(args.greet)
    if args.day:
        threading.Thread(target=Day(sim, stop).run, daemon=True).start()

    status = 0
    while not stop.wait(0.2):
        if child is not None and child.proc.poll() is not None:
            print("carwatch ended with status %d; its log: %s" % (child.proc.returncode,
                                                                  child.log_path), flush=True)
            status = 1
            break
    if child is not None:
        child.stop()
    fake_server.close(servers)
    os._exit(status)


if __name__ == "__main__":
    main()
