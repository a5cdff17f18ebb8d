#!/usr/bin/env python3
"""End-to-end tests of the car's stream: the simulated car (tests/fakes/sim/stream.py, its own
protobuf and FlatBuffers writers) streams over mutual TLS to carwatch-stream, alone and under
carwatch on the Fleet API road, in a time running faster.

    python3 tests/e2e/test_stream.py --carwatch build/carwatch [-v] [unittest names]

carwatch-stream is the one beside --carwatch. The receiver alone: what the car sends arrives as
its lines, acked; a lost ack is a resend; a car asleep disconnects; every refusal (no
certificate, another CA, another VIN, an expired certificate, plain HTTP, another path) is closed
before a message is read, with a line naming the peer. Under carwatch: a day streamed (a drive
told within 5 s of the car's record, its end, a charge's start and end, an alert) without a
read, a stream that goes silent (reads resume, then stop again), the receiver killed in a drive
(the drive's end still told once), a resend after a lost ack (told once). Every wait has a
deadline; none waits for a fixed time.
"""

import asyncio
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above
import test_e2e  # noqa: E402 - the binary and the throwaway CA, from the shared main
from sim import stream, wire  # noqa: E402
from sim.car import VIN  # noqa: E402

DEADLINE = 60.0
TOLD_WITHIN = 5.0   # real seconds from the car's record to the text
CLIENT_ID = "carwatch-e2e-stream"
REGISTERED = "텔레그램 등록 완료"
DRIVE = "운행이 시작 되었습니다."
DRIVE_END = "운행이 종료 되었습니다."
SILENT = "The car's stream has been silent"
SPEAKS = "The car's stream speaks again"
CAR_CERTS = None


def wait_for(what, probe, timeout=DEADLINE, describe=lambda: ""):
    return processes.wait_for(what, probe, timeout, describe)


def receiver_binary():
    return os.path.join(os.path.dirname(test_e2e.CARWATCH), "carwatch-stream")


def missing():
    """Why the suite cannot run here, or None."""
    if not os.access(receiver_binary(), os.X_OK):
        return "no carwatch-stream beside carwatch (the receiver is not built in this tree)"
    return None


def carwatch_streams():
    """The carwatch binary starts a receiver when told to (it knows TELEMETRY_LISTEN)."""
    with open(test_e2e.CARWATCH, "rb") as f:
        return b"TELEMETRY_LISTEN" in f.read()


def setUpModule():
    global CAR_CERTS
    CAR_CERTS = stream.car_certs(test_e2e.CERTS)


class Receiver:
    """carwatch-stream as a child of the test: its stdout lines (JSON), its log."""

    def __init__(self, workdir, vin=VIN):
        self.log_path = os.path.join(workdir, "receiver.err")
        self._err = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [receiver_binary(), "--listen", "127.0.0.1:0",
             "--cert", os.path.join(test_e2e.CERTS, "server.pem"),
             "--key", os.path.join(test_e2e.CERTS, "server.key"),
             "--car-ca", os.path.join(CAR_CERTS, "car-ca.pem"), "--vin", vin],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err)
        self.lock = threading.Lock()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = wait_for("the listening line", lambda: next(
            (l["port"] for l in self.records("listening")), None),
            describe=lambda: "; log: %s" % self.log()[-1000:])

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(json.loads(line))

    def records(self, kind=None):
        with self.lock:
            return [l for l in self.lines if kind is None or l["type"] == kind]

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Its stdin closed: it ends with status 0."""
        self.proc.stdin.close()
        try:
            status = self.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self._err.close()
        return status


def attempt(port, cert=None, path="/", tls=True):
    """One connection as a car (or not) would make it: (the client's own port, "answered" when
    a record sent got any reply, else "closed")."""
    import websockets
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    local = sock.getsockname()[1]
    context = None
    if tls:
        context = stream.tls_context(
            os.path.join(test_e2e.CERTS, "ca.pem"),
            *((os.path.join(CAR_CERTS, cert + ".pem"), os.path.join(CAR_CERTS, cert + ".key"))
              if cert else ()))
    frame = wire.stream_message("0" * 22 + "-000000001", "V",
                                wire.payload([("Gear", ("enum", "ShiftState", "D"))],
                                             int(time.time() * 1000)), int(time.time()), VIN)

    async def run():
        try:
            async with websockets.connect(
                    "%s://127.0.0.1:%d%s" % ("wss" if tls else "ws", port, path), sock=sock,
                    ssl=context, server_hostname="127.0.0.1" if tls else None,
                    extra_headers=stream.headers(), open_timeout=DEADLINE, compression=None,
                    ping_interval=None) as ws:
                await ws.send(frame)
                await asyncio.wait_for(ws.recv(), DEADLINE)
                return "answered"
        except (OSError, EOFError, asyncio.TimeoutError, ssl.SSLError,
                websockets.exceptions.WebSocketException):
            return "closed"
    return local, asyncio.run(run())


class ReceiverAlone(unittest.TestCase):
    """carwatch-stream with the simulated car, no carwatch: the pipe's lines are the test's."""

    SCALE = 30

    def setUp(self):
        reason = missing()
        if reason:
            self.skipTest(reason)
        self.dir = tempfile.mkdtemp(prefix="carwatch-e2e-stream-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.receiver = Receiver(self.dir)
        self.addCleanup(lambda: self.assertEqual(self.receiver.stop(), 0, self.receiver.log()))

    def start_car(self, fields="default"):
        self.sim = processes.Simulator(
            test_e2e.CERTS, self.SCALE, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(self.dir, "simulator.err"),
            args=["--stream", "127.0.0.1:%d" % self.receiver.port, "--stream-certs", CAR_CERTS,
                  "--stream-fields", fields],
            ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.addCleanup(self.sim.stop)

    def car_records(self):
        return self.sim.call("GET", "/stream")["records"]

    def data(self, **match):
        return [l for l in self.receiver.records("data")
                if all(l["signals"].get(k) == v for k, v in match.items())]

    def test_what_the_car_sends_arrives_as_lines_and_is_acked(self):
        self.start_car()
        self.sim.call("POST", "/car", {"phase": "parked", "vehicle_state": {
            "df": 1, "tpms_soft_warning_rl": True, "fd_window": 2}})
        connected = wait_for("the car connected", lambda: self.receiver.records("connected"))
        self.assertEqual(connected[0]["vin"], VIN)
        first = wait_for("the first record", lambda: self.data(Gear="P"))[0]
        record = next(r for r in self.car_records() if r["created_at_ms"] ==
                      first["created_at_ms"])
        self.assertFalse(first["resend"])
        self.assertEqual(first["vin"], VIN)
        signals = first["signals"]
        self.assertEqual(set(signals), set(record["fields"]))
        snapshot = self.sim.call("GET", "/car")
        vehicle = snapshot["vehicle_state"]
        self.assertEqual(signals["Location"], {"latitude": snapshot["drive_state"]["latitude"],
                                               "longitude": snapshot["drive_state"]["longitude"]})
        self.assertEqual(signals["Locked"], True)
        self.assertEqual(signals["Odometer"], vehicle["odometer"])
        self.assertEqual(signals["VehicleSpeed"], 0)
        self.assertEqual(signals["BatteryLevel"], 80)
        self.assertEqual(signals["ChargeLimitSoc"], 90)
        self.assertEqual(signals["DetailedChargeState"], "Disconnected")
        self.assertEqual(signals["SentryMode"], "Off")
        self.assertEqual(signals["FdWindow"], "Opened")
        self.assertEqual(signals["FpWindow"], "Closed")
        self.assertEqual(signals["DoorState"], {
            "DriverFront": True, "DriverRear": False, "PassengerFront": False,
            "PassengerRear": False, "TrunkFront": False, "TrunkRear": False})
        self.assertEqual(signals["TpmsSoftWarnings"], {
            "front_left": False, "front_right": False, "rear_left": True, "rear_right": False})
        self.assertEqual(signals["TpmsPressureRl"], vehicle["tpms_pressure_rl"])
        self.assertEqual(signals["Version"], vehicle["car_version"])
        # A drive: the changed fields only, within their intervals.
        self.sim.call("POST", "/car", {"phase": "driving"})
        drive = wait_for("the drive's record", lambda: self.data(Gear="D"))[0]
        self.assertNotIn("Version", drive["signals"])
        # The speed, held until its interval since the parked car's 0 has passed.
        wait_for("the speed", lambda: self.data(VehicleSpeed=54))
        wait_for("every record acked", lambda: not self.sim.call("GET", "/stream")["unacked"],
                 describe=lambda: "; %s" % self.sim.call("GET", "/stream"))
        # Asleep: the car goes away.
        self.sim.call("POST", "/car", {"phase": "offline"})
        gone = wait_for("the disconnection", lambda: self.receiver.records("disconnected"))
        self.assertEqual(gone[0]["vin"], VIN)

    def test_a_lost_ack_is_resent(self):
        self.start_car()
        self.sim.call("POST", "/car", {"phase": "parked"})
        wait_for("the first record acked", lambda: self.car_records() and all(
            r["acked"] for r in self.car_records()))
        self.sim.call("POST", "/stream", {"drop_acks": 1})
        self.sim.call("POST", "/car", {"phase": "driving"})
        resent = wait_for("a resend", lambda: [l for l in self.data(Gear="D") if l["resend"]])
        first = self.data(Gear="D")[0]
        self.assertFalse(first["resend"])
        self.assertGreater(resent[0]["created_at_ms"], first["created_at_ms"])
        wait_for("every record acked", lambda: not self.sim.call("GET", "/stream")["unacked"])

    def test_the_cars_alert_arrives_as_its_line(self):
        self.start_car()
        self.sim.call("POST", "/car", {"phase": "parked"})
        wait_for("the car streaming", lambda: self.sim.call("GET", "/stream")["connected"])
        self.sim.call("POST", "/stream", {"alert": {"name": "BMS_w035_SOC_Imbalance"}})
        line = wait_for("the alert's line", lambda: self.receiver.records("alerts"))[0]
        record = next(r for r in self.car_records() if r["topic"] == "alerts")
        self.assertEqual(line["vin"], VIN)
        self.assertEqual(line["created_at_ms"], record["created_at_ms"])
        self.assertEqual(record["alert"]["name"], "BMS_w035_SOC_Imbalance")
        self.assertEqual(line["alerts"], [record["alert"]])

    def test_every_refusal_closes_before_a_message_is_read(self):
        cases = [("no certificate", {}), ("another CA", {"cert": "otherca"}),
                 ("another VIN", {"cert": "othervin"}), ("an expired certificate",
                                                         {"cert": "expired"}),
                 ("plain HTTP", {"cert": "car", "tls": False}),
                 ("another path", {"cert": "car", "path": "/other"})]
        for name, how in cases:
            with self.subTest(name):
                local, outcome = attempt(self.receiver.port, **how)
                self.assertEqual(outcome, "closed")
                peer = "127.0.0.1:%d" % local
                line = wait_for("a log line naming %s" % peer, lambda: [
                    l for l in self.receiver.log().splitlines() if peer in l],
                    describe=lambda: "; log: %s" % self.receiver.log()[-2000:])
                self.assertEqual(len(line), 1, line)
        self.assertEqual(self.receiver.records("connected"), [])
        self.assertEqual(self.receiver.records("data"), [])
        # The car itself still gets in.
        local, outcome = attempt(self.receiver.port, cert="car")
        self.assertEqual(outcome, "answered")
        self.assertEqual(len(self.receiver.records("connected")), 1)
        self.assertIsNone(self.receiver.proc.poll())


class Streamed(unittest.TestCase):
    """carwatch on the Fleet API road with its receiver, the living car streaming to it."""

    SCALE = 10
    settings = {}
    fields = "default"

    def setUp(self):
        reason = missing() or (None if carwatch_streams() else
                               "this carwatch starts no receiver (no TELEMETRY_LISTEN)")
        if reason:
            self.skipTest(reason)
        self.dir = tempfile.mkdtemp(prefix="carwatch-e2e-streamed-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        listen = "127.0.0.1:%d" % stream.free_port()
        self.sim = processes.Simulator(
            test_e2e.CERTS, self.SCALE, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(self.dir, "simulator.err"),
            args=["--fleet", "--client-id", CLIENT_ID, "--living-car", "--stream", listen,
                  "--stream-certs", CAR_CERTS, "--stream-fields", self.fields],
            ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.addCleanup(self.sim.stop)
        settings = dict(self.sim.fleet_settings(client_id=CLIENT_ID),
                        **stream.carwatch_settings(test_e2e.CERTS, CAR_CERTS, listen),
                        **self.settings)
        self.run_ = processes.Carwatch(test_e2e.CARWATCH, os.path.join(self.dir, "run"),
                                       os.path.join(self.dir, "carwatch.out"), settings)
        self.addCleanup(self.stop)
        self.sim.call("POST", "/message", {"text": "안녕"})
        wait_for("registration", lambda: any(e["text"] == REGISTERED for e in self.sent()))

    def stop(self):
        self.assertEqual(self.run_.stop(DEADLINE), 0, self.run_.output()[-2000:])
        self.assertEqual(self.sim.call("GET", "/problems"), [])

    def car(self, **change):
        return self.sim.call("POST", "/car", change)

    def sent(self):
        return self.sim.call("GET", "/sent")

    def texts(self, part, after=0.0):
        return [e for e in self.sent() if part in e["text"] and e["time"] > after]

    def wait_text(self, part, after):
        return wait_for("a text %r" % part, lambda: (self.texts(part, after) or [None])[0],
                        describe=lambda: "; texts: %r; log: %s" % (
                            [e["text"] for e in self.sent()], self.run_.output()[-1500:]))

    def report(self):
        return self.sim.call("GET", "/stream")

    def record_with(self, after, name, value):
        """The first record the car sent after real time `after` with that field's value."""
        return wait_for("a record with %s %r" % (name, value), lambda: next(
            (r for r in self.report()["records"] if r["time"] > after and
             r["fields"].get(name) == value), None))

    def reads(self, after=0.0):
        return [r["time"] for r in self.sim.call("GET", "/requests")
                if r.get("route") == "vehicle_data" and r["time"] > after]

    def car_minutes_pass(self, minutes):
        """Until the simulator's request log shows `minutes` car minutes gone by (carwatch asks
        for the car list all the time)."""
        start = self.sim.call("GET", "/requests")[-1]["time"]
        wait_for("%g car minutes" % minutes, lambda: (
            self.sim.call("GET", "/requests")[-1]["time"] - start) * self.SCALE > minutes * 60)

    def told(self, part, after, name, value):
        """The text told for the car's record of name=value after `after`, within TOLD_WITHIN
        real seconds of the record."""
        record = self.record_with(after, name, value)
        text = self.wait_text(part, after)
        self.assertLessEqual(text["time"] - record["time"], TOLD_WITHIN, (record, text))
        return text

    def awake_and_streaming(self):
        self.car(phase="parked")
        wait_for("the car streaming", lambda: self.report()["connected"],
                 describe=lambda: "; its last failures: %s; carwatch: %s" % (
                     self.report()["failures"][-3:], self.run_.output()[-1500:]))
        wait_for("its first record acked", lambda: self.report()["records"] and
                 not self.report()["unacked"])

    def receiver_pid(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if name == "carwatch-stream" and ppid == self.run_.pid and \
                    not processes.gone(int(entry)):
                return int(entry)
        return None


class ADay(Streamed):
    settings = {"NOTICES": "tyres"}

    def test_a_day_streamed_without_a_read(self):
        self.awake_and_streaming()
        t = time.time()
        self.car(phase="driving")
        self.told(DRIVE, t, "Gear", ["enum", "ShiftState", "D"])
        t = time.time()
        self.car(vehicle_state={"tpms_soft_warning_fr": True, "tpms_pressure_fr": 2.4})
        self.told("공기압 경고", t, "TpmsSoftWarnings", ["tires", {
            "front_left": False, "front_right": True, "rear_left": False, "rear_right": False}])
        t = time.time()
        self.car(phase="parked")
        self.told(DRIVE_END, t, "Gear", ["enum", "ShiftState", "P"])
        t = time.time()
        self.car(phase="charging", charge_state={"charge_limit_soc": 90})
        self.told("충전 시작.", t, "DetailedChargeState",
                  ["enum", "DetailedChargeStateValue", "Charging"])
        t = time.time()
        self.car(phase="complete", battery_level=90, charge_energy_added=3.0)
        self.told("충전 종료.", t, "DetailedChargeState",
                  ["enum", "DetailedChargeStateValue", "Complete"])
        self.assertEqual(self.reads(), [])
        self.assertEqual(len(self.texts(DRIVE_END)), 1, [e["text"] for e in self.sent()])


class Silence(Streamed):
    SCALE = 30
    settings = {"TELEMETRY_SILENT_MINUTES": "1"}
    # The odometer of the driving car changes every few car seconds: a record every 10.
    fields = "Gear=1,Odometer=10,VehicleSpeed=10,BatteryLevel=60,Locked=1,DetailedChargeState=1"

    def test_reads_resume_while_silent_and_stop_when_it_speaks(self):
        self.awake_and_streaming()
        self.car(phase="driving")
        self.wait_text(DRIVE, 0)
        t = time.time()
        self.sim.call("POST", "/stream", {"silent": True})
        wait_for("a read of the silent car", lambda: self.reads(t))
        self.assertGreaterEqual((self.reads(t)[0] - t) * self.SCALE, 50)
        self.car_minutes_pass(2)
        self.assertEqual(self.lines(SILENT), 1)
        spoke = time.time()
        self.sim.call("POST", "/stream", {"silent": False})
        self.record_with(spoke, "Gear", ["enum", "ShiftState", "D"])
        # A read already on its way may still come; after that, none while it speaks.
        self.car_minutes_pass(0.5)
        quiet_from = time.time()
        self.car_minutes_pass(3)
        self.assertEqual(self.reads(quiet_from), [])
        self.assertEqual((self.lines(SILENT), self.lines(SPEAKS)), (1, 1))

    def lines(self, start):
        return sum(1 for l in self.run_.lines() if l.startswith(start))


class Interrupted(Streamed):
    SCALE = 30

    def drive(self):
        self.awake_and_streaming()
        self.car(phase="driving")
        self.wait_text(DRIVE, 0)

    def test_the_receiver_killed_mid_drive(self):
        self.drive()
        pid = wait_for("the receiver", self.receiver_pid)
        connects = self.report()["connects"]
        os.kill(pid, signal.SIGKILL)
        self.car(phase="parked")
        t = time.time()
        wait_for("another receiver", lambda: self.receiver_pid() not in (None, pid))
        wait_for("the car back on the stream", lambda: self.report()["connects"] > connects)
        self.wait_text(DRIVE_END, t - 1)
        self.car_minutes_pass(3)
        self.assertEqual(len(self.texts(DRIVE_END)), 1, [e["text"] for e in self.sent()])

    def test_a_resend_after_a_lost_ack_is_told_once(self):
        self.drive()
        self.sim.call("POST", "/stream", {"drop_acks": 1})
        t = time.time()
        self.car(phase="parked")
        wait_for("the resend acked", lambda: any(
            r["resend"] and r["acked"] and "Gear" in r["fields"] and r["time"] > t
            for r in self.report()["records"]))
        self.wait_text(DRIVE_END, t)
        self.car_minutes_pass(3)
        self.assertEqual(len(self.texts(DRIVE_END)), 1, [e["text"] for e in self.sent()])


if __name__ == "__main__":
    sys.argv[0] = __file__
    # The shared main runs the tests of the module it finds as __main__: this one.
    test_e2e.main()
