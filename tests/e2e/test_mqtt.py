#!/usr/bin/env python3
"""End-to-end tests of the car's state on MQTT: the carwatch binary against the simulator and
Debian's mosquitto (tests/fakes/broker.py), read back with mosquitto_sub.

    python3 tests/e2e/test_mqtt.py --carwatch build/carwatch [-v] [unittest names]

A simulated day's values and events with Home Assistant's discovery; the last will of a killed
carwatch; the broker restarted in the middle of a drive; TLS with the throwaway CA (and a CA
that does not vouch for the broker); a refused password; a broker that never answers; and
`carwatch check`'s line for the broker.
"""

import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import broker as mqtt  # noqa: E402 - found through the line above
import processes  # noqa: E402
import test_e2e  # noqa: E402 - the binary, the throwaway CA and the shared steps

from sim.car import VIN  # noqa: E402

DEADLINE = test_e2e.DEADLINE
PREFIX = "carwatch/" + VIN + "/"
NODE = "carwatch_" + VIN.lower()
WAKE = test_e2e.WAKE
DRIVE_START = "운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다."
DRIVE_END = "운행이 종료 되었습니다.\r\n현재 배터리는 74% 입니다."
CHARGE_START = "충전 시작.\r\n현재 배터리는 74% 입니다. \r\n "

# Every entity, as the documentation lists them: (component, object, device class, unit).
ENTITIES = [
    ("sensor", "state", None, None),
    ("sensor", "battery_level", "battery", "%"),
    ("sensor", "range", "distance", "km"),
    ("sensor", "charging_state", None, None),
    ("sensor", "charge_power", "power", "kW"),
    ("sensor", "energy_added", "energy", "kWh"),
    ("sensor", "time_to_full", "duration", "h"),
    ("binary_sensor", "plugged_in", "plug", None),
    ("sensor", "charge_limit", None, "%"),
    ("sensor", "shift_state", None, None),
    ("sensor", "speed", "speed", "km/h"),
    ("sensor", "odometer", "distance", "km"),
    ("binary_sensor", "locked", "lock", None),
    ("binary_sensor", "doors", "door", None),
    ("sensor", "open_doors", None, None),
    ("binary_sensor", "windows", "window", None),
    ("sensor", "open_windows", None, None),
    ("binary_sensor", "guard_mode", None, None),
] + [("sensor", "tyre_pressure_" + t, "pressure", "bar") for t in ("fl", "fr", "rl", "rr")] + [
    ("binary_sensor", "tyre_warning_" + t, "problem", None) for t in ("fl", "fr", "rl", "rr")] + [
    ("sensor", "inside_temperature", "temperature", "°C"),
    ("sensor", "outside_temperature", "temperature", "°C"),
    ("sensor", "software_update", None, None),
    ("sensor", "last_read", "timestamp", None),
]


def wait_for(what, probe, timeout=DEADLINE, describe=lambda: ""):
    return processes.wait_for(what, probe, timeout, describe)


@unittest.skipUnless(mqtt.available(), "mosquitto and mosquitto-clients are not installed")
class Mqtt(test_e2e.E2E):
    def setUp(self):
        super().setUp()
        self.password = secrets.token_urlsafe(12)
        self.secrets.append(self.password)
        self.broker = mqtt.Broker(self.dir, test_e2e.CERTS, self.password)
        self.addCleanup(self.broker.stop)
        self.reader = mqtt.Reader(self.broker)
        self.addCleanup(self.reader.stop)

    def wait_value(self, obj, value, reader=None):
        reader = reader or self.reader
        return wait_for("%s to read %r" % (obj, value),
                        lambda: reader.last(PREFIX + obj) == value,
                        describe=lambda: "; it reads %r; broker log:\n%s" % (
                            reader.last(PREFIX + obj), self.broker.log()))

    def wait_event(self, text):
        return wait_for("an event with %r" % text, lambda: next(
            (e for e in self.reader.events() if e["text"] == text), None),
            describe=lambda: "; events: %r" % self.reader.events())

    def drive_and_park(self, run):
        """The owner drives off at a wake and parks; the charger goes in right after."""
        self.sim.car(phase="driving", state="offline", battery_level=80)
        self.sim.wait_answered("products", 2)
        self.sim.car(state="online")
        self.sim.wait_sent(WAKE)
        self.sim.wait_sent(DRIVE_START)


class ADay(Mqtt):
    def test_discovery_values_and_events_of_a_day_and_the_will_of_a_killed_carwatch(self):
        run = self.start_registered(NOTICES="all", KWH_PRICE="250", **self.broker.settings())
        run.wait_line("MQTT: connected to the broker at " + self.broker.url())
        self.wait_value("status", "online")

        # Home Assistant's discovery: one retained configuration per entity, one device.
        def configs():
            found = {}
            for component, obj, _, _ in ENTITIES:
                topic = "homeassistant/%s/%s/%s/config" % (component, NODE, obj)
                payload = self.reader.last(topic)
                if payload is None:
                    return None
                found[obj] = (topic, json.loads(payload))
            return found
        found = wait_for("every discovery configuration", configs)
        unique = set()
        for component, obj, device_class, unit in ENTITIES:
            topic, config = found[obj]
            self.assertEqual(config["state_topic"], PREFIX + obj)
            self.assertEqual(config["availability_topic"], PREFIX + "status")
            self.assertEqual(config["device"]["identifiers"], [VIN])
            self.assertEqual(config["device"]["manufacturer"], "Tesla")
            self.assertEqual(config.get("device_class"), device_class, obj)
            self.assertEqual(config.get("unit_of_measurement"), unit, obj)
            self.assertNotIn("value_template", config)
            unique.add(config["unique_id"])
        self.assertEqual(len(unique), len(ENTITIES))
        held = mqtt.retained(self.broker, "homeassistant/#")
        self.assertEqual(sorted(held), sorted(topic for topic, _ in found.values()))
        self.assertNotIn("latitude", found)

        # A day: a wake into a drive, parked and plugged in, the charge, a fall asleep.
        self.drive_and_park(run)
        self.wait_value("shift_state", "D")
        self.wait_value("state", "online")
        self.sim.car(phase="parked", battery_level=74, next={"phase": "charging"})
        self.sim.wait_sent(DRIVE_END)
        self.sim.wait_sent(CHARGE_START)
        self.wait_value("charging_state", "Charging")
        self.wait_value("plugged_in", "ON")
        self.wait_value("battery_level", "74")
        self.wait_value("locked", "OFF")  # the simulator's parked car is locked: lock off
        end = self.wait_event(DRIVE_END)
        self.assertEqual(end["event"], "drive_end")
        self.assertIn("distance_km", end)  # from the logbook
        self.assertEqual(self.wait_event(CHARGE_START)["event"], "charge_start")
        self.assertEqual(self.wait_event(WAKE)["event"], "wake")
        # The charge ends while the car is followed awake: its energy and cost from the logbook.
        self.sim.car(phase="complete", battery_level=90, charge_energy_added=12.34)
        charged = self.sim.wait_sent(re.compile("충전 종료.*", re.S))["text"]
        charge_end = self.wait_event(charged)
        self.assertEqual((charge_end["event"], charge_end["energy_kwh"], charge_end["cost_won"]),
                         ("charge_end", 12.34, 3085))
        self.wait_value("charging_state", "Complete")
        self.wait_value("energy_added", "12.34")

        # Every notice of the chat is an event with its text, in the chat's order.
        chat = [t for t in self.owner_texts() if t != test_e2e.REGISTERED]
        wait_for("every notice as an event", lambda: len(self.reader.events()) >= len(chat))
        self.assertEqual([e["text"] for e in self.reader.events()], chat)

        # Each value only when it changed: no topic carries the same value twice in a row.
        by_topic = {}
        for m in self.reader.all():
            if m["topic"].startswith(PREFIX) and not m["topic"].endswith("/event"):
                by_topic.setdefault(m["topic"], []).append(m["payload"])
        for topic, values in by_topic.items():
            for a, b in zip(values, values[1:]):
                self.assertNotEqual(a, b, "%s published %r twice in a row" % (topic, a))

        # A late subscriber (Home Assistant after a restart) finds the newest values retained.
        held = mqtt.retained(self.broker, PREFIX + "#")
        self.assertEqual(held[PREFIX + "battery_level"], "90")
        self.assertEqual(held[PREFIX + "charging_state"], "Complete")
        self.assertEqual(held[PREFIX + "status"], "online")
        self.assertNotIn(PREFIX + "event", held)

        # Home Assistant says it came online: the configurations come again.
        before = len(self.reader.all("homeassistant/sensor/%s/battery_level/config" % NODE))
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-u",
                        mqtt.USER, "-P", self.password, "-t", "homeassistant/status", "-m",
                        "online"], check=True)
        wait_for("the configurations again", lambda: len(self.reader.all(
            "homeassistant/sensor/%s/battery_level/config" % NODE)) > before)

        # Killed, carwatch cannot say goodbye: the broker tells its last will.
        run.proc.kill()
        run.proc.wait()
        self.wait_value("status", "offline")
        self.assertEqual(mqtt.retained(self.broker, PREFIX + "status")[PREFIX + "status"],
                         "offline")

    def tearDown(self):
        # The killed run's status is not 0; the others' are checked by the shared tearDown.
        self.runs = [(r, 0 if r.proc.returncode == -9 else e) for r, e in self.runs]
        super().tearDown()


class CleanStop(Mqtt):
    def test_a_clean_stop_leaves_offline_and_tls_verifies_the_broker(self):
        # Over TLS, with the throwaway CA as MQTT_CA and the name the certificate holds.
        settings = self.broker.settings(tls=True)
        settings["MQTT_URL"] = self.broker.url(tls=True, host="localhost")
        run = self.start_registered(**settings)
        run.wait_line("MQTT: connected to the broker at mqtts://localhost:%d" %
                      self.broker.tls_port)
        self.wait_value("status", "online")
        self.assertEqual(run.stop(), 0)
        self.wait_value("status", "offline")
        # Said by carwatch before a clean DISCONNECT, not by the broker's last will.
        wait_for("the broker to log the disconnect",
                 lambda: "Client carwatch-%s disconnected." % VIN in self.broker.log(),
                 describe=lambda: "; the broker logged:\n" + self.broker.log())

    def test_a_broker_the_ca_does_not_vouch_for_is_refused(self):
        # A CA that did not sign the broker's certificate; the right CA, but a certificate for
        # another name.
        untrusted = self.broker.settings(tls=True)
        untrusted["MQTT_CA"] = os.path.join(test_e2e.CERTS, "untrusted-ca.pem")
        wrong_host = self.broker.settings(tls=True)
        wrong_host["MQTT_URL"] = "mqtts://127.0.0.1:%d" % self.broker.wrong_host_port
        for name, settings in (("untrusted CA", untrusted), ("wrong host", wrong_host)):
            with self.subTest(name):
                run = self.start_registered(**settings) if name == "untrusted CA" else \
                    self.start(**settings)
                line = wait_for("the outage's line", lambda: next(
                    (l for l in run.lines() if l.startswith("Error: MQTT: cannot reach")), None))
                self.assertIn(settings["MQTT_URL"], line)
                self.assertIn("certificate verify failed", line)
                self.assertEqual(run.stop(), 0)
        self.assertIsNone(self.reader.last(PREFIX + "status"))


class BrokerRestart(Mqtt):
    def test_the_broker_restarted_mid_drive(self):
        run = self.start_registered(**self.broker.settings())
        self.wait_value("status", "online")
        self.drive_and_park(run)
        self.wait_value("shift_state", "D")

        # The broker goes away in the middle of the drive; the chat hears every notice.
        self.broker.stop()
        self.reader.stop()
        wait_for("the outage's line", lambda: any(
            l.startswith("Error: MQTT: lost the broker at " + self.broker.url())
            for l in run.lines()))
        self.sim.car(phase="parked", battery_level=74)
        self.sim.wait_sent(DRIVE_END)

        # Back: the newest values, not a backlog; one line for the outage, one for the return.
        self.broker.start()
        self.reader = mqtt.Reader(self.broker)
        self.addCleanup(self.reader.stop)
        run.wait_line("MQTT: connected to the broker at %s again" % self.broker.url())
        self.wait_value("battery_level", "74")
        self.wait_value("shift_state", "P")
        self.wait_value("status", "online")
        self.assertEqual(len([l for l in run.lines() if l.startswith("Error: MQTT:")]), 1,
                         run.output()[-3000:])
        # The drive's end came while the broker was away: not sent afterwards.
        self.assertFalse(any(e["text"] == DRIVE_END for e in self.reader.events()))
        self.assertIn(DRIVE_END, self.owner_texts())


class Refused(Mqtt):
    def test_a_wrong_password_is_told_once_and_the_chat_goes_on(self):
        wrong = secrets.token_urlsafe(12)
        self.secrets.append(wrong)
        run = self.start_registered(**self.broker.settings(MQTT_PASSWORD=wrong))
        wait_for("the refusal's line", lambda: any(
            "refused" in l and l.startswith("Error: MQTT:") for l in run.lines()))
        self.drive_and_park(run)
        # Attempts go on at most once a minute (car time, 30 times faster here), told once.
        refusals = [l for l in run.lines() if l.startswith("Error: MQTT:")]
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn("MQTT_PASSWORD", refusals[0])
        self.assertNotIn(wrong, run.output())


class NoAnswer(Mqtt):
    def test_a_broker_that_never_answers_stalls_nothing(self):
        # A port that takes connections (the kernel's backlog) and never says a word.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        run = self.start_registered(MQTT_URL="mqtt://127.0.0.1:%d" % silent.getsockname()[1],
                                    MQTT_USER=mqtt.USER, MQTT_PASSWORD=self.password)
        # The chat, the readings and the timers go on while the connection hangs.
        self.drive_and_park(run)
        line = wait_for("the outage's line", lambda: next(
            (l for l in run.lines() if l.startswith("Error: MQTT: cannot reach")), None))
        self.assertIn("no answer within 15 s", line)


@unittest.skipUnless(mqtt.available(), "mosquitto and mosquitto-clients are not installed")
class FleetLocation(unittest.TestCase):
    """MQTT_LOCATION on the Fleet API: the same read asks for location_data too."""
    client_id = "carwatch-e2e-mqtt"

    def test_the_location_rides_on_the_same_read(self):
        work = tempfile.mkdtemp(prefix="carwatch-e2e-mqtt-fleet-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        sim = processes.Simulator(
            test_e2e.CERTS, test_e2e.SCALE, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(work, "simulator.err"),
            args=["--fleet", "--client-id", self.client_id], ready_timeout=DEADLINE,
            call_timeout=DEADLINE)
        self.addCleanup(sim.stop)
        password = secrets.token_urlsafe(12)
        broker = mqtt.Broker(work, test_e2e.CERTS, password)
        self.addCleanup(broker.stop)
        reader = mqtt.Reader(broker)
        self.addCleanup(reader.stop)
        sim.call("POST", "/car", {"phase": "parked", "state": "offline"})
        run = processes.Carwatch(test_e2e.CARWATCH, os.path.join(work, "run"),
                                 os.path.join(work, "carwatch.out"),
                                 dict(sim.fleet_settings(client_id=self.client_id),
                                      **broker.settings(MQTT_LOCATION="on")))
        self.addCleanup(lambda: self.assertEqual(run.stop(DEADLINE), 0, run.output()[-2000:]))
        wait_for("the broker", lambda: reader.last(PREFIX + "status") == "online",
                 describe=lambda: run.output()[-2000:])
        sim.call("POST", "/car", {"state": "online"})
        wait_for("the latitude", lambda: reader.last(PREFIX + "latitude") == "37.5172",
                 describe=lambda: run.output()[-2000:])
        self.assertEqual(reader.last(PREFIX + "longitude"), "127.0473")
        self.assertIsNotNone(reader.last("homeassistant/sensor/%s/latitude/config" % NODE))
        reads = [r["path"] for r in sim.call("GET", "/requests")
                 if r.get("route") == "vehicle_data"]
        self.assertTrue(reads)
        self.assertTrue(all("location_data" in p for p in reads), reads)
        self.assertEqual(sim.call("GET", "/problems"), [])


class CheckLine(Mqtt):
    def check(self, **override):
        env = {k: v for k, v in os.environ.items() if k not in processes.SETTINGS}
        env.update(self.sim.carwatch_settings())
        env["TZ"] = "Asia/Seoul"
        env.update(override)
        proc = subprocess.run([test_e2e.CARWATCH, "check"], cwd=self.workdir, env=env,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
        lines = proc.stdout.decode("utf-8").splitlines()
        return proc.returncode, [l for l in lines if " MQTT: " in l], proc.stdout.decode()

    def test_check_connects_and_leaves_nothing_and_says_what_failed(self):
        status, lines, out = self.check(**self.broker.settings(tls=True))
        self.assertEqual(status, 0, out)
        self.assertEqual(len(lines), 1, out)
        self.assertTrue(lines[0].startswith("[ OK ] MQTT: connected to mqtts://127.0.0.1:%d as "
                                            "carwatch" % self.broker.tls_port), lines)
        self.assertEqual(mqtt.retained(self.broker), {})

        wrong = secrets.token_urlsafe(12)
        status, lines, out = self.check(**self.broker.settings(MQTT_PASSWORD=wrong))
        self.assertEqual(status, 1, out)
        self.assertRegex(lines[0], r"^\[FAIL\] MQTT: the broker refused the connection: .*"
                                   r"MQTT_USER and MQTT_PASSWORD")
        self.assertNotIn(wrong, out)

        status, lines, out = self.check(**self.broker.settings(
            tls=True, MQTT_CA=os.path.join(self.dir, "missing.pem")))
        self.assertEqual(status, 1, out)
        self.assertIn("MQTT_CA %s cannot be read" % os.path.join(self.dir, "missing.pem"),
                      lines[0])

        self.broker.stop()
        status, lines, out = self.check(**self.broker.settings())
        self.assertEqual(status, 1, out)
        self.assertRegex(lines[0], r"^\[FAIL\] MQTT: cannot connect to mqtt://127.0.0.1:\d+ ")


if __name__ == "__main__":
    sys.argv[0] = __file__
    test_e2e.main()
