"""The Fleet API's streaming configuration (simulator.py --fleet): the signed configuration sent
for the car (POST /api/1/vehicles/fleet_telemetry_config_jws), read back and removed
(GET and DELETE /api/1/vehicles/{vin}/fleet_telemetry_config), the car's key and firmware
(POST /api/1/vehicles/fleet_status) and the car's telemetry errors (GET
/api/1/partner_accounts/fleet_telemetry_errors, with a partner token).

What the real service does, as reported: a token is verified against the application's key as
registered for the region; a car without the application's virtual key is skipped as
"missing_key", one whose firmware is older than 2024.26 as "unsupported_firmware"; a car that
already holds as many configurations as it can answers "updated_vehicles: 1" and then reads back
synced with no configuration and "limit_reached"; a configuration is synced once the car has been
online since it was sent (it takes it at its next connection to the maker). The unsigned path
answers 412 for applications that were not registered with a certificate request.

Configuration calls are not billed here (the maker's billing names vehicle data, wake-ups,
commands and streamed signals).
"""

import json
import re
import secrets
import threading
import time
import urllib.parse

from .answers import header, json_answer
from .car import VIN
from .jws import JwsRefused, verified_claims

MIN_FIRMWARE = (2024, 26)
# The names a configuration may ask for (the fields this fake's car can send, and a few more).
KNOWN_FIELDS = {
    "Gear", "VehicleSpeed", "Odometer", "Location", "GpsHeading", "BatteryLevel", "Soc",
    "EstBatteryRange", "RatedRange", "IdealBatteryRange", "ChargeState", "DetailedChargeState",
    "ChargeLimitSoc", "ACChargingEnergyIn", "DCChargingEnergyIn", "ACChargingPower",
    "DCChargingPower", "TimeToFullCharge", "ChargeAmps", "ChargerVoltage", "ChargePortDoorOpen",
    "FastChargerPresent", "Locked", "DoorState", "FdWindow", "FpWindow", "RdWindow", "RpWindow",
    "SentryMode", "TpmsPressureFl", "TpmsPressureFr", "TpmsPressureRl", "TpmsPressureRr",
    "TpmsSoftWarnings", "TpmsHardWarnings", "InsideTemp", "OutsideTemp", "Version",
    "SoftwareUpdateVersion", "VehicleName", "CarType", "HvacPowerState",
    "CabinOverheatProtectionMode", "PackVoltage", "PackCurrent", "EnergyRemaining",
    "EstimatedHoursToChargeTermination", "ChargerPhases", "LocatedAtHome",
}
CONFIG_KEYS = {"hostname", "port", "ca", "fields", "alert_types", "exp", "delivery_policy",
               "prefer_typed", "aud", "iss"}


def _fleet_error(status, error, description=""):
    return json_answer(status, {"response": None, "error": error,
                                "error_description": description,
                                "txid": secrets.token_hex(16)})


def firmware_tuple(version):
    parts = re.findall(r"\d+", version or "")
    return tuple(int(p) for p in parts[:2]) if len(parts) >= 2 else (0, 0)


def config_problem(claims, app_domain, now):
    """Why the service would refuse this configuration, or None."""
    unknown = set(claims) - CONFIG_KEYS
    if unknown:
        return "unknown configuration keys: " + ", ".join(sorted(unknown))
    hostname = claims.get("hostname")
    if not isinstance(hostname, str) or not hostname or "/" in hostname or ":" in hostname:
        return "hostname must be a DNS name without scheme or port"
    if app_domain and hostname != app_domain and not hostname.endswith("." + app_domain) and \
            hostname.split(".")[-2:] != app_domain.split(".")[-2:]:
        return "hostname domain does not match with partner account"
    port = claims.get("port", 443)
    if not isinstance(port, int) or isinstance(port, bool) or not 1 <= port <= 65535:
        return "port must be an integer from 1 to 65535"
    ca = claims.get("ca")
    if not isinstance(ca, str) or "-----BEGIN CERTIFICATE-----" not in ca:
        return "ca must hold the PEM certificates that issued the server's certificate"
    fields = claims.get("fields")
    if not isinstance(fields, dict) or not fields:
        return "fields must name at least one field"
    for name, rule in fields.items():
        if name not in KNOWN_FIELDS:
            return "unknown field " + name
        interval = rule.get("interval_seconds") if isinstance(rule, dict) else None
        if not isinstance(interval, int) or isinstance(interval, bool) or interval < 1:
            return "%s: interval_seconds must be a whole number of at least 1" % name
    exp = claims.get("exp")
    if not isinstance(exp, int) or exp <= now:
        return "exp must be a time in the future"
    return None


class TelemetryConfigs:
    """The configuration side of a FleetSimulator `sim`."""

    def __init__(self, sim):
        self.sim = sim
        self.lock = threading.Lock()
        self.key_paired = True
        self.firmware = "2025.2.6 abcdef123456"
        self.limit_reached = False
        self.configs = {}      # VIN -> {"config": claims or None, "synced": bool, "sent": time}
        self.errors = []       # what fleet_telemetry_errors answers
        self.refusals = []     # (time, reason) of tokens refused
        self.created = 0       # configurations accepted

    @staticmethod
    def route(path):
        if path == "/api/1/vehicles/fleet_telemetry_config_jws":
            return "telemetry_config_jws"
        if path == "/api/1/vehicles/fleet_telemetry_config":
            return "telemetry_config_unsigned"
        if path == "/api/1/vehicles/fleet_status":
            return "fleet_status"
        if path == "/api/1/partner_accounts/fleet_telemetry_errors":
            return "telemetry_errors"
        if re.fullmatch(r"/api/1/vehicles/[^/]+/fleet_telemetry_config", path):
            return "telemetry_config"
        return None

    def _registered_key(self, region):
        account = self.sim.partner.accounts.get(region, {}).get(self.sim.partner.app_domain)
        return bytes.fromhex(account["public_key"]) if account else None

    def _car_online(self):
        car = self.sim.car
        with car.lock:
            return car.state == "online"

    def _json_body(self, record, problems):
        if not (header(record, "Content-Type") or "").startswith("application/json"):
            problems.append("a configuration call whose body is not JSON")
        try:
            body = json.loads(record["body"] or "null")
        except ValueError:
            body = None
        return body if isinstance(body, dict) else None

    def answer(self, region, route, record):
        """The answer on a regional host; the caller has checked the host's region."""
        url = urllib.parse.urlsplit(record["path"])
        problems = []
        if route == "telemetry_errors":
            refusal = self.sim.partner.token_refusal(region, record)
            if refusal is not None:
                return refusal
            with self.lock:
                errors = list(self.errors)
            return self.sim._answer(record, json_answer(200, {"response": {
                "fleet_telemetry_errors": errors}}))
        if not self.sim._bearer_good(record):
            return self.sim._wrong(record, "not the access token last issued",
                                   _fleet_error(401, "invalid bearer token"))
        if header(record, "Accept") != "application/json":
            problems.append("Accept is not application/json")
        wants = {"telemetry_config_jws": ("POST",), "telemetry_config_unsigned": ("POST",),
                 "fleet_status": ("POST",), "telemetry_config": ("GET", "DELETE")}[route]
        if record["method"] not in wants:
            return self.sim._wrong(record, "%s wants %s" % (url.path, "/".join(wants)),
                                   _fleet_error(404, "not_found"))
        if route == "telemetry_config_unsigned":
            return self.sim._answer(record, _fleet_error(
                412, "This endpoint must be called through the Vehicle Command HTTP Proxy"),
                problems + ["the unsigned configuration path"])
        if route == "telemetry_config":
            vin = url.path.split("/")[4]
            if vin != VIN:
                return self.sim._answer(record, _fleet_error(404, "not_found"),
                                        problems + ["no car with VIN " + vin])
            if record["method"] == "DELETE":
                with self.lock:
                    removed = 1 if self.configs.pop(vin, None) is not None else 0
                return self.sim._answer(record, json_answer(200, {"response": {
                    "updated_vehicles": removed}}), problems)
            return self.sim._answer(record, json_answer(200, {"response": self.read(vin)}),
                                    problems)
        body = self._json_body(record, problems)
        vins = body.get("vins") if body else None
        if not isinstance(vins, list) or not all(isinstance(v, str) for v in vins):
            return self.sim._answer(record, _fleet_error(400, "invalid_request",
                                                         "vins must be a list of VINs"),
                                    problems + ["no vins list"])
        if route == "fleet_status":
            with self.lock:
                paired = self.key_paired
                firmware = self.firmware
            ours = [v for v in vins if v == VIN]
            return self.sim._answer(record, json_answer(200, {"response": {
                "key_paired_vins": ours if paired else [],
                "unpaired_vins": [] if paired else ours,
                "vehicle_info": {v: {"firmware_version": firmware,
                                     "vehicle_command_protocol_required": True,
                                     "safety_screen_streaming_toggle_enabled": None,
                                     "fleet_telemetry_version": "1.0.2",
                                     "total_number_of_keys": 3,
                                     "discounted_device_data": False} for v in ours}}}),
                problems)
        return self._create(region, record, body, vins, problems)

    def _create(self, region, record, body, vins, problems):
        if set(body) != {"vins", "token"}:
            problems.append("configuration body keys %s, not vins and token" % sorted(body))
        registered = self._registered_key(region)
        try:
            if registered is None:
                raise JwsRefused("the application has no key registered in region " + region)
            claims = verified_claims(body.get("token"), registered)
            reason = config_problem(claims, self.sim.partner.app_domain, int(time.time()))
            if reason is None and claims.get("aud") != "com.tesla.fleet.TelemetryClient":
                reason = "aud is not com.tesla.fleet.TelemetryClient"
            if reason is not None:
                raise JwsRefused(reason)
        except JwsRefused as refused:
            with self.lock:
                self.refusals.append((time.time(), str(refused)))
            self.sim.terminal.show("fleet", "refused a streaming configuration: %s" % refused)
            return self.sim._answer(record, _fleet_error(400, "invalid_config", str(refused)),
                                    problems)
        skipped = {"missing_key": [], "unsupported_hardware": [], "unsupported_firmware": []}
        updated = 0
        with self.lock:
            for vin in vins:
                if vin != VIN:
                    skipped["unsupported_hardware"].append(vin)   # no such car on the account
                elif not self.key_paired:
                    skipped["missing_key"].append(vin)
                elif firmware_tuple(self.firmware) < MIN_FIRMWARE:
                    skipped["unsupported_firmware"].append(vin)
                else:
                    updated += 1
                    self.created += 1
                    self.configs[vin] = {"config": None if self.limit_reached else claims,
                                         "synced": False, "sent": time.time()}
        self.sim.terminal.show("fleet", "streaming configuration for %d car(s)" % updated)
        response = {"updated_vehicles": updated}
        if any(skipped.values()):
            response["skipped_vehicles"] = skipped
        return self.sim._answer(record, json_answer(200, {"response": response}), problems)

    def read(self, vin):
        """What GET fleet_telemetry_config answers now; a car online since the configuration was
        sent has taken it."""
        online = self._car_online()
        with self.lock:
            held = self.configs.get(vin)
            if held is not None and online:
                held["synced"] = True
            if held is None:
                return {"synced": True, "config": None, "limit_reached": self.limit_reached,
                        "key_paired": self.key_paired}
            return {"synced": held["synced"], "config": held["config"],
                    "limit_reached": self.limit_reached, "key_paired": self.key_paired}

    def streaming(self):
        """The configuration the car follows: once it has been online since the configuration
        was sent, it has taken it. None when it holds none (never sent, removed, or refused for
        the limit)."""
        online = self._car_online()
        with self.lock:
            held = self.configs.get(VIN)
            if held is not None and online:
                held["synced"] = True
            return held["config"] if held and held["synced"] else None

    # The control API: GET and POST /fleet/telemetry.

    def control_get(self):
        with self.lock:
            return {"key_paired": self.key_paired, "firmware": self.firmware,
                    "limit_reached": self.limit_reached, "created": self.created,
                    "configs": {v: dict(c) for v, c in self.configs.items()},
                    "refusals": [r for _, r in self.refusals], "errors": list(self.errors)}

    def control_post(self, body):
        unknown = set(body) - {"key_paired", "firmware", "limit_reached", "errors", "synced"}
        if unknown:
            raise ValueError("unknown telemetry fields: " + ", ".join(sorted(unknown)))
        with self.lock:
            if "key_paired" in body:
                self.key_paired = bool(body["key_paired"])
            if "firmware" in body:
                self.firmware = str(body["firmware"])
            if "limit_reached" in body:
                self.limit_reached = bool(body["limit_reached"])
            if "errors" in body:
                self.errors = list(body["errors"])
            if "synced" in body:
                for held in self.configs.values():
                    held["synced"] = bool(body["synced"])
        return self.control_get()
