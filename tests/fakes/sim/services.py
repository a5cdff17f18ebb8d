"""The owner API, the authentication service and the Telegram Bot API, as routes over the car and
the chat; each answers what departs from carwatch's intended requests as the real service would,
and records a "problem" saying what was wrong."""

import base64
import json
import re
import secrets
import threading
import time
import urllib.parse

from .answers import bot_error, bot_ok, header, json_answer
from .car import VEHICLE_ID, Car, Clock
from .chat import BOT_ID, Chat
from .faults import Faults
from .terminal import Terminal
from .uploads import Uploads, csv_problems, parse_form, png_size

TOKEN_OVERLAP = 5.0  # real seconds for which the token before the last is still good


class Simulator:
    """The three services' routes, each behind the fault injector, over one car and one chat.

    Every request is stamped in the script's log with its arrival ("time"), its end ("end"),
    its "route" and any injected "fault"; every answer with its "status", and with a "problem"
    when the request was not one carwatch is meant to make."""

    def __init__(self, args, script):
        self.script = script
        self.clock = Clock(args.time_scale)
        self.terminal = Terminal(self.clock, args.interactive)
        self.car = Car(self.clock, self.terminal)
        self.chat = Chat(self.clock, self.terminal, args.chat_id)
        self.uploads = Uploads(args.uploads, self.clock)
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
        return {"getme": "getMe", "getupdates": "getUpdates", "sendmessage": "sendMessage",
                "sendphoto": "sendPhoto",
                "senddocument": "sendDocument"}.get(match.group(2).lower())

    def _with_faults(self, listener, responder):
        """The listener's responder behind the fault injector; also stamps every request."""
        def respond(record, client_gone):
            route = self._route(listener, record)
            # "end" is there from the start (None while the answer is on its way), so that a
            # reader polling the requests meets a request in flight, not a missing key.
            self.script.annotate(record, time=time.time(), route=route, end=None)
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
                # Marked first: a late answer is held inside `answer`, and a test waits for it.
                self.script.annotate(record, fault=kind)
                response, delivered = self.faults.answer(kind, route, record, responder,
                                                         client_gone)
                fault = self.faults.record(
                    listener=listener, route=route, kind=kind,
                    status=None if response.drop or response.hold else response.status,
                    **({"delivered": delivered, "text": attempt["text"]} if attempt else {}))
            if attempt is not None:
                with self.lock:
                    attempt.update(delivered=delivered, fault=kind)

            answered = response.after  # the service's own, for an answer that was not a fault

            def after():
                now = time.time()
                self.script.annotate(record, end=now)
                if fault is not None:
                    self.faults.finish(fault, now)
                if attempt is not None:
                    with self.lock:
                        attempt["end"] = now
                if answered is not None:
                    answered()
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
        data, shown = self.car.vehicle_data()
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
        answer = json_answer(200, {"response": data})
        if shown is not None:
            answer.after = lambda: self.car.follow(shown)
        return self._answer(record, answer, problems)

    # The authentication service.

    def _mint_tokens(self):
        """A new access token (the one before stays good a few seconds, for requests already on
        their way) and a new refresh token; both recorded as issued."""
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
        return access, refresh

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
        access, refresh = self._mint_tokens()
        self.terminal.show("auth", "issued a new access token")
        return self._answer(record, json_answer(200, {
            "access_token": access, "refresh_token": refresh,
            "id_token": "eyJ" + secrets.token_urlsafe(40), "expires_in": 28800,
            "token_type": "Bearer"}), problems)

    # The Telegram Bot API.

    def bot_api(self, record, client_gone):
        url = urllib.parse.urlsplit(record["path"])
        match = re.fullmatch(r"/bot([^/]*)/([^/]*)", url.path)
        if not match:
            return self._wrong(record, "not /bot<token>/<method>",
                               bot_error(404, "Not Found"))
        if match.group(1) != self.bot_token:
            return self._wrong(record, "not the bot token", bot_error(401, "Unauthorized"))
        method = match.group(2)
        handlers = {"getMe": self._get_me, "getUpdates": self._get_updates,
                    "sendMessage": self._send_message, "sendPhoto": self._send_photo,
                    "sendDocument": self._send_document}
        # The Bot API takes method names in any case; carwatch writes them as documented.
        canonical = {name.lower(): name for name in handlers}.get(method.lower())
        if canonical is None:
            return self._wrong(record, "no Bot API method " + method,
                               bot_error(404, "Not Found"))
        problems = [] if canonical == method else ["method name spelt " + method]
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        form, parts = [], []
        content_type = header(record, "Content-Type") or ""
        if content_type.startswith("application/x-www-form-urlencoded"):
            form = urllib.parse.parse_qsl(record["body"], keep_blank_values=True)
        elif content_type.startswith("multipart/form-data"):
            try:
                parts = parse_form(content_type, base64.b64decode(record["body_b64"]))
            except ValueError as e:
                return self._wrong(record, "an unreadable form: %s" % e,
                                   bot_error(400, "Bad Request: can't parse the request"))
            form = [(p.name, p.text()) for p in parts if p.file_name is None]
        elif record["body_b64"]:
            problems.append("a body of type " + (content_type or "(none)"))
        response, more = handlers[canonical](record, query, form, content_type, client_gone,
                                             parts)
        return self._answer(record, response, problems + more)

    def _get_me(self, record, query, form, content_type, client_gone, parts):
        problems = []
        if record["method"] != "GET" or query or form:
            problems.append("getMe is a GET without parameters")
        return bot_ok({"id": BOT_ID, "is_bot": True, "first_name": "carwatch sim",
                             "username": "carwatch_sim_bot", "can_join_groups": True,
                             "can_read_all_group_messages": False,
                             "supports_inline_queries": False}), problems

    def _get_updates(self, record, query, form, content_type, client_gone, parts):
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
                return bot_error(400, "Bad Request: invalid %s specified" % name), \
                    problems + ["a %s that is not a whole number" % name]
        try:
            allowed = json.loads(params.get("allowed_updates", "null"))
        except ValueError:
            return bot_error(400, "Bad Request: can't parse allowed updates"), \
                problems + ["allowed_updates is not JSON"]
        if allowed is not None and not isinstance(allowed, list):
            return bot_error(400, "Bad Request: can't parse allowed updates"), \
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
                return bot_ok([]), problems
            # Telegram ends the older of two polls this way; carwatch keeps one open at a time.
            return bot_error(409, "Conflict: terminated by other getUpdates request; "
                                        "make sure that only one bot instance is running"), \
                problems + ["a second getUpdates while this one was open"]
        return bot_ok(updates), problems

    def _send_message(self, record, query, form, content_type, client_gone, parts):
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
            return bot_error(400, "Bad Request: chat_id is empty"), problems
        try:
            chat_id = int(params["chat_id"])
        except ValueError:
            chat_id = None
        if chat_id not in self.chat.chats:
            return bot_error(400, "Bad Request: chat not found"), \
                problems + ["sendMessage to a chat that never wrote to the bot"]
        text = params.get("text", "")
        if not text.strip():
            return bot_error(400, "Bad Request: message text is empty"), \
                problems + ["an empty text"]
        if len(text.encode("utf-16-le")) // 2 > 4096:
            return bot_error(400, "Bad Request: message is too long"), \
                problems + ["a text longer than 4096"]
        return bot_ok(self.chat.deliver(chat_id, text)), problems

    def _send_photo(self, record, query, form, content_type, client_gone, parts):
        return self._upload(record, query, content_type, parts, "sendPhoto", "photo")

    def _send_document(self, record, query, form, content_type, client_gone, parts):
        return self._upload(record, query, content_type, parts, "sendDocument", "document")

    def _upload(self, record, query, content_type, parts, method, field):
        """sendPhoto and sendDocument as carwatch makes them: a multipart/form-data POST with
        chat_id, an optional caption and the file. Whatever file arrives is kept (a test looks
        at it); a photo that is no PNG Telegram could show is refused, and a CSV that does not
        parse with its header is a problem."""
        problems = []
        if record["method"] != "POST" or query:
            problems.append("%s is a POST with a form body" % method)
        if not content_type.startswith("multipart/form-data"):
            return bot_error(400, "Bad Request: there is no %s in the request" % field), \
                problems + ["%s without a multipart/form-data body" % method]
        names = [p.name for p in parts]
        if names not in (["chat_id", field], ["chat_id", "caption", field]):
            problems.append("form fields %s, not chat_id, caption (optional) and %s"
                            % (names, field))
        params = {p.name: p for p in parts}
        try:
            chat_id = int(params["chat_id"].text())
        except (KeyError, ValueError):
            return bot_error(400, "Bad Request: chat_id is empty"), \
                problems + ["no whole-number chat_id"]
        if chat_id not in self.chat.chats:
            return bot_error(400, "Bad Request: chat not found"), \
                problems + ["%s to a chat that never wrote to the bot" % method]
        upload = params.get(field)
        if upload is None or upload.file_name is None:
            return bot_error(400, "Bad Request: there is no %s in the request" % field), \
                problems + ["no file in the %s field" % field]
        caption = params["caption"].text() if "caption" in params else ""
        if len(caption.encode("utf-16-le")) // 2 > 1024:
            return bot_error(400, "Bad Request: message caption is too long"), \
                problems + ["a caption longer than 1024"]
        if not upload.data:
            return bot_error(400, "Bad Request: file must be non-empty"), \
                problems + ["an empty file"]
        refusal, more = None, {}
        if field == "photo":
            try:
                width, height = png_size(upload.data)
                more = {"width": width, "height": height}
                if len(upload.data) > 10 * 1024 * 1024:
                    refusal = "Bad Request: file is too big"
                    problems.append("a photo over 10 MB")
                elif width + height > 10000 or max(width, height) > 20 * min(width, height):
                    refusal = "Bad Request: PHOTO_INVALID_DIMENSIONS"
                    problems.append("a photo of %d x %d pixels" % (width, height))
            except ValueError as e:
                refusal = "Bad Request: IMAGE_PROCESS_FAILED"
                problems.append(str(e))
            if upload.content_type != "image/png":
                problems.append("a PNG sent as %s" % upload.content_type)
        elif upload.file_name.lower().endswith(".csv"):
            problems += csv_problems(upload.data)
            if not (upload.content_type or "").startswith("text/csv"):
                problems.append("a CSV sent as %s" % upload.content_type)
        kept = self.uploads.keep(method, chat_id, caption, upload, delivered=refusal is None,
                                 problems=problems[:], **more)
        if refusal:
            return bot_error(400, refusal), problems
        return bot_ok(self.chat.deliver_file(chat_id, field, kept)), problems

    def info(self):
        with self.lock:
            issued = list(self.issued)
        return {"bot_token": self.bot_token, "refresh_token": self.refresh_token,
                "issued_tokens": issued, "owner_chat": self.chat.owner_chat,
                "vehicle_id": VEHICLE_ID, "time_scale": self.clock.scale}
