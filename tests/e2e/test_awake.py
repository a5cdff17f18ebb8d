#!/usr/bin/env python3
"""End-to-end tests of a car that stays awake, on both roads: the carwatch binary against the
simulator's living car (--living-car: it falls asleep after 15 minutes without a reading while
parked, and not while driving, charging, with someone inside or guarding), in a time 120 times
faster.

    python3 tests/e2e/test_awake.py --carwatch build/carwatch [-v] [unittest names]

Each road's test plays one story: a drive, a wait in the car that ends it by standing still, a
second drive straight after (told by a read of the awake car), a charge whose end is told within
the road's limit, the car left to fall asleep (no read in its last 15 minutes) and left alone
asleep, then a day in guard mode read at most every interval. Every wait has a deadline; none
waits for a fixed time.
"""

import os
import secrets
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above
import test_e2e  # noqa: E402 - the binary and the throwaway CA, from the shared main

SCALE = 120
DEADLINE = 60.0     # real seconds: 2 car hours
CLIENT_ID = "carwatch-e2e-awake"
REGISTERED = "텔레그램 등록 완료"
INTERVAL = 21 * 60  # car seconds: AWAKE_READ_MINUTES' default
QUIET = 15 * 60     # the car's own time to fall asleep
CHARGE_LIMIT = {"owner": 10 * 60, "fleet": 15 * 60}
SLACK = 90          # car seconds for requests and notices on a loaded machine, times the scale


def wait_for(what, probe, timeout=DEADLINE, describe=lambda: ""):
    return processes.wait_for(what, probe, timeout, describe)


class AwakeCar(unittest.TestCase):
    road = None

    def setUp(self):
        if self.road is None:
            self.skipTest("a road's test")
        self.dir = tempfile.mkdtemp(prefix="carwatch-e2e-awake-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        fleet = self.road == "fleet"
        self.sim = processes.Simulator(
            test_e2e.CERTS, SCALE, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(self.dir, "simulator.err"),
            args=["--living-car"] + (["--fleet", "--client-id", CLIENT_ID] if fleet else []),
            ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.addCleanup(self.sim.stop)
        settings = (self.sim.fleet_settings(client_id=CLIENT_ID) if fleet
                    else self.sim.carwatch_settings())
        self.run_ = processes.Carwatch(test_e2e.CARWATCH, os.path.join(self.dir, "run"),
                                       os.path.join(self.dir, "carwatch.out"), settings)
        self.addCleanup(self.stop)

    def stop(self):
        self.assertEqual(self.run_.stop(DEADLINE), 0, self.run_.output()[-2000:])
        self.assertEqual(self.sim.call("GET", "/problems"), [])

    # Plumbing.

    def car(self, **change):
        return self.sim.call("POST", "/car", change)

    def sent(self):
        return self.sim.call("GET", "/sent")

    def wait_text(self, part, after):
        """The first text sent after real time `after` that begins with (or holds) `part`."""
        return wait_for("a text %r" % part, lambda: next(
            (e for e in self.sent() if part in e["text"] and e["time"] > after), None),
            describe=lambda: "; texts: %r" % [e["text"] for e in self.sent()])

    def reads(self, after=0.0):
        return [r["time"] for r in self.sim.call("GET", "/requests")
                if r.get("route") == "vehicle_data" and r["time"] > after]

    def history(self):
        return self.sim.call("GET", "/history")

    def car_seconds(self, real):
        return real * SCALE

    def closings(self):
        """How many times the window of readings has closed so far."""
        return self.run_.lines().count("드라이브 체크 타이머 0")

    def window_closed(self, closings):
        """Once the window has closed more than `closings` times: its last reading's time."""
        wait_for("the window to close", lambda: self.closings() > closings)
        return max(self.reads())

    # The story.

    def test_a_day_that_stays_awake(self):
        wait_for("an access token", lambda: any(
            l.startswith("New Access Token: ") for l in self.run_.lines()))
        self.sim.call("POST", "/message", {"text": "안녕"})
        wait_for("registration", lambda: any(e["text"] == REGISTERED for e in self.sent()))

        # The owner gets in and drives; a wait in the car at a school ends the drive after ten
        # minutes standing still.
        start = self.car(phase="driving", vehicle_state={"is_user_present": True})
        t = self.history()[-1]["time"]
        self.wait_text("운행이 시작 되었습니다.", t)
        closings = self.closings()
        self.car(phase="standing", vehicle_state={"is_user_present": True})
        self.wait_text("운행이 종료 되었습니다.", t)
        closed = self.window_closed(closings)

        # Home without a sleep between: no wake opens a window; the read of the awake car, at
        # most the interval after the last reading, tells the drive, and its end follows.
        self.car(phase="driving", vehicle_state={"is_user_present": True})
        started = self.wait_text("운행이 시작 되었습니다.", closed)
        self.assertLessEqual(self.car_seconds(started["time"] - closed), INTERVAL + SLACK)
        odometer = self.car()["vehicle_state"]["odometer"]
        self.assertGreater(odometer, start["vehicle_state"]["odometer"])
        # Plugged in as soon as a reading has shown the car parked: the window after the drive
        # sees the charge start.
        closings = self.closings()
        self.car(phase="parked", vehicle_state={"is_user_present": False},
                 charge_state={"charge_limit_soc": 90},
                 next={"phase": "charging", "battery_level": 86, "charge_energy_added": 0.0})
        t = self.history()[-1]["time"]
        self.wait_text("운행이 종료 되었습니다.", t)
        self.wait_text("충전 시작.", t)
        self.window_closed(closings)
        # The charge completes after the window has closed: told within the road's limit.
        done = self.car(phase="complete", battery_level=90, charge_energy_added=3.0)
        t = self.history()[-1]["time"]
        told = self.wait_text("충전 종료.", t)
        self.assertLessEqual(self.car_seconds(told["time"] - t), CHARGE_LIMIT[self.road] + SLACK)
        self.assertEqual(done["phase"], "complete")

        # Left alone, parked: the car falls asleep, no reading in its last 15 minutes.
        asleep = wait_for("the car to fall asleep", lambda: next(
            (h for h in self.history() if h["cause"] == "sleep" and h["time"] > t), None))
        before = [r for r in self.reads(t) if r < asleep["time"]]
        self.assertTrue(before)
        self.assertGreaterEqual(self.car_seconds(asleep["time"] - before[-1]), QUIET - SLACK)
        self.assertLessEqual(self.car_seconds(asleep["time"] - told["time"]),
                             INTERVAL + QUIET + SLACK)
        # Asleep it is left alone: carwatch sees the fall and reads nothing until a wake.
        self.wait_text("딥슬립 상태로 바뀌었습니다", asleep["time"])
        quiet_from = self.sim.call("GET", "/requests")[-1]["time"]
        wait_for("half an hour of the car's state queries", lambda: self.car_seconds(
            self.sim.call("GET", "/requests")[-1]["time"] - quiet_from) > 30 * 60)
        self.assertEqual(self.reads(asleep["time"]), [])

        # A day in guard mode: awake all the time, read at most every interval.
        closings = self.closings()
        self.car(phase="parked", vehicle_state={"sentry_mode": True})
        t = self.history()[-1]["time"]
        self.window_closed(closings)
        # The window's readings come seconds apart; past it, the gaps are the interval.
        def gaps():
            times = self.reads(t)
            return [g for g in (self.car_seconds(b - a) for a, b in zip(times, times[1:]))
                    if g > 120]
        wait_for("three reads of the guarding car", lambda: len(gaps()) >= 3,
                 timeout=DEADLINE * 2)
        self.assertTrue(all(INTERVAL - SLACK <= g <= INTERVAL + SLACK for g in gaps()), gaps())
        self.assertEqual([h for h in self.history() if h["time"] > t and h["cause"] == "sleep"],
                         [])


class OwnerApi(AwakeCar):
    road = "owner"


class FleetApi(AwakeCar):
    road = "fleet"


if __name__ == "__main__":
    sys.argv[0] = __file__
    # The shared main runs the tests of the module it finds as __main__: this one.
    test_e2e.main()
