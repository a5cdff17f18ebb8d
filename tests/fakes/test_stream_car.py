#!/usr/bin/env python3
"""The simulated car's stream (sim/stream.py, sim/wire.py) on its own: its writers against
bytes written by hand from the protocol's tables, and the car against a small receiver of this
test's (mutual TLS, acks on demand) for its connection, its first records, its resends, its
sleep and its reconnects.

    python3 tests/fakes/test_stream_car.py [-v]
"""

import asyncio
import os
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sim import stream, wire  # noqa: E402 - found through the line above
from sim.car import VIN, Car, Clock  # noqa: E402
from sim.terminal import Terminal  # noqa: E402

DEADLINE = 30.0


def fields(buf):
    """A protobuf message's fields as [(number, wire type, value)]: the test's own reader."""
    out, i = [], 0
    while i < len(buf):
        key, i = _varint(buf, i)
        number, kind = key >> 3, key & 7
        if kind == 0:
            v, i = _varint(buf, i)
        elif kind == 1:
            v, i = buf[i:i + 8], i + 8
        elif kind == 5:
            v, i = buf[i:i + 4], i + 4
        elif kind == 2:
            n, i = _varint(buf, i)
            v, i = buf[i:i + n], i + n
        else:
            raise ValueError("wire type %d" % kind)
        out.append((number, kind, v))
    return out


def _varint(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def datum_keys(payload):
    """The Field numbers of a Payload's data, and whether it says is_resend."""
    keys = [fields(v)[0][2] for n, _, v in fields(payload) if n == 1]
    return keys, any(n == 4 and v == 1 for n, _, v in fields(payload))


class Writers(unittest.TestCase):
    """The writers give the bytes the tables say, worked out by hand."""

    def test_values(self):
        # Each: Payload{1: Datum{1: key, 2: Value{member}}}, then an empty created_at (2).
        double = struct.pack("<d", 71.5).hex()
        cases = [
            # Gear D: shift_state_value (9) = 5.
            ([("Gear", ("enum", "ShiftState", "D"))], "0a06" "080a" "1202" "4805"),
            # BatteryLevel 71.5: double_value (5, fixed64).
            ([("BatteryLevel", ("double", 71.5))], "0a0d" "082a" "1209" "29" + double),
            # Location: location_value (7) {latitude 1.0, longitude -2.0}.
            ([("Location", ("location", 1.0, -2.0))],
             "0a18" "0815" "1214" "3a12" "09" + struct.pack("<d", 1.0).hex() + "11"
             + struct.pack("<d", -2.0).hex()),
            # DoorState: door_value (21, a two-byte tag) with PassengerFront (3), TrunkRear (6).
            ([("DoorState", ("doors", {"PassengerFront": True, "TrunkRear": True}))],
             "0a0b" "083a" "1207" "aa0104" "1801" "3001"),
            # invalid (10) true; a negative int_value (2) in ten bytes; a string_value (1).
            ([("InsideTemp", ("invalid",)), ("ChargeLimitSoc", ("int", -1)),
              ("Version", ("string", "2024.8"))],
             "0a06" "0855" "1202" "5001"
             "0a0f" "0826" "120b" "10" + "ff" * 9 + "01"
             "0a0c" "0844" "1208" "0a06" + "2024.8".encode().hex()),
        ]
        for data, expected in cases:
            with self.subTest(data=data):
                self.assertEqual(wire.payload(data, 0).hex(), expected + "1200")

    def test_payload_time_and_resend(self):
        # created_at 1734567890123 ms: seconds 1734567890, nanos 123000000; is_resend (4) true.
        got = wire.payload([], 1734567890123, resend=True)
        seconds = wire.varint(1734567890).hex()
        nanos = wire.varint(123000000).hex()
        inner = "08" + seconds + "10" + nanos
        self.assertEqual(got.hex(), "12%02x" % (len(inner) // 2) + inner + "2001")

    def test_the_notes_ack_reads(self):
        # The ack for txid "0123" and topic "V" as the protocol's notes print it.
        ack = bytes.fromhex(
            "1400000000000e001800140010000f00080004000e000000140000002c000000000000051000000014"
            "000000000000000000000001000000560000000400000030313233000000000000000000000000")
        self.assertEqual(wire.read_envelope(ack), {"txid": "0123", "topic": "V", "type": 5})
        self.assertEqual(wire.read_envelope(wire.ack_message("0123", "V")),
                         {"txid": "0123", "topic": "V", "type": 5})

    def test_stream_message_by_hand(self):
        """The envelope's slots where the tables put them: root -> table -> vtable."""
        body = b"\x0a\x00"
        frame = wire.stream_message("t-1", "V", body, 1000, VIN)
        root = struct.unpack_from("<I", frame, 0)[0]
        vtable = root - struct.unpack_from("<i", frame, root)[0]
        size, _ = struct.unpack_from("<HH", frame, vtable)
        self.assertEqual(size, 4 + 2 * 5)  # five slots: txid, topic, type, message, message_id
        slots = struct.unpack_from("<5H", frame, vtable + 4)
        self.assertEqual(frame[root + slots[2]], 4)  # message_type FlatbuffersStream

        def vector(at):
            at += struct.unpack_from("<I", frame, at)[0]
            n = struct.unpack_from("<I", frame, at)[0]
            self.assertEqual(frame[at + 4 + n], 0)  # the builder's trailing zero
            return frame[at + 4:at + 4 + n]
        self.assertEqual(vector(root + slots[0]), b"t-1")
        self.assertEqual(vector(root + slots[1]), b"V")
        self.assertEqual(vector(root + slots[4]), b"")
        table = root + slots[3] + struct.unpack_from("<I", frame, root + slots[3])[0]
        tv = table - struct.unpack_from("<i", frame, table)[0]
        tslots = struct.unpack_from("<5H", frame, tv + 4)
        self.assertEqual(struct.unpack_from("<I", frame, table + tslots[0])[0], 1000)
        self.assertEqual(vector(table + tslots[2]), body)
        self.assertEqual(vector(table + tslots[4]), VIN.encode())

    def test_signals_of_a_parked_and_a_driving_car(self):
        car = Car(Clock(1), Terminal(Clock(1), False))
        parked = stream.signals(car.update({"phase": "parked"}))
        self.assertEqual(parked["Gear"], ("enum", "ShiftState", "P"))
        self.assertEqual(parked["VehicleSpeed"], ("double", 0.0))
        self.assertEqual(parked["Locked"], ("bool", True))
        driving = stream.signals(car.update({"phase": "driving"}))
        self.assertEqual(driving["Gear"], ("enum", "ShiftState", "D"))
        self.assertEqual(driving["VehicleSpeed"], ("double", 54.0))
        charging = stream.signals(car.update({"phase": "charging", "charge_state": {
            "fast_charger_present": True, "charge_energy_added": 3.5}}))
        self.assertEqual(charging["DetailedChargeState"],
                         ("enum", "DetailedChargeStateValue", "Charging"))
        self.assertEqual(charging["DCChargingEnergyIn"], ("double", 3.5))
        self.assertEqual(charging["ACChargingEnergyIn"], ("double", 0.0))
        for v in charging.values():
            wire.value(v)  # every signal has a Value member

    def test_fields_option(self):
        self.assertEqual(stream.parse_fields("Gear=1,VehicleSpeed=10"),
                         {"Gear": 1, "VehicleSpeed": 10})
        for bad in ("Nothing=1", "Gear=0.5"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                stream.parse_fields(bad)


class Receiver:
    """A receiver of the test's own on 127.0.0.1: mutual TLS against the car's CA, every frame
    kept, acked while `acking`."""

    def __init__(self, certs, car_certs):
        self.frames = []       # (connection number, envelope dict, payload keys, resend)
        self.connections = 0
        self.open = 0
        self.acking = True
        self.lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "server.pem"),
                                os.path.join(certs, "server.key"))
        context.load_verify_locations(os.path.join(car_certs, "car-ca.pem"))
        context.verify_mode = ssl.CERT_REQUIRED
        self.context = context
        ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait(DEADLINE)

    def _run(self, ready):
        import websockets
        asyncio.set_event_loop(self.loop)

        async def main():
            self.server = await websockets.serve(self._handle, "127.0.0.1", 0, ssl=self.context)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            await asyncio.Future()
        self.loop.run_until_complete(main())

    async def _handle(self, ws, path=None):
        with self.lock:
            self.connections += 1
            self.open += 1
            n = self.connections
        try:
            async for frame in ws:
                message = wire.read_envelope(frame)
                keys, resend = datum_keys(message["payload"]) if message["topic"] == "V" \
                    else ([], False)
                with self.lock:
                    self.frames.append((n, message, keys, resend))
                    acking = self.acking
                if acking:
                    await ws.send(wire.ack_message(message["txid"], message["topic"]))
        except Exception:
            pass
        finally:
            with self.lock:
                self.open -= 1

    def snapshot(self):
        with self.lock:
            return list(self.frames)

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)


def wait_for(what, probe, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("no %s within %g s" % (what, timeout))


class TheCar(unittest.TestCase):
    """The streaming car against the receiver, at 60 times real time."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="carwatch-stream-car-")
        subprocess.run(["sh", os.path.join(HERE, "gen-certs.sh"), cls.dir], check=True,
                       stdout=subprocess.DEVNULL)
        cls.car_certs = stream.car_certs(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.receiver = Receiver(self.dir, self.car_certs)
        self.addCleanup(self.receiver.close)
        clock = Clock(60)
        self.car = Car(clock, Terminal(clock, False))
        self.car.update({"phase": "parked"})
        self.stop = threading.Event()
        self.addCleanup(self.stop.set)
        self.stream = stream.StreamingCar(
            self.car, clock, self.stop, self.car.terminal, os.path.join(self.dir, "ca.pem"),
            self.car_certs, {"Gear": 1, "VehicleSpeed": 10, "Locked": 1},
            ("127.0.0.1", self.receiver.port))
        threading.Thread(target=self.stream.run, daemon=True).start()

    def keys_after(self, n):
        return [(c, keys, resend) for c, _, keys, resend in self.receiver.snapshot()[n:]]

    def test_first_every_field_then_changes_then_sleep_and_wake(self):
        first = wait_for("the first record", lambda: self.keys_after(0))[0]
        self.assertEqual(sorted(first[1]), sorted([wire.FIELDS["Gear"], wire.FIELDS["Locked"],
                                                   wire.FIELDS["VehicleSpeed"]]))
        self.assertFalse(first[2])
        n = len(self.receiver.snapshot())
        self.car.update({"phase": "driving"})  # Gear, speed and Locked change
        change = wait_for("the drive's record", lambda: self.keys_after(n))[0]
        self.assertIn(wire.FIELDS["Gear"], change[1])
        frame = self.receiver.snapshot()[0][1]
        self.assertRegex(frame["txid"], r"^[0-9a-f]{22}-\d{9}$")
        # Asleep: the connection closes and nothing more is sent.
        self.car.update({"phase": "offline"})
        wait_for("the connection closed", lambda: self.receiver.open == 0)
        self.assertFalse(self.stream.report()["connected"])
        n = len(self.receiver.snapshot())
        self.car.update({"phase": "parked"})
        again = wait_for("a record after the wake", lambda: self.keys_after(n))[0]
        self.assertEqual(again[0], 2)  # on a second connection, every field again
        self.assertEqual(len(again[1]), 3)
        # The receiver has the record before the car has its ack.
        wait_for("the record after the wake acked", lambda: self.stream.report()["unacked"] == [])

    def test_unacked_resent_with_the_latest_values(self):
        wait_for("the first record acked", lambda: self.stream.report()["records"]
                 and self.stream.report()["records"][0]["acked"])
        self.receiver.acking = False
        n = len(self.receiver.snapshot())
        self.car.update({"phase": "driving"})
        wait_for("the drive's record", lambda: self.keys_after(n))
        resent = wait_for("a resend", lambda: [k for k in self.keys_after(n) if k[2]])[0]
        self.assertIn(wire.FIELDS["Gear"], resent[1])
        self.receiver.acking = True
        wait_for("every record acked", lambda: not self.stream.report()["unacked"])

    def test_dropped_connection_reopened_and_unacked_resent(self):
        wait_for("the first record", lambda: self.keys_after(0))
        self.receiver.acking = False
        n = len(self.receiver.snapshot())
        self.car.update({"phase": "driving"})
        wait_for("the drive's record", lambda: self.keys_after(n))
        self.receiver.acking = True
        self.stream.control({"drop": True})
        resent = wait_for("a resend on a new connection",
                          lambda: [k for k in self.keys_after(n) if k[0] == 2 and k[2]])[0]
        self.assertIn(wire.FIELDS["Gear"], resent[1])
        self.assertEqual(self.stream.report()["connects"], 2)

    def test_a_lost_ack_is_a_resend(self):
        wait_for("the first record acked", lambda: self.stream.report()["records"]
                 and self.stream.report()["records"][0]["acked"])
        self.stream.control({"drop_acks": 1})
        n = len(self.receiver.snapshot())
        self.car.update({"phase": "driving"})
        resent = wait_for("a resend", lambda: [k for k in self.keys_after(n) if k[2]])[0]
        self.assertIn(wire.FIELDS["Gear"], resent[1])
        records = self.stream.report()["records"]
        self.assertTrue(any(r.get("ack_dropped") for r in records))
        wait_for("every record acked", lambda: not self.stream.report()["unacked"])


class Rules(unittest.TestCase):
    """When one field is sent: its interval, its minimum delta (metres for a location), its
    resend interval."""

    def test_due(self):
        d = ("double", 10.0)
        here, near, far = ("location", 37.5, 127.0), ("location", 37.50001, 127.0), \
            ("location", 37.501, 127.0)
        cases = [
            # rule, last sent (value, car time), value now, car time now, sent?
            (stream.Rule(1), None, d, 0, True),                        # the connection's first
            (stream.Rule(10), (("double", 9.0), 100), d, 105, False),  # changed, within
            (stream.Rule(10), (("double", 9.0), 100), d, 110, True),   # changed, interval past
            (stream.Rule(10), (d, 100), d, 500, False),                # unchanged: never again
            (stream.Rule(1, 0.5), (("double", 9.7), 0), d, 5, False),  # below the delta
            (stream.Rule(1, 0.5), (("double", 9.5), 0), d, 5, True),   # the delta reached
            (stream.Rule(1, 0.5), (("enum", "ShiftState", "P"), 0),
             ("enum", "ShiftState", "D"), 5, True),                    # no delta for a word
            (stream.Rule(1, 50), (here, 0), near, 5, False),           # about 1 m
            (stream.Rule(1, 50), (here, 0), far, 5, True),             # about 111 m
            (stream.Rule(10, 0, 60), (d, 0), d, 59, False),            # unchanged, resend due
            (stream.Rule(10, 0, 60), (d, 0), d, 60, True),             # at 60 s
            (stream.Rule(10, 1, 60), (("double", 9.9), 0), d, 60, True),  # a small change too
        ]
        for rule, last, value, now, sent in cases:
            with self.subTest(rule=rule.__dict__, last=last, value=value, now=now):
                self.assertEqual(stream.due(rule, last, value, now), sent)

    def test_a_configuration_names_the_plan(self):
        plan = stream.configured_plan({
            "hostname": "car.example", "port": 8443, "ca": "PEM",
            "fields": {"Gear": {"interval_seconds": 1},
                       "Odometer": {"interval_seconds": 60, "minimum_delta": 0.1},
                       "Unknown": {"interval_seconds": 1}},
            "delivery_policy": "latest"})
        self.assertEqual((plan.target, plan.server_name, plan.ca, plan.resends),
                         (("127.0.0.1", 8443), "car.example", "PEM", True))
        self.assertEqual({n: (r.interval, r.delta) for n, r in plan.fields.items()},
                         {"Gear": (1, 0), "Odometer": (60, 0.1)})
        # Without a port the car connects to 443; without "latest" it does not resend.
        other = stream.configured_plan({"hostname": "car.example", "fields": {}})
        self.assertEqual((other.target, other.resends), (("127.0.0.1", 443), False))


class Configs:
    """What the Fleet API's configurations give the car: the one it has taken, or None."""

    def __init__(self):
        self.config = None

    def streaming(self):
        return self.config


class ConfiguredCar(unittest.TestCase):
    """A car given fields of its own (Gear, VehicleSpeed, Locked) and no target, then a
    configuration: it follows the configuration alone."""

    SCALE = 60

    @classmethod
    def setUpClass(cls):
        TheCar.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.receiver = Receiver(self.dir, self.car_certs)
        self.addCleanup(self.receiver.close)
        clock = Clock(self.SCALE)
        self.car = Car(clock, Terminal(clock, False))
        self.car.update({"phase": "parked"})
        self.configs = Configs()
        self.stop = threading.Event()
        self.addCleanup(self.stop.set)
        self.stream = stream.StreamingCar(
            self.car, clock, self.stop, self.car.terminal, os.path.join(self.dir, "ca.pem"),
            self.car_certs, {"Gear": 1, "VehicleSpeed": 10, "Locked": 1}, None,
            configs=self.configs)
        threading.Thread(target=self.stream.run, daemon=True).start()
        with open(os.path.join(self.dir, "ca.pem")) as f:
            self.ca = f.read()

    def configure(self, fields, **more):
        # The receiver's certificate names localhost: the car checks it for the configured name.
        self.configs.config = dict({"hostname": "localhost", "port": self.receiver.port,
                                    "ca": self.ca, "fields": fields}, **more)

    def sent(self, name):
        """(car seconds, value) of each record the car sent that held `name`."""
        return [(r["created_at_ms"] / 1000, r["fields"][name])
                for r in self.stream.report()["records"] if name in r["fields"]]

    def test_only_the_configured_fields_each_at_most_once_per_interval(self):
        self.configure({"Gear": {"interval_seconds": 1}, "VehicleSpeed": {"interval_seconds": 30},
                        "Odometer": {"interval_seconds": 1, "minimum_delta": 0.5}},
                       delivery_policy="latest")
        first = wait_for("the first record", lambda: self.receiver.snapshot())[0]
        self.assertEqual(sorted(first[2]), sorted(wire.FIELDS[n] for n in
                                                  ("Gear", "VehicleSpeed", "Odometer")))
        # A drive: Locked changes (not configured), the speed every 3 car seconds, the odometer
        # by 0.1 a step.
        self.car.update({"phase": "driving"})
        odometer = self.car.snapshot()["vehicle_state"]["odometer"]
        for i in range(60):
            odometer += 0.1
            self.car.update({"drive_state": {"speed": 20 + i},
                             "vehicle_state": {"odometer": round(odometer, 1)}})
            time.sleep(3 / self.SCALE)
        wait_for("the drive's last speed", lambda: any(
            v == ["double", 79.0] for _, v in self.sent("VehicleSpeed")))
        records = self.stream.report()["records"]
        self.assertFalse([r for r in records if set(r["fields"]) - {
            "Gear", "VehicleSpeed", "Odometer"}], "a field the configuration leaves out")
        self.assertTrue(any(v == ["enum", "ShiftState", "D"] for _, v in self.sent("Gear")))
        speeds = self.sent("VehicleSpeed")
        self.assertGreaterEqual(len(speeds), 3, speeds)   # changes held back, not lost
        self.assertLess(len(speeds), 60 * 3 / 30 + 3, speeds)
        gaps = [b[0] - a[0] for a, b in zip(speeds, speeds[1:])]
        self.assertGreaterEqual(min(gaps), 30 - 1, gaps)  # created_at is in whole ms
        odometers = [v[1] for _, v in self.sent("Odometer")]
        steps = [round(b - a, 1) for a, b in zip(odometers, odometers[1:])]
        self.assertTrue(steps and min(steps) >= 0.5, odometers)

    def test_a_configuration_without_latest_resends_nothing_and_removed_gives_back_the_car_s(self):
        self.receiver.acking = False
        self.configure({"Gear": {"interval_seconds": 1}})
        wait_for("the first record", lambda: self.receiver.snapshot())
        self.car.update({"phase": "driving"})
        wait_for("the drive's record", lambda: len(self.receiver.snapshot()) >= 2)
        report = self.stream.report()
        self.assertEqual((report["configured"], report["fields"], report["unacked"]),
                         (True, ["Gear"], []))
        # Removed: a new connection, nowhere to go (no target of its own); pointed at the
        # receiver, it streams its own fields again, and resends.
        self.configs.config = None
        wait_for("the connection closed", lambda: self.receiver.open == 0)
        self.stream.control({"target": ["127.0.0.1", self.receiver.port]})
        n = len(self.receiver.snapshot())
        again = wait_for("a record of the car's own", lambda: self.receiver.snapshot()[n:])[0]
        self.assertEqual(sorted(again[2]), sorted(wire.FIELDS[f] for f in
                                                  ("Gear", "VehicleSpeed", "Locked")))
        self.assertFalse(self.stream.report()["configured"])
        wait_for("the unacked kept for a resend", lambda: self.stream.report()["unacked"])

    def test_the_car_trusts_only_the_configured_ca(self):
        with open(os.path.join(self.dir, "untrusted-ca.pem")) as f:
            self.configure({"Gear": {"interval_seconds": 1}})
            self.configs.config["ca"] = f.read()
        wait_for("a refused connection", lambda: self.stream.report()["failures"])
        self.assertEqual(self.receiver.snapshot(), [])
        self.assertIn("CERTIFICATE_VERIFY_FAILED", self.stream.report()["failures"][0]["error"])


if __name__ == "__main__":
    unittest.main()
