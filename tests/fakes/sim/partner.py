"""The Fleet application's one-time steps (simulator.py --fleet): the partner token (the
client-credentials grant on the token endpoint), the partner account per region
(POST /api/1/partner_accounts and GET /api/1/partner_accounts/public_key on each regional host),
and the application's domain, whose "domain" listener serves the public key at
/.well-known/appspecific/com.tesla.3p.public-key.pem.

What the real service does, as reported: a registration fetches the key from the domain and
answers the account with the key's point as hex in "public_key"; registering a domain again
answers 200 with the same account ("created_at" of the first time, "updated_at" of now); a key
that cannot be fetched is refused with "Public key download failed for <url>, error: ...". The
key lookup's answer for a domain with no key is not documented; here it is a 404.

Partner calls are not billed here (the maker's billing names vehicle data, wake-ups, commands and
streaming).
"""

import base64
import datetime
import json
import re
import secrets
import threading
import urllib.parse

from fake_server import Response

from .answers import header, json_answer

KEY_PATH = "/.well-known/appspecific/com.tesla.3p.public-key.pem"
PARTNER_FORM = ["grant_type", "client_id", "client_secret", "scope", "audience"]
PARTNER_SCOPES = "openid vehicle_device_data"
# SubjectPublicKeyInfo of a prime256v1 key up to its point, which is all that follows it.
P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
# A key nobody has the private half of: what a domain that serves "another key" serves.
OTHER_KEY = """-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEiluEYptSOtn7On1Ns3GpuoCi8Ne/
P881LiskUHU2IC50SIQD0hgLJjmtQ+PmkbQ1jZfTUhM3pGX8qIpadoQKkg==
-----END PUBLIC KEY-----
"""


def point_hex(pem):
    """The uncompressed point of a PEM prime256v1 public key, as hex; None for anything else."""
    match = re.search(r"-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", pem or "", re.S)
    if not match:
        return None
    try:
        der = base64.b64decode("".join(match.group(1).split()), validate=True)
    except ValueError:
        return None
    if not der.startswith(P256_SPKI_PREFIX) or len(der) != len(P256_SPKI_PREFIX) + 65:
        return None
    return der[len(P256_SPKI_PREFIX):].hex()


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds") \
        .replace("+00:00", "Z")


def _fleet_error(status, error):
    return json_answer(status, {"response": None, "error": error, "error_description": "",
                                "txid": secrets.token_hex(16)})


class Partner:
    """The partner side of a FleetSimulator `sim`: its hosts, client ID and secret, and what has
    been registered where."""

    def __init__(self, sim, app_domain):
        self.sim = sim
        self.app_domain = app_domain
        self.lock = threading.Lock()
        self.tokens = {}         # partner token -> the audience it was issued for
        self.accounts = {}       # region -> {domain: account}
        self.registrations = {}  # region -> POSTs answered 200
        self.refusals = {}       # region -> (status, error) every registration there gets
        self.serving = "none"    # the domain's key: "key" (self.pem), "other", or "none" (404)
        self.pem = ""

    # The domain's listener.

    def published_key(self, record, client_gone):
        path = urllib.parse.urlsplit(record["path"]).path
        self.sim.script.annotate(record, route="published_key")
        if record["method"] != "GET" or path != KEY_PATH:
            return self.sim._wrong(record, "no such path on the application's domain",
                                   Response({"status": 404, "body": "Not found"}))
        with self.lock:
            serving, pem = self.serving, self.pem
        if serving == "none":
            return self.sim._answer(record, Response({"status": 404, "body": "Not found"}))
        return self.sim._answer(record, Response({
            "status": 200, "headers": {"Content-Type": "application/x-pem-file"},
            "body": OTHER_KEY if serving == "other" else pem}))

    def _served_hex(self):
        with self.lock:
            return point_hex(OTHER_KEY if self.serving == "other" else self.pem) \
                if self.serving != "none" else None

    # The token endpoint's client-credentials grant.

    def token(self, record, names, form, problems):
        if names != PARTNER_FORM:
            problems.append("partner token form fields %s, not %s" % (names, PARTNER_FORM))
        if not self.sim.client_secret or form.get("client_secret") != self.sim.client_secret:
            return self.sim._wrong(record, "not the application's client_secret", json_answer(
                401, {"error": "invalid_client", "error_description": "We don't recognize this "
                      "client_id and client_secret combination"}))
        if form.get("scope") != PARTNER_SCOPES:
            problems.append("partner token scope %r, not %r" % (form.get("scope"),
                                                                 PARTNER_SCOPES))
        audience = form.get("audience")
        if audience not in set(self.sim.hosts.values()):
            problems.append("partner token audience %r is no regional host here" % audience)
        token = "PT_" + secrets.token_hex(24)
        with self.lock:
            self.tokens[token] = audience
        self.sim.terminal.show("auth", "issued a partner token")
        return self.sim._answer(record, json_answer(200, {
            "access_token": token, "expires_in": 28800, "token_type": "Bearer"}), problems)

    # The regional hosts' partner routes.

    @staticmethod
    def route(path):
        if path == "/api/1/partner_accounts":
            return "partner_accounts"
        if path == "/api/1/partner_accounts/public_key":
            return "partner_key"
        return None

    def token_refusal(self, region, record):
        """None when the call carries a partner token for this region's host; the answer to it
        otherwise."""
        with self.lock:
            audience = self.tokens.get((header(record, "Authorization") or "")[len("Bearer "):])
        if audience is None:
            return self.sim._wrong(record, "not a partner token", _fleet_error(
                401, "invalid bearer token"))
        if audience != self.sim.hosts[region]:
            return self.sim._wrong(record, "a partner token for %s used at the %s host" %
                                   (audience, region), _fleet_error(401, "invalid audience"))
        return None

    def answer(self, region, route, record):
        url = urllib.parse.urlsplit(record["path"])
        problems = []
        refusal = self.token_refusal(region, record)
        if refusal is not None:
            return refusal
        if header(record, "Accept") != "application/json":
            problems.append("Accept is not application/json")
        if route == "partner_key":
            if record["method"] != "GET":
                return self.sim._wrong(record, url.path + " wants GET", _fleet_error(404,
                                                                                   "not_found"))
            query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            if [k for k, _ in query] != ["domain"]:
                problems.append("public_key query %s, not domain alone" % [k for k, _ in query])
            with self.lock:
                account = self.accounts.get(region, {}).get(dict(query).get("domain"))
            if account is None:
                return self.sim._answer(record, _fleet_error(404, "not_found"), problems)
            return self.sim._answer(record, json_answer(200, {"response": {
                "public_key": account["public_key"]}}), problems)
        if record["method"] != "POST":
            return self.sim._wrong(record, url.path + " wants POST", _fleet_error(404, "not_found"))
        if not (header(record, "Content-Type") or "").startswith("application/json"):
            problems.append("a registration that is not JSON")
        try:
            body = json.loads(record["body"] or "null")
        except ValueError:
            body = None
        domain = body.get("domain") if isinstance(body, dict) else None
        if not isinstance(body, dict) or set(body) != {"domain"}:
            problems.append("registration body %r, not {\"domain\": ...}" % (body,))
        with self.lock:
            refusal = self.refusals.get(region)
        if refusal is not None:
            return self.sim._answer(record, _fleet_error(*refusal), problems)
        if domain != self.app_domain:
            return self.sim._wrong(record, "not the application's domain", _fleet_error(
                400, "Invalid domain: %s. Ensure that domain is lowercase and starts without "
                     "https://" % domain))
        key = self._served_hex()
        if key is None:
            return self.sim._answer(record, _fleet_error(
                424, "Public key download failed for https://%s%s, error: not found" %
                (domain, KEY_PATH)), problems)
        now = _now()
        with self.lock:
            accounts = self.accounts.setdefault(region, {})
            account = accounts.get(domain) or {
                "account_id": secrets.token_hex(16), "domain": domain, "name": "carwatch",
                "description": "watches one car", "issuer": None, "csr": None,
                "client_id": self.sim.client_id, "ca": None, "created_at": now,
                "enterprise_tier": "discovery", "csr_updated_at": None}
            account.update(updated_at=now, public_key=key)
            accounts[domain] = account
            self.registrations[region] = self.registrations.get(region, 0) + 1
            answer = dict(account)
        self.sim.terminal.show("fleet", "registered %s in region %s" % (domain, region))
        return self.sim._answer(record, json_answer(200, {"response": answer}), problems)

    # The control API: /fleet/partner and /fleet/published.

    def control_get(self):
        with self.lock:
            return {"registrations": dict(self.registrations),
                    "accounts": {r: sorted(a) for r, a in self.accounts.items()},
                    "partner_tokens": sorted(self.tokens)}

    def control_post(self, path, body):
        if path == "/fleet/published":
            unknown = set(body) - {"serve", "pem"}
            if unknown or body.get("serve") not in ("key", "other", "none"):
                raise ValueError('{"serve": "key"|"other"|"none", "pem": text with "key"}')
            with self.lock:
                self.serving = body["serve"]
                self.pem = body.get("pem", "")
            return {"serve": self.serving}
        unknown = set(body) - {"refuse"}
        if unknown:
            raise ValueError("unknown partner fields: " + ", ".join(sorted(unknown)))
        with self.lock:
            for region, refusal in body.get("refuse", {}).items():
                if refusal is None:
                    self.refusals.pop(region, None)
                else:
                    self.refusals[region] = (int(refusal["status"]), str(refusal["error"]))
            return {"refuse": {r: list(v) for r, v in self.refusals.items()}}
