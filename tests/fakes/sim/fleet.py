"""The Fleet API (simulator.py --fleet) over the same car and chat: two regional hosts (the
account's own, and another that answers 412), the region call, the vehicle list, vehicle data
with only the groups asked for, wake-ups; the token endpoint's form grants with single-use
refresh tokens; the sign-in page with the authorization code flow and its PKCE (S256) check;
429 answers with their rate-limit headers, injected or earned; an account over its limit (403);
and the billing counters by kind.

Every answer below 500 on a regional host is billed, as the real service bills it: the vehicle
list as "list", vehicle data and the region call as "data", wake-ups as "wake", commands as
"command". Sign-in and token requests are not billed.
"""

import base64
import collections
import hashlib
import json
import re
import secrets
import threading
import time
import urllib.parse

from fake_server import Response

from .answers import header, json_answer
from .car import GROUPS, VEHICLE_ID
from .control import Control
from .partner import Partner
from .services import Simulator
from .telemetry_config import TelemetryConfigs

# The maker's own hosts: a token's audience may name them, as `carwatch login` does when it is
# not told the regional host.
REAL_HOSTS = {"na": "https://fleet-api.prd.na.vn.cloud.tesla.com",
              "eu": "https://fleet-api.prd.eu.vn.cloud.tesla.com"}
# The listener that plays each region's host.
REGION_LISTENERS = {"na": "owner", "eu": "eu"}

KINDS = ("list", "data", "wake", "command")
ROUTE_KINDS = {"region": "data", "vehicles": "list", "vehicle_data": "data", "wake_up": "wake",
               "command": "command"}
ROUTE_METHODS = {"region": "GET", "vehicles": "GET", "vehicle_data": "GET", "wake_up": "POST",
                 "command": "POST"}
# Calls of a kind per car minute before the service answers 429 (the limits reported for one car
# and account: about 60 data calls, 30 commands and 3 wake-ups a minute).
RATE_LIMITS = {"list": 60, "data": 60, "wake": 3, "command": 30}
ACCOUNT_BACKOFF = 15 * 60   # car seconds carwatch leaves an account over its limit alone
CODE_LIFETIME = 120.0       # real seconds a sign-in code can be exchanged
SCOPES = "openid offline_access vehicle_device_data"
AUTHORIZE_PARAMS = ["response_type", "client_id", "redirect_uri", "scope", "state",
                    "code_challenge", "code_challenge_method"]
ASKED_GROUPS = {"charge_state", "drive_state", "vehicle_state"}
ACCOUNT_LIMITS = {
    "exceeded": "Account EXCEEDED_LIMIT: this application has reached its billing limit",
    "disabled": "Account disabled: no payment method on file",
}

_UNRESERVED = re.compile(r"[A-Za-z0-9\-._~]{43,128}")


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _oauth_error(status, error, description):
    return json_answer(status, {"error": error, "error_description": description})


def _fleet_error(status, error):
    return json_answer(status, {"response": None, "error": error, "error_description": ""})


class FleetSimulator(Simulator):
    """The Simulator with the Fleet API in place of the owner API. `hosts` (set once the ports
    are known) maps each region to its listener's base URL."""

    def __init__(self, args, script):
        super().__init__(args, script)
        self.client_id = args.client_id
        self.client_secret = args.client_secret
        self.redirect_uri = args.redirect_uri
        self.region = args.region
        self.hosts = {}
        self.fleet_lock = threading.Lock()
        # Refresh tokens: live ones can be used once; spent ones are refused.
        self.live_refresh = {args.refresh_token}
        self.spent_refresh = {}   # token -> real time it was used
        self.codes = {}           # sign-in code -> what its authorize request said
        self.billed = collections.Counter()
        self.statuses = collections.defaultdict(collections.Counter)
        self.region_lookups = 0
        self._recent = collections.defaultdict(collections.deque)  # kind -> car times of calls
        self._injected_429 = collections.defaultdict(collections.deque)
        self._quiet_until = {}    # kind -> (car time, real time of the answer) a 429 asked for
        self.account_limit = None
        self._account_answered = None
        # The token service's own troubles (POST /fleet/token).
        self.token_delay = 0.0         # real seconds a rotation's answer is held back
        self.token_lose = 0            # rotations whose answers are then dropped
        self.token_unavailable_until = 0.0   # real time until which it answers 503
        self.lost_rotations = []       # refresh tokens issued whose answers were dropped
        self.successors = {}           # refresh token -> the one its refresh issued
        for listener in REGION_LISTENERS.values():
            script.respond_with(listener, self._billed(
                listener, self._with_faults(listener, lambda r, g, l=listener: self.fleet_api(
                    l, r, g))))
        script.respond_with("authorize", self._with_faults("authorize", self.authorize))
        self._init_partner(args, script)

    def _init_partner(self, args, script):
        """The application's one-time steps (sim/partner.py) and its domain's listener."""
        self.partner = Partner(self, args.app_domain)
        self.telemetry = TelemetryConfigs(self)
        script.respond_with("domain", self.partner.published_key)

    def set_hosts(self, urls):
        self.hosts = {region: urls[listener] for region, listener in REGION_LISTENERS.items()}

    # Routes and billing.

    def _route(self, listener, record):
        path = urllib.parse.urlsplit(record["path"]).path
        if listener in REGION_LISTENERS.values():
            if Partner.route(path):
                return Partner.route(path)
            if TelemetryConfigs.route(path):
                return TelemetryConfigs.route(path)
            if path == "/api/1/users/region":
                return "region"
            if path == "/api/1/vehicles":
                return "vehicles"
            match = re.fullmatch(r"/api/1/vehicles/[^/]+/(vehicle_data|wake_up|command)(/[^/]+)?",
                                 path)
            if match and (match.group(1) == "command") == bool(match.group(2)):
                return match.group(1)
            return None
        if listener == "authorize":
            return "authorize" if path == "/oauth2/v3/authorize" else None
        return super()._route(listener, record)

    def _billed(self, listener, respond):
        """Counts every answer below 500 (an injected one too) by the kind of its route."""
        def billed(record, client_gone):
            response = respond(record, client_gone)
            kind = ROUTE_KINDS.get(record.get("route"))
            if kind is not None and not (response.drop or response.hold) and response.status < 500:
                with self.fleet_lock:
                    self.billed[kind] += 1
                    self.statuses[kind][str(response.status)] += 1
                    if record.get("route") == "region":
                        self.region_lookups += 1
                self.script.annotate(record, billed=kind)
            return response
        return billed

    def billing(self):
        with self.fleet_lock:
            return {"calls": {k: self.billed[k] for k in KINDS},
                    "statuses": {k: dict(self.statuses[k]) for k in KINDS},
                    "region_lookups": self.region_lookups}

    # Rate limits and the account's limit.

    def _limited(self, kind, record):
        """A 429 for this call (injected, or the kind's limit reached), or None; with the
        problem when carwatch called too soon after a 429."""
        now = self.clock.now()
        problems = []
        with self.fleet_lock:
            quiet = self._quiet_until.get(kind)
            # A call whose connection was made before the 429 went out could not know of it.
            if quiet and now < quiet[0] and (record.get("accepted") or 0) > quiet[1]:
                problems.append("a %s call %.0f s (car time) before its 429's reset" %
                                (kind, quiet[0] - now))
            recent = self._recent[kind]
            while recent and recent[0] <= now - 60:
                recent.popleft()
            recent.append(now)
            injected = self._injected_429[kind]
            if injected:
                spec = injected.popleft()
            elif len(recent) > RATE_LIMITS[kind]:
                spec = {"reset": 60 - (now - recent[0]), "retry_after": None}
                problems.append("over the rate limit: %d %s calls within a car minute" %
                                (len(recent), kind))
            else:
                return None, problems
            reset = max(1, int(round(spec["reset"])))
            self._quiet_until[kind] = (now + reset, time.time())
        headers = [("Content-Type", "application/json; charset=utf-8"),
                   ("RateLimit-Limit", str(RATE_LIMITS[kind])), ("RateLimit-Remaining", "0"),
                   ("RateLimit-Reset", str(reset))]
        if spec.get("retry_after") is not None:
            headers.append(("Retry-After", str(int(spec["retry_after"]))))
        return Response({"status": 429, "headers": headers, "body": json.dumps(
            {"response": None, "error": "Rate limit exceeded; retry in %d seconds" % reset,
             "error_description": ""})}), problems

    def inject_429(self, body):
        unknown = set(body) - {"kind", "count", "reset", "retry_after"}
        if unknown:
            raise ValueError("unknown rate-limit fields: " + ", ".join(sorted(unknown)))
        kind = body["kind"]
        if kind not in KINDS:
            raise ValueError("kind is one of " + ", ".join(KINDS))
        spec = {"reset": float(body.get("reset", 60)), "retry_after": body.get("retry_after")}
        with self.fleet_lock:
            self._injected_429[kind].extend([spec] * int(body.get("count", 1)))
        return {"kind": kind, "pending": len(self._injected_429[kind])}

    def set_account_limit(self, body):
        limit = body.get("limit")
        if limit is not None and limit not in ACCOUNT_LIMITS:
            raise ValueError("limit is null or one of " + ", ".join(ACCOUNT_LIMITS))
        with self.fleet_lock:
            self.account_limit = limit
        return {"limit": limit}

    def _account_refusal(self, record):
        """The 403 of an account over its limit, or None; with the problem when carwatch called
        again before its back-off was over."""
        now = self.clock.now()
        problems = []
        with self.fleet_lock:
            last = self._account_answered
            if last and now < last[0] + ACCOUNT_BACKOFF and (record.get("accepted") or 0) > last[1]:
                problems.append("a call %.0f s (car time) after an over-the-limit answer" %
                                (now - last[0]))
            if self.account_limit is None:
                return None, problems
            self._account_answered = (now, time.time())
            text = ACCOUNT_LIMITS[self.account_limit]
        return _fleet_error(403, text), problems

    # The regional hosts.

    def _bearer_good(self, record):
        with self.lock:
            good = [] if self.access_token is None else ["Bearer " + self.access_token]
            if self.previous_token is not None and time.time() < self.previous_good_until:
                good.append("Bearer " + self.previous_token)
        return header(record, "Authorization") in good

    def fleet_api(self, listener, record, client_gone):
        url = urllib.parse.urlsplit(record["path"])
        route = self._route(listener, record)
        host = next(r for r, name in REGION_LISTENERS.items() if name == listener)
        not_found = _fleet_error(404, "not_found")
        if route is None:
            what = "an owner-API path on a Fleet API host" if url.path == "/api/1/products" \
                else "no such Fleet API path"
            return self._wrong(record, what, not_found)
        if Partner.route(url.path):
            return self.partner.answer(host, route, record)
        if TelemetryConfigs.route(url.path):
            if host != self.region:
                return self._answer(record, _fleet_error(
                    412, "user out of region, use base URL: " + self.hosts[self.region]))
            return self.telemetry.answer(host, route, record)
        if record["method"] != ROUTE_METHODS[route]:
            return self._wrong(record, "%s wants %s" % (url.path, ROUTE_METHODS[route]),
                               not_found)
        if not self._bearer_good(record):
            return self._wrong(record, "not the access token last issued",
                               _fleet_error(401, "invalid bearer token"))
        problems = []
        if header(record, "Accept") != "application/json":
            problems.append("Accept is not application/json")
        if header(record, "Content-Type") is not None:
            problems.append("a Fleet API request with a Content-Type")
        refusal, more = self._account_refusal(record)
        problems += more
        if refusal is not None:
            return self._answer(record, refusal, problems)
        limited, more = self._limited(ROUTE_KINDS[route], record)
        problems += more
        if limited is not None:
            return self._answer(record, limited, problems)

        if route == "region":
            if url.query:
                problems.append("a query on " + url.path)
            return self._answer(record, json_answer(200, {"response": {
                "region": self.region, "fleet_api_base_url": self.hosts[self.region]}}), problems)
        if host != self.region:
            return self._answer(record, _fleet_error(
                412, "user out of region, use base URL: " + self.hosts[self.region]),
                problems + ["a %s-region host for an account in region %s" % (host, self.region)])
        if route == "vehicles":
            if url.query:
                problems.append("a query on " + url.path)
            vehicles = self.car.products()
            self.script.annotate(record, seen={"state": vehicles["response"][0]["state"]})
            return self._answer(record, json_answer(200, vehicles), problems)

        vehicle = url.path.split("/")[4]
        if vehicle != str(VEHICLE_ID):
            return self._answer(record, not_found, problems + ["no vehicle with id " + vehicle])
        if route == "command":
            return self._answer(record, json_answer(200, {"response": {
                "result": False, "reason": "vehicle commands need a signed command"}}),
                problems + ["a vehicle command (carwatch sends none)"])
        if route == "wake_up":
            if url.query:
                problems.append("a query on " + url.path)
            if record["body_b64"]:
                problems.append("wake_up with a body")
            return self._answer(record, json_answer(200, {"response": self.car.wake_up()}),
                                problems)
        return self._vehicle_data(record, url, problems)

    def _vehicle_data(self, record, url, problems):
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        names = [k for k, _ in query]
        asked = set()
        if names != ["endpoints"]:
            problems.append("vehicle_data query %s, not endpoints alone" % names)
        for name, value in query:
            if name == "endpoints":
                asked |= set(value.split(";"))
        # location_data (for MQTT_LOCATION) rides on the same read; without it the Fleet API's
        # drive_state holds no location.
        located = "location_data" in asked
        asked.discard("location_data")
        if asked != ASKED_GROUPS:
            problems.append("vehicle_data asks for %s, not %s" %
                            (sorted(asked), sorted(ASKED_GROUPS)))
        data, shown = self.car.vehicle_data()
        if data is None:
            return self._answer(record, _fleet_error(
                408, "vehicle unavailable: vehicle is offline or asleep"), problems)
        # Without endpoints the service sends every group; with them, only those asked.
        if "endpoints" in names:
            for group in GROUPS:
                if group not in asked:
                    del data[group]
            if not located and "drive_state" in data:
                data["drive_state"] = {k: v for k, v in data["drive_state"].items()
                                       if k not in ("latitude", "longitude", "heading")}
        self.script.annotate(record, seen={
            "state": data["state"],
            **{k: data.get("drive_state", {}).get(k) for k in ("shift_state", "power")},
            "locked": data.get("vehicle_state", {}).get("locked"),
            **{k: data.get("charge_state", {}).get(k) for k in ("charging_state", "battery_level",
                                                                "charge_energy_added")}})
        answer = json_answer(200, {"response": data})
        if shown is not None:
            answer.after = lambda: self.car.follow(shown)
        return self._answer(record, answer, problems)

    # The sign-in page.

    def authorize(self, record, client_gone):
        url = urllib.parse.urlsplit(record["path"])
        page = lambda status, text: Response({  # noqa: E731
            "status": status, "headers": {"Content-Type": "text/html; charset=utf-8"},
            "body": "<html><body><p>%s</p></body></html>" % text})
        if url.path != "/oauth2/v3/authorize":
            return self._wrong(record, "no such sign-in path", page(404, "Not found"))
        if record["method"] != "GET":
            return self._wrong(record, "the sign-in page wants GET", page(405, "Not allowed"))
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        params = dict(query)
        problems = []
        if [k for k, _ in query] != AUTHORIZE_PARAMS:
            problems.append("authorize parameters %s, not %s" % ([k for k, _ in query],
                                                                  AUTHORIZE_PARAMS))
        # Never sent on to an address the application did not register.
        if params.get("client_id") != self.client_id:
            return self._wrong(record, "not the application's client_id",
                               page(400, "We don't recognize this client_id"))
        redirect = params.get("redirect_uri")
        if redirect != self.redirect_uri:
            return self._wrong(record, "not the registered redirect_uri",
                               page(400, "The redirect_uri is not registered"))

        def back(**fields):
            sep = "&" if "?" in redirect else "?"
            return Response({"status": 302, "headers": {
                "Location": redirect + sep + urllib.parse.urlencode(fields)}})

        state = params.get("state", "")
        if not state:
            problems.append("no state")
        if params.get("response_type") != "code":
            return self._answer(record, back(error="unsupported_response_type", state=state),
                                problems + ["response_type is not code"])
        challenge = params.get("code_challenge", "")
        if params.get("code_challenge_method") != "S256" or \
                not re.fullmatch(r"[A-Za-z0-9_-]{43}", challenge):
            return self._answer(record, back(error="invalid_request",
                                             error_description="PKCE with S256 is required",
                                             state=state),
                                problems + ["no S256 code challenge"])
        scopes = params.get("scope", "").split(" ")
        if params.get("scope") != SCOPES:
            problems.append("scope %r, not %r" % (params.get("scope"), SCOPES))
        if not {"openid", "offline_access"} <= set(scopes):
            problems.append("without offline_access no refresh token is issued")
        code = "NA_" + secrets.token_hex(24)
        with self.fleet_lock:
            self.codes[code] = {"challenge": challenge, "redirect_uri": redirect,
                                "time": time.time(), "used": False}
        self.terminal.show("auth", "the owner signed in; sent back with a code")
        # As the real page does, the address carries more than the code and the state.
        return self._answer(record, back(locale="en-US", code=code, state=state,
                                         issuer="https://auth.tesla.com/oauth2/v3"), problems)

    # The token endpoint.

    def auth(self, record, client_gone):
        path = urllib.parse.urlsplit(record["path"]).path
        if path != "/oauth2/v3/token" or record["method"] != "POST":
            return self._wrong(record, "no such authentication path or method",
                               json_answer(404, {"error": "not_found"}))
        if not (header(record, "Content-Type") or "").startswith(
                "application/x-www-form-urlencoded"):
            return self._wrong(record, "a Fleet token request that is not a form",
                               _oauth_error(400, "invalid_request", "The request is malformed"))
        problems = []
        if header(record, "Authorization") is not None:
            problems.append("a token request with an Authorization header")
        try:
            fields = urllib.parse.parse_qsl(record["body"], keep_blank_values=True,
                                            strict_parsing=True)
        except ValueError:
            return self._wrong(record, "a form body that does not parse",
                               _oauth_error(400, "invalid_request", "The request is malformed"))
        names = [k for k, _ in fields]
        form = dict(fields)
        if len(form) != len(fields):
            problems.append("a form field given twice")
        if form.get("client_id") != self.client_id:
            return self._wrong(record, "not the application's client_id", _oauth_error(
                401, "invalid_client", "We don't recognize this client_id"))
        grant = form.get("grant_type")
        if grant == "refresh_token":
            if names != ["grant_type", "client_id", "refresh_token"]:
                problems.append("refresh form fields %s" % names)
            return self._refresh(record, form.get("refresh_token", ""), problems)
        if grant == "authorization_code":
            return self._exchange(record, names, form, problems)
        if grant == "client_credentials":
            return self.partner.token(record, names, form, problems)
        return self._wrong(record, "grant_type %r" % grant, _oauth_error(
            400, "unsupported_grant_type", "The grant type is not supported"))

    def _refresh(self, record, token, problems):
        with self.fleet_lock:
            unavailable = time.time() < self.token_unavailable_until
        if unavailable:
            return self._answer(record, _oauth_error(503, "temporarily_unavailable",
                                                     "The service is unavailable"), problems)
        with self.fleet_lock:
            live = token in self.live_refresh
            spent = self.spent_refresh.get(token)
            if live:
                self.live_refresh.discard(token)
                self.spent_refresh[token] = time.time()
        if not live:
            what = "a refresh token used before (%.1f s ago); they are single-use" % (
                time.time() - spent) if spent else "not a refresh token this service issued"
            return self._wrong(record, what, _oauth_error(
                400, "invalid_grant", "The refresh token is invalid, expired or was used before"))
        answer = self._issue()
        with self.fleet_lock:
            self.successors[token] = json.loads(answer.body)["refresh_token"]
            lose = self.token_lose > 0
            if lose:
                self.token_lose -= 1
                self.lost_rotations.append(json.loads(answer.body)["refresh_token"])
            delay = self.token_delay
        if lose:
            # Rotated here, and the answer lost on its way: no client can recover from that.
            self.terminal.show("auth", "rotated, and the answer was lost")
            return self._answer(record, Response({"drop": True}), problems)
        answer.delay = delay
        return self._answer(record, answer, problems)

    def set_token_service(self, body):
        unknown = set(body) - {"delay", "lose", "unavailable_for"}
        if unknown:
            raise ValueError("unknown token service fields: " + ", ".join(sorted(unknown)))
        with self.fleet_lock:
            if "delay" in body:
                self.token_delay = float(body["delay"])
            if "lose" in body:
                self.token_lose = int(body["lose"])
            if "unavailable_for" in body:
                self.token_unavailable_until = time.time() + float(body["unavailable_for"])
            return {"delay": self.token_delay, "lose": self.token_lose,
                    "unavailable_for": max(0.0, self.token_unavailable_until - time.time()),
                    "lost_rotations": list(self.lost_rotations)}

    def _exchange(self, record, names, form, problems):
        expected = ["grant_type", "client_id"] + (["client_secret"] if self.client_secret else []) \
            + ["code", "code_verifier", "redirect_uri", "audience"]
        if names != expected:
            problems.append("code exchange form fields %s, not %s" % (names, expected))
        if self.client_secret and form.get("client_secret") != self.client_secret:
            return self._wrong(record, "not the application's client_secret", _oauth_error(
                401, "invalid_client", "We don't recognize this client_id and client_secret "
                                       "combination"))
        audience = form.get("audience")
        if audience not in set(REAL_HOSTS.values()) | set(self.hosts.values()):
            problems.append("audience %r is no regional Fleet API host" % audience)
        code = form.get("code", "")
        with self.fleet_lock:
            grant = self.codes.get(code)
            used = grant is not None and grant["used"]
            if grant is not None:
                grant["used"] = True
        bad_code = _oauth_error(400, "invalid_auth_code",
                                "The authorization code is invalid or has expired")
        if grant is None:
            return self._wrong(record, "not a code the sign-in page gave", bad_code)
        if used:
            return self._wrong(record, "a sign-in code exchanged before", bad_code)
        if time.time() > grant["time"] + CODE_LIFETIME:
            return self._wrong(record, "an expired sign-in code", bad_code)
        if form.get("redirect_uri") != grant["redirect_uri"]:
            return self._wrong(record, "not the redirect_uri of the sign-in", _oauth_error(
                400, "invalid_grant", "redirect_uri does not match the authorization request"))
        verifier = form.get("code_verifier", "")
        if not _UNRESERVED.fullmatch(verifier):
            return self._wrong(record, "a code_verifier that is not 43 to 128 unreserved "
                                       "characters", _oauth_error(
                                           400, "invalid_request", "code_verifier is malformed"))
        if s256(verifier) != grant["challenge"]:
            return self._wrong(record, "the code_verifier does not match the code_challenge",
                               _oauth_error(400, "invalid_grant", "PKCE verification failed"))
        return self._answer(record, self._issue(), problems)

    def _issue(self):
        """A new access token and refresh token; the refresh token is live until its one use."""
        access, refresh = self._mint_tokens()
        with self.fleet_lock:
            self.live_refresh.add(refresh)
        self.terminal.show("auth", "issued a new access token and refresh token")
        return json_answer(200, {"access_token": access, "refresh_token": refresh,
                                 "id_token": "eyJ" + secrets.token_urlsafe(40),
                                 "expires_in": 28800, "token_type": "Bearer"})

    # The control API's /fleet calls (FleetControl) and /info.

    def fleet_get(self, path, query):
        if path == "/fleet/billing":
            return 200, self.billing()
        if path == "/fleet/partner":
            return 200, self.partner.control_get()
        if path == "/fleet/telemetry":
            return 200, self.telemetry.control_get()
        if path == "/fleet/tokens":
            with self.fleet_lock:
                return 200, {"live_refresh": sorted(self.live_refresh),
                             "spent_refresh": sorted(self.spent_refresh),
                             "successors": dict(self.successors),
                             "lost_rotations": list(self.lost_rotations),
                             "codes": len(self.codes),
                             "codes_used": sum(1 for c in self.codes.values() if c["used"])}
        return None

    def fleet_post(self, path, body):
        if path == "/fleet/rate-limit":
            return 200, self.inject_429(body)
        if path == "/fleet/account":
            return 200, self.set_account_limit(body)
        if path == "/fleet/token":
            return 200, self.set_token_service(body)
        if path == "/fleet/telemetry":
            return 200, self.telemetry.control_post(body)
        if path in ("/fleet/partner", "/fleet/published"):
            return 200, self.partner.control_post(path, body)
        return None

    def info(self):
        return dict(super().info(), fleet={
            "client_id": self.client_id, "redirect_uri": self.redirect_uri,
            "region": self.region, "hosts": self.hosts})


class FleetControl(Control):
    """The control API with the Fleet calls:

      GET  /fleet/billing       {"calls": {"list", "data", "wake", "command"}: billed answers (below
                                500) by kind, "statuses": {kind: {status: n}}, "region_lookups"}
      GET  /fleet/tokens        {"live_refresh": [...], "spent_refresh": [...], "successors":
                                {spent: the token its refresh issued}, "lost_rotations",
                                "codes", "codes_used"}: the refresh tokens that can still be used
                                once, those used, and the sign-in codes given and exchanged
      POST /fleet/rate-limit    {"kind": "list"|"data"|"wake"|"command", "count": N (1),
                                "reset": S (60), "retry_after": S (none)}: the next N calls of
                                that kind get 429 with RateLimit-Limit, -Remaining and -Reset
                                (car seconds) and Retry-After when given
      POST /fleet/account       {"limit": "exceeded"|"disabled"|null}: every call on a regional
                                host gets 403 with that account text until null
      GET  /fleet/partner       {"registrations": {region: registrations answered 200},
                                "accounts": {region: [domains]}, "partner_tokens": [...]}
      POST /fleet/partner       {"refuse": {region: {"status": N, "error": text} or null}}:
                                every registration in that region gets that answer, or no more
      POST /fleet/published     {"serve": "key", "pem": text} | {"serve": "other"} |
                                {"serve": "none"}: what the application's domain serves at the
                                key's address (that text, a key of no one's, or a 404)
      POST /fleet/token         {"delay": S, "lose": N, "unavailable_for": S} (each optional):
                                a refresh's answer held back S real seconds after the rotation;
                                the next N rotations' answers dropped after the rotation (their
                                tokens listed in "lost_rotations"); 503 without a rotation for
                                S real seconds from now. Answers the settings and the lost list
      GET  /fleet/telemetry     the streaming configurations held per VIN (claims, synced), the
                                key and firmware the car reports, refused tokens with reasons
      POST /fleet/telemetry     {"key_paired": b, "firmware": text, "limit_reached": b,
                                "errors": [...], "synced": b} (each optional): the car's virtual
                                key, its firmware, a car whose configuration slots are full, the
                                partner's telemetry errors, and a configuration taken or not
    A call of a kind before its 429's reset, or any call within 15 car minutes of a 403, is
    recorded as a problem (unless its connection was made before that answer went out)."""

    def get(self, path, query):
        if path.startswith("/fleet/"):
            return self.server.sim.fleet_get(path, query)
        return super().get(path, query)

    def post(self, path, body):
        if path.startswith("/fleet/"):
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
            return self.server.sim.fleet_post(path, body)
        return super().post(path, body)
