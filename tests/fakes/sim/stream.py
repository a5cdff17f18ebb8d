"""The car's own stream (--stream): while the car is awake it holds a WebSocket over mutual TLS
to carwatch's receiver, as the real car does, and sends its signals on change.

- It connects to wss://HOST:PORT/ with its client certificate (gen-car-certs.sh: the VIN as the
  Subject CN, from a throwaway CA shaped like the maker's product CAs), the headers the car
  sends (X-TXID, X-Network-Interface, Version), no subprotocol, no compression.
- A collector runs every half car second and sends one topic "V" record with every configured
  field whose value changed and whose interval has passed since it was last sent (the interval
  per field from --stream-fields, in car seconds). On each connection every field is sent once
  first, as the car's client does when it starts.
- Each record waits for its ack (an envelope of type 5 with its txid). One not acked within
  RESEND_AFTER car seconds (at least RESEND_REAL real seconds), or still unacked when a
  connection ends, is sent again: one record with is_resend true holding the latest value of
  every field that was unacked (the delivery policy "latest").
- Once a signed configuration has been sent through the Fleet API (sim/telemetry_config.py) and
  the car has taken it, the car follows it instead: it connects to the configured port on this
  machine under the configured host name, trusts only the configured CA chain, sends only the
  configured fields, each at most once per its interval_seconds, a numeric change smaller than
  its minimum_delta not at all (metres for Location), an unchanged value again after its
  resend_interval_seconds, and resends unacked data only with the delivery policy "latest". A
  configuration taken, changed or removed ends the connection; the next one follows the new
  plan (without a configuration, the target and fields given above).
- A car that falls asleep or goes offline closes its connection and sends nothing until it is
  online again; a dropped connection is opened again after a pause that doubles from one car
  second up to 30.

The control API's /stream (see report() and control()) points it at a receiver, silences it,
drops its connection or its next acks, sends an alert, and lists every record sent."""

import asyncio
import json
import os
import secrets
import ssl
import threading
import time
import uuid

from . import wire
from .car import VIN

COLLECT_EVERY = 0.5    # car seconds between the collector's flushes
RESEND_AFTER = 30.0    # car seconds an unacked record waits before it is sent again
RESEND_REAL = 2.0      # real seconds at least, so that a busy machine's slow ack is no resend
BACKOFF_FIRST, BACKOFF_MAX = 1.0, 30.0  # car seconds between connection attempts
MIN_REAL = 0.02        # real seconds: the shortest wait at any time scale
CLIENT_VERSION = "1.2.0"

# The fields a car is configured with for carwatch (car seconds between two sends of each).
DEFAULT_FIELDS = {
    "Gear": 1, "VehicleSpeed": 10, "Odometer": 60, "Location": 10, "GpsHeading": 30,
    "BatteryLevel": 60, "RatedRange": 60, "EstBatteryRange": 60, "IdealBatteryRange": 60,
    "ChargeLimitSoc": 60, "DetailedChargeState": 1,
    "ACChargingEnergyIn": 60, "DCChargingEnergyIn": 60, "ACChargingPower": 60,
    "DCChargingPower": 60, "TimeToFullCharge": 60, "FastChargerPresent": 1, "Locked": 1,
    "DoorState": 1, "FdWindow": 1, "FpWindow": 1, "RdWindow": 1, "RpWindow": 1, "SentryMode": 1,
    "TpmsPressureFl": 60, "TpmsPressureFr": 60, "TpmsPressureRl": 60, "TpmsPressureRr": 60,
    "TpmsSoftWarnings": 60, "TpmsHardWarnings": 60, "InsideTemp": 300, "OutsideTemp": 300,
    "Version": 3600, "SoftwareUpdateVersion": 3600, "HvacPower": 1,
    "CabinOverheatProtectionMode": 60,
}


def parse_fields(text):
    """--stream-fields: "Name=SECONDS,..." (or "default"); ValueError for a field the car
    cannot stream or an interval below 1."""
    if text in (None, "", "default"):
        return dict(DEFAULT_FIELDS)
    fields = {}
    for item in text.split(","):
        name, _, seconds = item.strip().partition("=")
        if name not in wire.FIELDS:
            raise ValueError("the car cannot stream %r" % name)
        interval = float(seconds or 1)
        if interval < 1:
            raise ValueError("%s: an interval is at least 1 second" % name)
        fields[name] = interval
    return fields


class Rule:
    """When the car sends one field: at most once per `interval` car seconds, a numeric change
    smaller than `delta` not at all, an unchanged value again after `resend` car seconds."""

    def __init__(self, interval, delta=0.0, resend=None):
        self.interval, self.delta, self.resend = float(interval), float(delta or 0), resend


def rules_of(fields):
    """{name: Rule} from --stream-fields' {name: seconds} or a configuration's `fields`
    ({name: {"interval_seconds", "minimum_delta", "resend_interval_seconds"}}); a field this
    car cannot stream is left out, as a car leaves out what it does not have."""
    out = {}
    for name, rule in fields.items():
        if name not in wire.FIELDS:
            continue
        if isinstance(rule, dict):
            out[name] = Rule(rule.get("interval_seconds", 1), rule.get("minimum_delta", 0),
                             rule.get("resend_interval_seconds"))
        else:
            out[name] = Rule(rule)
    return out


def metres(a, b):
    """The distance between two ("location", latitude, longitude) values."""
    import math
    la1, lo1, la2, lo2 = map(math.radians, (a[1], a[2], b[1], b[2]))
    h = math.sin((la2 - la1) / 2) ** 2 + \
        math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * 6371000.0 * math.asin(math.sqrt(min(1.0, h)))


def below_delta(rule, before, now):
    """Whether the change from `before` to `now` is too small for the rule to send."""
    if not rule.delta or before[0] != now[0]:
        return False
    if now[0] == "location":
        return metres(before, now) < rule.delta
    if now[0] in ("int", "long", "float", "double"):
        return abs(now[1] - before[1]) < rule.delta
    return False


def due(rule, last, value, now):
    """Whether a field whose value is now `value` is sent at car time `now`, `last` being its
    (value, car time) when last sent on this connection (None: never)."""
    if last is None:
        return True
    if now - last[1] < rule.interval:
        return False
    if value == last[0] or below_delta(rule, last[0], value):
        return rule.resend is not None and now - last[1] >= rule.resend
    return True


class Plan:
    """What the car does on a connection: where to (host, port), the name it checks the
    receiver's certificate for and the CA it trusts (None: the simulator's own), the fields'
    rules, and whether unacked data is resent."""

    def __init__(self, target, fields, server_name=None, ca=None, resends=True, configured=False):
        self.target, self.fields = target, fields
        self.server_name, self.ca = server_name, ca
        self.resends, self.configured = resends, configured

    def key(self):
        return (self.target, self.server_name, self.ca, self.resends,
                sorted((n, r.interval, r.delta, r.resend) for n, r in self.fields.items()))


def configured_plan(config):
    """The plan a taken configuration asks for: its port on this machine (the configured host
    name stands for it), its CA chain, its fields, its delivery policy."""
    return Plan(("127.0.0.1", int(config.get("port", 443))), rules_of(config.get("fields", {})),
                server_name=config.get("hostname"), ca=config.get("ca"),
                resends=config.get("delivery_policy") == "latest", configured=True)


def _window(v):
    return ("enum", "WindowState", "Closed" if not v else "Opened")


def signals(snapshot):
    """The car's signals, as it streams them, from its data in the vehicle data's shape:
    {field name: tagged value (wire.py)}. A value the data does not hold is left out."""
    drive = snapshot.get("drive_state", {})
    vehicle = snapshot.get("vehicle_state", {})
    charge = snapshot.get("charge_state", {})
    climate = snapshot.get("climate_state", {})
    out = {}

    def number(name, v):
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            out[name] = ("double", float(v))

    gear = drive.get("shift_state")
    out["Gear"] = ("enum", "ShiftState", gear if gear in ("R", "N", "D") else "P")
    number("VehicleSpeed", drive.get("speed") or 0)
    number("Odometer", vehicle.get("odometer"))
    if drive.get("latitude") is not None and drive.get("longitude") is not None:
        out["Location"] = ("location", float(drive["latitude"]), float(drive["longitude"]))
    number("GpsHeading", drive.get("heading"))
    number("BatteryLevel", charge.get("battery_level"))
    number("RatedRange", charge.get("battery_range"))
    number("EstBatteryRange", charge.get("est_battery_range"))
    number("IdealBatteryRange", charge.get("ideal_battery_range"))
    if isinstance(charge.get("charge_limit_soc"), int):
        out["ChargeLimitSoc"] = ("int", charge["charge_limit_soc"])
    state = charge.get("charging_state")
    if state in wire.ENUMS["DetailedChargeStateValue"][1]:
        out["DetailedChargeState"] = ("enum", "DetailedChargeStateValue", state)
    fast = bool(charge.get("fast_charger_present"))
    out["FastChargerPresent"] = ("bool", fast)
    # The energy and power of the kind of charger the car is on; the other stays 0.
    energy, power = charge.get("charge_energy_added") or 0, charge.get("charger_power") or 0
    number("DCChargingEnergyIn" if fast else "ACChargingEnergyIn", energy)
    number("DCChargingPower" if fast else "ACChargingPower", power)
    number("ACChargingEnergyIn" if fast else "DCChargingEnergyIn", 0)
    number("ACChargingPower" if fast else "DCChargingPower", 0)
    number("TimeToFullCharge", charge.get("time_to_full_charge") or 0)
    if "locked" in vehicle:
        out["Locked"] = ("bool", bool(vehicle["locked"]))
    doors = {"DriverFront": "df", "DriverRear": "dr", "PassengerFront": "pf",
             "PassengerRear": "pr", "TrunkFront": "ft", "TrunkRear": "rt"}
    out["DoorState"] = ("doors", {name: bool(vehicle.get(key)) for name, key in doors.items()})
    for name, key in (("FdWindow", "fd_window"), ("FpWindow", "fp_window"),
                      ("RdWindow", "rd_window"), ("RpWindow", "rp_window")):
        out[name] = _window(vehicle.get(key))
    out["SentryMode"] = ("enum", "SentryModeState", "Armed" if vehicle.get("sentry_mode")
                         else "Off")
    for corner in ("fl", "fr", "rl", "rr"):
        number("TpmsPressure" + corner.capitalize(), vehicle.get("tpms_pressure_" + corner))
    tires = {"front_left": "fl", "front_right": "fr", "rear_left": "rl", "rear_right": "rr"}
    for kind in ("Soft", "Hard"):
        out["Tpms%sWarnings" % kind] = ("tires", {
            name: bool(vehicle.get("tpms_%s_warning_%s" % (kind.lower(), key)))
            for name, key in tires.items()})
    number("InsideTemp", climate.get("inside_temp"))
    number("OutsideTemp", climate.get("outside_temp"))
    if vehicle.get("car_version"):
        out["Version"] = ("string", vehicle["car_version"])
    update = vehicle.get("software_update") or {}
    if isinstance(update.get("version"), str):
        out["SoftwareUpdateVersion"] = ("string", update["version"])
    if "is_climate_on" in climate:
        out["HvacPower"] = ("enum", "HvacPowerState", "On" if climate["is_climate_on"] else "Off")
    overheat = climate.get("cabin_overheat_protection")
    if overheat in ("Off", "On", "FanOnly"):
        out["CabinOverheatProtectionMode"] = ("enum", "CabinOverheatProtectionModeState",
                                              overheat)
    return out


def tls_context(ca_file, cert_file=None, key_file=None, ca_pem=None):
    """The car's TLS: it trusts the receiver's CA (the file, or the PEM text `ca_pem`) and
    shows its own certificate (none when `cert_file` is None)."""
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH,
                                         cafile=None if ca_pem else ca_file, cadata=ca_pem)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(["http/1.1"])
    if cert_file:
        context.load_cert_chain(cert_file, key_file)
    return context


def headers():
    return {"X-TXID": str(uuid.uuid4()), "X-Network-Interface": "wifi", "Version": CLIENT_VERSION}


class StreamingCar:
    """The car's stream client; `run` in a thread of its own until `stop` is set."""

    def __init__(self, car, clock, stop, terminal, server_ca, car_certs, fields, target=None,
                 vin=VIN, configs=None):
        self.car = car
        self.configs = configs     # the Fleet API's TelemetryConfigs, or None
        self.clock = clock
        self.stop = stop
        self.terminal = terminal
        self.server_ca = server_ca
        self.car_certs = car_certs
        self.fields = fields
        self.vin = vin
        self.lock = threading.Lock()
        self.target = target       # (host, port) or None
        self.path = "/"
        self.cert = "car"          # the stem of the certificate it shows, in car_certs
        self.silent = False
        self.drop_acks = 0         # acks still to be ignored, as if lost on the way
        self.connected = False
        self.connects = 0
        self.failures = []         # [{"time", "error"}] of the connection attempts that failed
        self.records = []          # every record sent
        self.signals = 0           # data and alerts sent, each as the maker bills it
        self.plan = None           # the plan of the connection open now
        self.unacked = {}          # txid -> the record
        self.errors = 0            # error frames received
        self._prefix = secrets.token_hex(11)
        self._seq = 0
        self._last = {}            # field -> (value, car time sent) on this connection
        self._ws = None
        self._loop = None
        self._kick = None
        self._restart = False      # send every field again (after a silence)

    # Control.

    def report(self, since=0):
        with self.lock:
            plan = self.plan
            return {"connected": self.connected, "connects": self.connects,
                    "signals": self.signals,
                    "configured": plan.configured if plan else None,
                    "fields": sorted(plan.fields) if plan else None,
                    "target": list(self.target) if self.target else None, "cert": self.cert,
                    "silent": self.silent, "drop_acks": self.drop_acks, "errors": self.errors,
                    "unacked": sorted(self.unacked), "failures": self.failures[-20:],
                    "records": [dict(r) for r in self.records[since:]]}

    def control(self, body):
        """POST /stream: {"target": [HOST, PORT] or null, "path": P, "cert": STEM, "silent": B,
        "drop": true (the connection dropped), "drop_acks": N, "alert": {"name": N,
        "ended": B}}; answers the report without its records."""
        unknown = set(body) - {"target", "path", "cert", "silent", "drop", "drop_acks", "alert"}
        if unknown:
            raise ValueError("unknown stream fields: " + ", ".join(sorted(unknown)))
        if "cert" in body and not os.path.exists(os.path.join(self.car_certs,
                                                              body["cert"] + ".pem")):
            raise ValueError("no certificate %r" % body["cert"])
        alert = body.get("alert")
        if alert is not None and not isinstance(alert.get("name"), str):
            raise ValueError("an alert has a name")
        with self.lock:
            if "target" in body:
                self.target = tuple(body["target"]) if body["target"] else None
            self.path = body.get("path", self.path)
            self.cert = body.get("cert", self.cert)
            if "silent" in body:
                if self.silent and not body["silent"]:
                    self._restart = True
                self.silent = bool(body["silent"])
            self.drop_acks += int(body.get("drop_acks", 0))
            reconnect = body.get("drop") or "target" in body or "cert" in body or "path" in body
        if reconnect:
            self._call(self._drop)
        if alert is not None:
            self._call(lambda: self._send_alert(alert))
        report = self.report()
        del report["records"]
        return report

    def _call(self, fn):
        """Runs `fn` (or the coroutine it gives) on the client's loop."""
        loop = self._loop
        if loop is None:
            return

        def call():
            result = fn()
            if asyncio.iscoroutine(result):
                asyncio.ensure_future(result)
        loop.call_soon_threadsafe(call)

    # The client.

    def run(self):
        import websockets  # noqa: F401 - Debian's python3-websockets; only a streaming car needs it
        asyncio.run(self._main())

    def _wait(self, car_seconds):
        return max(MIN_REAL, self.clock.real(car_seconds))

    def _awake(self):
        with self.car.lock:
            return self.car.state == "online"

    def current_plan(self):
        """The configuration the car has taken, else the target and fields it was given."""
        config = self.configs.streaming() if self.configs is not None else None
        if config is not None:
            return configured_plan(config)
        with self.lock:
            return Plan(self.target, rules_of(self.fields))

    async def _main(self):
        self._loop = asyncio.get_running_loop()
        self._kick = asyncio.Event()
        backoff = BACKOFF_FIRST
        while not self.stop.is_set():
            plan = self.current_plan()
            if plan.target is None or not self._awake():
                await self._sleep(self._wait(COLLECT_EVERY))
                continue
            try:
                await self._connection(plan)
                backoff = BACKOFF_FIRST
            except Exception as e:  # any failure of a connection is the car's to retry
                with self.lock:
                    self.failures.append({"time": time.time(), "error": "%s: %s" % (
                        type(e).__name__, str(e)[:200])})
                    del self.failures[:-100]
            with self.lock:
                self.connected = False
                self._ws = None
            if self.stop.is_set():
                break
            if self._awake():
                await self._sleep(self._wait(backoff))
                backoff = min(BACKOFF_MAX, backoff * 2)

    async def _sleep(self, seconds):
        self._kick.clear()
        try:
            await asyncio.wait_for(self._kick.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    async def _connection(self, plan):
        import websockets
        with self.lock:
            stem, path = self.cert, self.path
        context = tls_context(self.server_ca, os.path.join(self.car_certs, stem + ".pem"),
                              os.path.join(self.car_certs, stem + ".key"), ca_pem=plan.ca)
        target = plan.target
        named = {"server_hostname": plan.server_name} if plan.server_name else {}
        async with websockets.connect(
                "wss://%s:%d%s" % (target[0], target[1], path), ssl=context,
                extra_headers=headers(), compression=None, open_timeout=10,
                ping_interval=None, max_size=1 << 20, user_agent_header=None, **named) as ws:
            with self.lock:
                self._ws = ws
                self.plan = plan
                self.connected = True
                self.connects += 1
                self._last = {}
            self.terminal.show("car", "streams to %s:%d%s" % (
                plan.server_name or target[0], target[1],
                " as configured" if plan.configured else ""))
            reader = asyncio.ensure_future(self._read(ws))
            try:
                await self._resend(ws)
                while not self.stop.is_set() and not reader.done():
                    if not self._awake():
                        self.terminal.show("car", "stops streaming: it sleeps")
                        await ws.close()
                        break
                    if self.current_plan().key() != plan.key():
                        self.terminal.show("car", "takes a new streaming plan")
                        await ws.close()
                        break
                    await self._collect(ws)
                    await asyncio.wait([reader], timeout=self._wait(COLLECT_EVERY))
                if reader.done():
                    reader.result()  # raises what ended the connection
            finally:
                reader.cancel()

    async def _read(self, ws):
        async for frame in ws:
            if not isinstance(frame, bytes):
                continue
            try:
                message = wire.read_envelope(frame)
            except (ValueError, IndexError, UnicodeDecodeError):
                continue
            with self.lock:
                record = self.unacked.get(message["txid"])
                if message["type"] == wire.ACK and record is not None:
                    if self.drop_acks > 0:
                        self.drop_acks -= 1
                        record["ack_dropped"] = True
                    else:
                        record["acked"] = time.time()
                        del self.unacked[message["txid"]]
                elif message["type"] == wire.STREAM:
                    self.errors += 1  # the receiver's error frame: the record stays unacked

    def _txid(self):
        self._seq += 1
        return "%s-%09d" % (self._prefix, self._seq)

    async def _send(self, ws, data, resend=False, topic="V", alert=None):
        """Sends one record (under no lock); remembers it, and for topic V waits for its ack."""
        now_ms = int(self.clock.now() * 1000)
        with self.lock:
            txid = self._txid()
        if topic == "V":
            body = wire.payload(data, now_ms, resend=resend)
        else:
            body = wire.alerts([alert], now_ms)
        frame = wire.stream_message(txid, topic, body, now_ms // 1000, self.vin)
        record = {"n": None, "txid": txid, "topic": topic, "created_at_ms": now_ms,
                  "resend": resend, "time": time.time(), "acked": None,
                  "fields": {name: list(v) for name, v in data}}
        if alert is not None:
            record["alert"] = {"name": alert[0], "started_at_ms": alert[1],
                               "ended_at_ms": alert[2]}
        with self.lock:
            record["n"] = len(self.records)
            self.records.append(record)
            self.signals += len(data) if topic == "V" else 1
            if topic == "V" and self.plan.resends:
                self.unacked[txid] = record
        await ws.send(frame)

    async def _collect(self, ws):
        """One flush: the fields that changed and whose interval has passed."""
        now = self.clock.now()
        current = signals(self.car.snapshot())
        with self.lock:
            if self.silent:
                return
            if self._restart:
                self._restart, self._last = False, {}
            sending = []
            for name, rule in self.plan.fields.items():
                v = current.get(name)
                if v is None:
                    continue
                if due(rule, self._last.get(name), v, now):
                    sending.append((name, v))
                    self._last[name] = (v, now)
            stale = [r for r in self.unacked.values()
                     if time.time() - r["time"] >= max(RESEND_REAL, self.clock.real(RESEND_AFTER))]
        if sending:
            await self._send(ws, sending)
        if stale:
            await self._resend(ws)

    async def _resend(self, ws):
        """Every record still unacked, as one record with the latest value of each of their
        fields and is_resend true."""
        current = signals(self.car.snapshot())
        with self.lock:
            if not self.unacked:
                return
            names = []
            for record in sorted(self.unacked.values(), key=lambda r: r["n"]):
                names += [n for n in record["fields"] if n not in names]
                record["replaced"] = True
            self.unacked.clear()
            data = [(n, current[n]) for n in names if n in current]
            for n, v in data:
                self._last[n] = (v, self.clock.now())
        if data:
            await self._send(ws, data, resend=True)

    async def _send_alert(self, alert):
        with self.lock:
            ws = self._ws
        if ws is None:
            return
        now_ms = int(self.clock.now() * 1000)
        entry = (alert["name"], now_ms, now_ms if alert.get("ended") else None)
        try:
            await self._send(ws, [], topic="alerts", alert=entry)
        except Exception:  # a connection that ended meanwhile: the alert is lost, as a test sees
            pass

    def _drop(self):
        with self.lock:
            ws = self._ws
        if ws is not None and ws.transport is not None:
            ws.transport.abort()
        if self._kick is not None:
            self._kick.set()


def start(sim, args, stop, server_ca):
    """--stream: the car's stream client in a thread of its own; the simulator's `stream`."""
    sim.stream = None
    if args.stream is None:
        return None
    target = None
    if args.stream:
        host, _, port = args.stream.rpartition(":")
        target = (host, int(port))
    sim.stream = StreamingCar(sim.car, sim.clock, stop, sim.terminal, server_ca,
                              args.stream_certs, parse_fields(args.stream_fields), target,
                              configs=getattr(sim, "telemetry", None))
    threading.Thread(target=sim.stream.run, daemon=True).start()
    return sim.stream


def stream_get(sim, query):
    """GET /stream?since=N."""
    if getattr(sim, "stream", None) is None:
        return 404, {"error": "the car does not stream (no --stream)"}
    return 200, sim.stream.report(int(query.get("since", 0)))


def stream_post(sim, body):
    """POST /stream."""
    if getattr(sim, "stream", None) is None:
        return 404, {"error": "the car does not stream (no --stream)"}
    return 200, sim.stream.control(body)


def describe(record):
    """A record in one line, for a test's failure message."""
    return json.dumps({k: record.get(k) for k in ("n", "txid", "resend", "fields", "acked")})


GEN_CAR_CERTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "gen-car-certs.sh")


def car_certs(certs, given=None):
    """The car's certificates: `given`, or made (once) in certs/car for the simulated car's VIN
    and the account's other car."""
    from .car import Car
    directory = given or os.path.join(certs, "car")
    import subprocess
    subprocess.run(["sh", GEN_CAR_CERTS, directory, VIN, Car.OTHER_VIN], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return directory


def free_port():
    """A port that was free a moment ago, on 127.0.0.1."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def carwatch_settings(certs, car_certs_dir, listen):
    """carwatch's receiver settings for a car that streams to `listen` (HOST:PORT): the
    listeners' throwaway certificate (gen-certs.sh) and the car's CA (gen-car-certs.sh)."""
    return {"TELEMETRY_LISTEN": listen,
            "TELEMETRY_CERT": os.path.abspath(os.path.join(certs, "server.pem")),
            "TELEMETRY_KEY": os.path.abspath(os.path.join(certs, "server.key")),
            "TELEMETRY_CAR_CA": os.path.abspath(os.path.join(car_certs_dir, "car-ca.pem"))}
