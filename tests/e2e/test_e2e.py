#!/usr/bin/env python3
"""End-to-end tests: the built carwatch process against the simulator (tests/fakes/simulator.py),
over real HTTPS with a throwaway CA, in a time CARWATCH_TIME_SCALE times faster.

    python3 tests/e2e/test_e2e.py --carwatch build/carwatch [-v] [unittest names]

Every test waits for what carwatch does (texts at the simulator, lines in its output, files)
with a deadline; none waits for a fixed time. After each test: carwatch ended cleanly on SIGTERM,
no token the run knew of is in its output, and it made no request the simulator found wrong.
"""

import argparse
import fcntl
import glob
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above

TRY = os.path.join(processes.FAKES, "try.sh")

SCALE = 30          # carwatch's 10-second tick is a third of a real second; a test may differ
DEADLINE = 30.0     # real seconds; generous for a loaded machine and the sanitizer build
STRANGER = 424242

WAKE = "online 딥슬립 상태에서 깨어났습니다."
FALL = "offline 딥슬립 상태로 바뀌었습니다."
REGISTERED = "텔레그램 등록 완료"
TOKEN_REFUSED = ("토큰 갱신이 거부되었습니다. 리프레시 토큰이 만료되었거나 취소되었으니 새 토큰을 넣고 "
                 "다시 시작해 주세요.")

CARWATCH = None     # set from the command line
CERTS = None        # made once for the run


def wait_for(what, probe, timeout=DEADLINE, describe=lambda: ""):
    """Polls `probe` until it gives something true; fails the test at the deadline."""
    return processes.wait_for(what, probe, timeout, describe)


class Simulator(processes.Simulator):
    """The simulator, with the control calls and waits the tests share."""

    def __init__(self, workdir, bot_token, refresh_token, scale):
        super().__init__(CERTS, scale, bot_token, refresh_token,
                         os.path.join(workdir, "simulator.err"), ready_timeout=DEADLINE,
                         call_timeout=DEADLINE)
        self.owner_chat = self.call("GET", "/info")["owner_chat"]

    def car(self, **change):
        return self.call("POST", "/car", change)

    def message(self, text=None, **fields):
        return self.call("POST", "/message", dict(fields, text=text))["update_id"]

    def sent(self, since=0):
        return self.call("GET", "/sent?since=%d" % since)

    def texts(self, since=0, chat_id=None):
        return [e["text"] for e in self.sent(since)
                if chat_id is None or e["chat_id"] == chat_id]

    def requests(self, path_pattern=None):
        return [r for r in self.call("GET", "/requests")
                if path_pattern is None or re.search(path_pattern, r["path"])]

    def wait_sent(self, match, since=0):
        """The first text sent since entry `since` that equals `match` (or fullmatches it, when
        a compiled pattern); returns its entry."""
        def found():
            for e in self.sent(since):
                if e["text"] == match if isinstance(match, str) else match.fullmatch(e["text"]):
                    return e
            return None
        return wait_for("text %r" % match, found,
                        describe=lambda: "; texts sent: %r" % self.texts())

    def wait_send_over(self, text):
        """Until carwatch's sendMessage of `text` has been answered: what it does after the send
        follows at once."""
        wait_for("the answer to sendMessage %r" % text, lambda: any(
            a["text"] == text and a["end"] is not None for a in self.call("GET", "/attempts")))

    def wait_confirmed(self, update_id):
        """Until carwatch has asked for updates past `update_id`: it has handled it fully."""
        wait_for("confirmation of update %d" % update_id,
                 lambda: update_id not in self.call("GET", "/updates")["pending"])

    def wait_requests(self, pattern, count, since=0):
        return wait_for("%d requests to %s" % (count, pattern),
                        lambda: len(self.requests(pattern)[since:]) >= count)

    def route(self, route):
        return [r for r in self.call("GET", "/requests") if r.get("route") == route]

    def wait_answered(self, route, count):
        """Until the first `count` requests of `route` (products, vehicle_data, wake_up, ...)
        have been answered: what they read of the car is fixed, and the car may change."""
        def answered():
            first = self.route(route)[:count]
            return len(first) == count and all(r["end"] is not None for r in first)
        wait_for("answers to %d %s requests" % (count, route), answered,
                 describe=lambda: "; %d came" % len(self.route(route)))

    def reading(self, route, after, seen):
        """The first answer of `route`, sent after `after` (real time), whose reading
        `seen(r["seen"])` accepts: the one that showed carwatch a change made at `after`."""
        found = [r for r in self.route(route) if r.get("end") is not None and r["end"] > after
                 and r.get("seen") and seen(r["seen"])]
        return min(found, key=lambda r: r["end"], default=None)


class Carwatch(processes.Carwatch):
    """The binary, in its own working directory, against the simulator."""

    def __init__(self, workdir, sim, output, **settings):
        super().__init__(CARWATCH, workdir, output, dict(sim.carwatch_settings(), **settings))

    def wait_line(self, line):
        return wait_for("line %r from carwatch" % line, lambda: line in self.lines(),
                        describe=lambda: "; its output ends:\n" + self.output()[-2000:])

    def stop(self):
        return super().stop(DEADLINE)


class E2E(unittest.TestCase):
    # Requests the simulator may find wrong in a test that provokes them.
    expected_problem = None
    scale = SCALE

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="carwatch-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workdir = os.path.join(self.dir, "run")
        os.mkdir(self.workdir)
        self.bot_token = "7012345678:AA" + secrets.token_urlsafe(24)
        self.refresh_token = "NA_" + secrets.token_hex(24)
        self.sim = Simulator(self.dir, self.bot_token, self.refresh_token, self.scale)
        self.addCleanup(self.sim.stop)
        self.runs = []
        self.secrets = [self.bot_token, self.bot_token.split(":", 1)[1], self.refresh_token]
        self.owner = self.sim.owner_chat

    def start(self, expect_exit=None, **settings):
        output = os.path.join(self.dir, "carwatch-%d.out" % len(self.runs))
        run = Carwatch(self.workdir, self.sim, output, **settings)
        self.runs.append((run, expect_exit))
        self.secrets += [v for k, v in settings.items() if k in ("TELE_KEY", "REFRESH_TOKEN")]
        return run

    def tearDown(self):
        for run, expect_exit in self.runs:
            status = run.stop()
            if expect_exit is None:
                self.assertEqual(status, 0, "carwatch did not end cleanly on SIGTERM:\n" +
                                 run.output()[-3000:])
        issued = self.sim.call("GET", "/info")["issued_tokens"]
        for run, _ in self.runs:
            output = run.output()
            for token in self.secrets + issued:
                self.assertNotIn(token, output, "a token in carwatch's output")
        problems = [(r["method"], r["path"].replace(self.bot_token, "<token>"), r["problem"])
                    for r in self.sim.call("GET", "/problems")
                    if not (self.expected_problem and re.search(self.expected_problem,
                                                                r["problem"]))]
        self.assertEqual(problems, [], "requests the simulator found wrong")

    # Steps most tests share.

    @staticmethod
    def wait_started(run):
        """Until carwatch holds an access token: its command handler is registered then."""
        wait_for("an access token", lambda: any(
            line.startswith("New Access Token: ") for line in run.lines()),
            describe=lambda: "; its output:\n" + run.output()[-2000:])

    def start_registered(self, **settings):
        """carwatch running, its token obtained, the owner's chat registered."""
        run = self.start(**settings)
        self.wait_started(run)
        self.sim.message("안녕")
        self.sim.wait_sent(REGISTERED)
        return run

    def owner_texts(self, since=0):
        return self.sim.texts(since, chat_id=self.owner)

    def chat_id_file(self):
        try:
            with open(os.path.join(self.workdir, "teleKey.txt")) as f:
                return f.read()
        except FileNotFoundError:
            return None


class ChosenCar(E2E):
    """A household's two cars on one account: VIN picks the one watched; a VIN the account does
    not list ends carwatch at start with status 2, which its unit does not restart."""

    CAR_VIN = "5YJ3E7EB0KF000000"  # the simulator's car, listed second

    def test_vin_watches_the_second_car_listed(self):
        self.sim.call("POST", "/account", {"another_car_first": True})
        run = self.start_registered(VIN=self.CAR_VIN.lower())
        self.assertIn("VIN: …0000", run.lines())
        self.sim.wait_answered("products", 2)
        # Only the car chosen wakes; the first listed stays asleep. Its readings go to its id
        # (the simulator counts a request at another id as a problem).
        self.sim.car(phase="parked")
        self.sim.wait_sent(WAKE)

    def test_a_vin_not_on_the_account_ends_carwatch_at_start(self):
        self.sim.call("POST", "/account", {"another_car_first": True})
        run = self.start(expect_exit=2, VIN="5YJ3E7EB0KF009999")
        wait_for("carwatch to end", lambda: not run.alive(),
                 describe=lambda: "; its output ends:\n" + run.output()[-2000:])
        self.assertEqual(run.stop(), 2)
        lines = run.lines()
        self.assertIn("Error: no car with VIN …9999 on this account (it lists …0002, …0000)",
                      lines)
        self.assertIn("Error: VIN is not a car of this account; carwatch ends", lines)
        self.assertNotIn("5YJ3E7EB0KF009999", run.output())


class Registration(E2E):
    def test_first_plain_text_registers_its_chat_and_is_handled_as_a_command(self):
        run = self.start()
        run.wait_line("ChatID가 없습니다.")
        self.wait_started(run)
        # Telegram marks "/start" as a bot command: it never reaches carwatch, so the plain
        # text after it is the first message and registers the chat.
        self.sim.message("/start", entities=True)
        self.sim.message("상태")
        self.sim.wait_sent(REGISTERED)
        report = self.sim.wait_sent(re.compile(r"offline\r\nbatteryProtectWaitTimer: .*", re.S))
        self.assertEqual(report["chat_id"], self.owner)
        self.assertEqual(self.owner_texts()[0], REGISTERED)
        lines = run.lines()
        self.assertIn("Received message: 상태", lines)
        self.assertFalse([line for line in lines if "/start" in line])
        wait_for("teleKey.txt naming the chat", lambda: self.chat_id_file() == str(self.owner))

    def test_a_sticker_first_registers_its_chat_and_reaches_no_command(self):
        run = self.start()
        self.wait_started(run)
        self.sim.wait_confirmed(self.sim.message(sticker=True))
        self.assertEqual(self.owner_texts(), [REGISTERED])
        self.assertIn("Received message: null", run.lines())

    def test_a_stranger_is_heard_but_never_answered(self):
        run = self.start_registered()
        self.sim.message("상태", chat_id=STRANGER)
        since = len(self.sim.sent())
        self.sim.message("상태")
        self.sim.wait_sent(re.compile(r"offline\r\n.*", re.S), since)
        self.sim.wait_confirmed(self.sim.message("안녕"))
        self.assertEqual([e for e in self.sim.sent() if e["chat_id"] != self.owner], [])
        reports = [t for t in self.owner_texts() if t.startswith("offline\r\n")]
        self.assertEqual(len(reports), 1, reports)
        self.assertEqual(run.lines().count("Received message: 상태"), 2)

    def test_restart_keeps_the_registration(self):
        first = self.start_registered()
        self.sim.wait_confirmed(self.sim.message("안녕"))
        wait_for("teleKey.txt naming the chat", lambda: self.chat_id_file() == str(self.owner))
        self.assertEqual(first.stop(), 0)

        second = self.start()
        second.wait_line(str(self.owner))  # the content of the chat ID file, logged when read
        self.assertIn("파일의 내용:", second.lines())
        self.assertNotIn("ChatID가 없습니다.", second.lines())
        # Notices reach the owner without a new registration.
        since = len(self.sim.sent())
        self.sim.car(phase="parked")
        self.sim.wait_sent(WAKE, since)
        self.sim.message("상태")
        self.sim.wait_sent(re.compile(r"online\r\n.*", re.S), since)
        self.assertNotIn(REGISTERED, self.owner_texts(since))


class SleepAndWake(E2E):
    def test_notices_with_the_time_spent_and_the_wake_up_command(self):
        self.start_registered()
        # Offline at start: readings come, no notice.
        self.sim.wait_answered("products", 3)
        self.assertEqual(self.owner_texts(), [REGISTERED])

        self.sim.car(phase="parked")
        self.sim.wait_sent(WAKE)
        went_off = time.time()
        self.sim.car(phase="offline")
        self.sim.wait_sent(FALL)
        fell = self.sim.reading("products", went_off, lambda seen: seen["state"] == "offline")
        # The first fall after a start carries no time; let two minutes of car time pass in
        # carwatch's own ticks (one every 10 s) before the owner wakes the car.
        ticks = len(self.sim.requests(r"^/api/1/products"))
        self.sim.wait_requests(r"^/api/1/products", 13, since=ticks)

        since = len(self.sim.sent())
        asked = time.time()
        self.sim.message("깨우기")
        self.sim.wait_sent("깨우기 요청 완료", since)
        wake = self.sim.wait_sent(
            re.compile(r"0시간 (\d+)분 만에 딥슬립 상태에서 깨어났습니다\. "), since)
        woke = self.sim.reading("products", asked, lambda seen: seen["state"] == "online")
        wake_ups = self.sim.requests(r"/wake_up$")
        self.assertEqual(len(wake_ups), 1)
        self.assertEqual((wake_ups[0]["method"], wake_ups[0]["body"]), ("POST", ""))
        self.assert_minutes(wake, fell, woke)

        ticks = len(self.sim.requests(r"^/api/1/products"))
        self.sim.wait_requests(r"^/api/1/products", 9, since=ticks)
        went_off = time.time()
        self.sim.car(phase="offline")
        fall_again = self.sim.wait_sent(
            re.compile(r"(\d+)분 만에 딥슬립 상태로 바뀌었습니다\. offline"), since)
        fell = self.sim.reading("products", went_off, lambda seen: seen["state"] == "offline")
        self.assert_minutes(fall_again, woke, fell)
        self.assertEqual(self.owner_texts().count(WAKE), 1)

    def assert_minutes(self, notice, seen_from, seen_to):
        """The minutes in a notice are those of car time between the two readings that showed
        carwatch the changes: whole minutes, give or take carwatch's handling of each reading
        after its answer was sent."""
        self.assertIsNotNone(seen_from, "no reading showed the first change")
        self.assertIsNotNone(seen_to, "no reading showed the second change")
        minutes = int(re.search(r"(\d+)분", notice["text"]).group(1))
        elapsed = (seen_to["end"] - seen_from["end"]) * self.scale / 60
        self.assertGreaterEqual(minutes, 1, notice["text"])
        self.assertTrue(elapsed - 1.5 < minutes <= elapsed + 0.5, (notice["text"], elapsed))


class DriveAndCharge(E2E):
    def test_drive_and_a_charge_whose_end_comes_after_the_next_wake(self):
        run = self.start_registered()
        # The owner gets in while the car wakes: the first reading after the wake is a drive.
        self.sim.car(phase="driving", state="offline", battery_level=80)
        self.sim.wait_answered("products", 2)
        self.sim.car(state="online")
        self.sim.wait_sent(WAKE)
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")

        # Plugged in right after parking, once a reading has shown the car parked: the readings
        # that follow a drive see the charge start.
        self.sim.car(phase="parked", battery_level=74, next={"phase": "charging"})
        self.sim.wait_sent("운행이 종료 되었습니다.\r\n현재 배터리는 74% 입니다.")
        self.sim.wait_sent("충전 시작.\r\n현재 배터리는 74% 입니다. \r\n ")

        # Thirteen readings after the drive the checks stop; the charge ends unseen, once the
        # closing tick's reading (which still reads) has been answered...
        run.wait_line("드라이브 체크 타이머 0")
        ticks = [line for line in run.lines() if line.startswith("드라이브 체크 타이머 ")]
        self.sim.wait_answered("vehicle_data", len(ticks))
        self.sim.car(phase="complete", battery_level=90, charge_energy_added=12.34)
        self.sim.car(state="offline")
        self.sim.wait_sent(FALL)  # the first wake after a start is not timed, so neither is this
        self.assertFalse([t for t in self.owner_texts() if t.startswith("충전 종료")])
        # ...and is reported after the next wake opens them again.
        since = len(self.sim.sent())
        self.sim.car(state="online")
        self.sim.wait_sent(re.compile(r"0시간 \d+분 만에 딥슬립 상태에서 깨어났습니다\. "), since)
        self.sim.wait_sent("충전 종료.\r\n현재 배터리는 90% 입니다. 이번 충전량은 12.34kWh", since)
        order = [re.escape(REGISTERED), re.escape(WAKE), "운행이 시작 ", "운행이 종료 ",
                 "충전 시작", re.escape(FALL), r"0시간 \d+분 만에 딥슬립 상태에서 깨어났습니다\. ",
                 "충전 종료"]
        texts = self.owner_texts()
        self.assertEqual(len(texts), len(order), texts)
        for pattern, text in zip(order, texts):
            self.assertRegex(text, re.compile("^" + pattern, re.S))
        self.assertEqual(processes.resumption_problems(self.sim.handshakes()), [])


class Standing(E2E):
    """A drive that ends with the car standing still and no lock: ten minutes of readings
    standing still end it, and then the readings stop, so the car can sleep."""
    settings = {}

    def drive_then_stand(self, level, **stand):
        """A drive, then the car standing as `stand` leaves it; returns the drive-end text's
        entry and the first reading that showed the car standing."""
        run = self.start_registered(**self.settings)
        self.sim.car(phase="driving", state="offline", battery_level=80)
        self.sim.wait_answered("products", 2)
        self.sim.car(state="online")
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        stood = time.time()
        self.sim.car(battery_level=level, **stand)
        end = self.sim.wait_sent("운행이 종료 되었습니다.\r\n현재 배터리는 %d%% 입니다." % level)
        # Told with the reading asked 10 minutes (car time) after the first that showed the car
        # standing: not before 10 minutes after it stopped, and within one more reading.
        minutes = (end["time"] - stood) * self.scale / 60
        self.assertTrue(10 <= minutes < 11, minutes)
        # The window closes as after any drive end: 13 readings after the count is reset (one
        # more may have been on its way), then none while the state ticks go on.
        run.wait_line("드라이브 체크 타이머 0")
        # The closing tick logs its line before it asks: every tick's reading has come.
        ticks = [line for line in run.lines() if line.startswith("드라이브 체크 타이머 ")]
        self.sim.wait_answered("vehicle_data", len(ticks))
        readings = len(self.sim.route("vehicle_data"))
        self.assertLessEqual(len([r for r in self.sim.route("vehicle_data")
                                  if r["time"] > end["time"]]), 14)
        self.sim.wait_answered("products", len(self.sim.route("products")) + 6)
        self.assertEqual(len(self.sim.route("vehicle_data")), readings)
        return end


class StandingStill(Standing):
    def test_parked_unlocked_the_drive_ends_after_ten_minutes(self):
        end = self.drive_then_stand(74, phase="standing")
        # Without NOTICES, nothing beyond the notice.
        self.assertEqual(self.sim.texts(end["n"] + 1), [])


class StandingStillWithAlerts(Standing):
    settings = {"NOTICES": "all"}

    def test_parked_in_p_and_locked_with_alerts_during_the_drive_and_at_its_end(self):
        # During the drive a tyre warning and an update offered: each told once, after the
        # notice of the same reading. Parked in P, locked, the trunk left open.
        warned = {"tpms_soft_warning_fr": True, "tpms_pressure_fr": 2.4,
                  "software_update": {"status": "downloading_wifi_wait", "version": "2026.50.3"}}
        self.sim.car(vehicle_state=warned)
        end = self.drive_then_stand(73, phase="parked", drive_state={"shift_state": "P"},
                                    vehicle_state={"rt": 1})
        texts = self.owner_texts()
        start = texts.index("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        self.assertEqual(texts[start + 1:], [
            "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : 34",
            "소프트웨어 업데이트가 있습니다. 2026.50.3",
            end["text"],
            "열려 있습니다: 트렁크"])


class ChargeAlerts(E2E):
    def test_a_charge_stopped_short_is_told_once(self):
        run = self.start_registered(NOTICES="charging")
        self.sim.car(phase="parked", state="offline", battery_level=60)
        self.sim.wait_answered("products", 2)
        # Plugged in as it wakes, and the charger cuts out a reading later: inside the window.
        self.sim.car(state="online", next={"phase": "charging",
                                           "next": {"phase": "stopped", "battery_level": 63}})
        self.sim.wait_sent("충전 시작.\r\n현재 배터리는 60% 입니다. \r\n ")
        stopped = "충전이 중단되었습니다.\r\n현재 배터리는 63% 입니다."
        self.sim.wait_sent(stopped)
        run.wait_line("드라이브 체크 타이머 0")
        self.assertEqual(self.owner_texts().count(stopped), 1)


class HealthAlert(E2E):
    scale = 600  # an hour of car time in 6 seconds

    def test_an_hour_without_the_product_list_is_told_once_and_its_end_once(self):
        run = self.start_registered(NOTICES="health")
        # A good answer before the faults, however slowly the machine started carwatch.
        self.sim.wait_answered("products", 1)
        self.sim.call("POST", "/faults", {"rate": 1.0, "kinds": ["5xx"], "routes": ["products"]})
        down = time.time()
        lost = self.sim.wait_sent("차량 정보를 60분째 가져오지 못하고 있습니다.")
        last_good = max(r["end"] for r in self.sim.route("products")
                        if r["end"] and not r.get("fault") and r["end"] <= down)
        self.assertGreaterEqual((lost["time"] - last_good) * self.scale / 60, 60)
        self.sim.call("POST", "/faults", {"rate": 0.0})
        self.sim.wait_sent("차량 정보를 다시 가져오고 있습니다.")
        self.sim.wait_answered("products", len(self.sim.route("products")) + 3)
        texts = self.owner_texts()
        self.assertEqual(texts.count("차량 정보를 60분째 가져오지 못하고 있습니다."), 1)
        self.assertEqual(texts.count("차량 정보를 다시 가져오고 있습니다."), 1)
        self.assertTrue(run.alive())


class StatusReport(E2E):
    HEAD = ("\r\nbatteryProtectWaitTimer: null\r\nbatteryKeepWakeupTimer: null"
            "\r\n12v보호 실행중 여부:false\r\n\r\n")

    def test_reports_for_the_car_online_charging_and_asleep(self):
        self.start_registered()
        warned = {"tpms_soft_warning_rl": True, "tpms_soft_warning_fr": True}
        cases = [
            ({"phase": "parked", "battery_level": 80, "vehicle_state": warned},
             "online" + self.HEAD + "공기압 : 앞왼 42 앞오 42 뒤왼 41 뒤오 43\r\n\r\n"
             "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : 42\r\n"
             "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : 41\r\n"
             "현재 배터리는 80% 입니다\r\n"),
            ({"phase": "charging", "battery_level": 81.5,
              "vehicle_state": {"tpms_soft_warning_rl": False, "tpms_soft_warning_fr": False,
                                "tpms_pressure_fl": 3.1}},
             "online" + self.HEAD + "현재 충전중입니다.\r\n"
             "공기압 : 앞왼 44 앞오 42 뒤왼 41 뒤오 43\r\n\r\n현재 배터리는 81.5% 입니다\r\n"),
            ({"phase": "asleep"}, "asleep" + self.HEAD),
            ({"phase": "offline"}, "offline" + self.HEAD),
        ]
        for change, report in cases:
            with self.subTest(car=change):
                self.sim.car(**change)
                since = len(self.sim.sent())
                # Texts that are not exactly a command get no answer.
                self.sim.message("상태 ")
                self.sim.message("상태")
                got = self.sim.wait_sent(re.compile(r"(online|asleep|offline)\r\nbattery.*",
                                                    re.S), since)
                self.assertEqual(got["text"], report)
                reports = [t for t in self.owner_texts(since) if "\r\nbattery" in t]
                self.assertEqual(len(reports), 1)


class BatteryProtection(E2E):
    scale = 60  # the sequence lasts 13 minutes of car time

    def test_armed_it_wakes_the_car_for_three_minutes_after_a_deep_sleep_then_disarms(self):
        run = self.start_registered(**{"12V_MODE": "true"})
        # One line at start says what arming costs.
        self.assertEqual([line for line in run.lines() if "protection is armed" in line], [
            "12V_MODE: battery protection is armed: no drive or charge is told until it has run "
            "once after each start (the car's next deep sleep, then 10 + 3 minutes); 12V_MODE "
            "false tells them from the first wake"])
        self.sim.car(phase="parked")
        self.sim.wait_sent(WAKE)
        self.sim.car(phase="offline")
        self.sim.wait_sent(FALL)
        announced = self.sim.wait_sent(re.compile(
            r"10분 뒤에 방전방지를 시작합니다\. \((\d+):(\d+):(\d+)\)"))
        # The wait timer is armed once the announcement's send is over.
        self.sim.wait_send_over(announced["text"])
        self.assert_report("offline", "true", "null", "true")

        window = self.sim.wait_sent(re.compile(
            r"3분동안 방전방지를 시작합니다 \((\d+):(\d+) ~ (\d+):(\d+)\)"))
        self.sim.wait_sent("방전 방지 종료")
        h, m, _ = map(int, re.search(r"(\d+):(\d+):(\d+)", announced["text"]).groups())
        sh, sm, eh, em = map(int, re.findall(r"\d+", window["text"])[1:])
        # The window opens 10 minutes after the announcement was sent, so at the announced
        # minute or, when the send took time, the one after; it is 3 minutes long.
        self.assertIn((sh * 60 + sm - (h * 60 + m)) % 1440, (0, 1), window["text"])
        self.assertEqual((eh * 60 + em - (sh * 60 + sm)) % 1440, 3, window["text"])
        # One wake-up when the window opens and one on each of its three minute ticks; the last
        # goes out beside the end text, not before it.
        self.sim.wait_answered("wake_up", 4)
        wake_ups = self.sim.requests(r"/wake_up$")
        self.assertEqual([(r["method"], r["body"]) for r in wake_ups], [("POST", "")] * 4)
        self.assertEqual(len([line for line in run.lines() if line.startswith("깨우기 시간: ")]),
                         3)
        # While armed a wake opens no drive checks.
        self.assertEqual(self.sim.requests(r"/vehicle_data$"), [])

        self.assert_report("online", "false", "false", "false")
        # Disarmed for good: the command does nothing now.
        since = len(self.sim.sent())
        self.sim.message("방전방지시작")
        self.assert_report("online", "false", "false", "false")
        self.assertFalse([t for t in self.owner_texts(since) if "방전방지" in t])

    def assert_report(self, state, wait_timer, keep_timer, armed):
        since = len(self.sim.sent())
        self.sim.message("상태")
        got = self.sim.wait_sent(re.compile(state + r"\r\nbattery.*", re.S), since)
        self.assertTrue(got["text"].startswith(
            "%s\r\nbatteryProtectWaitTimer: %s\r\nbatteryKeepWakeupTimer: %s\r\n"
            "12v보호 실행중 여부:%s\r\n\r\n" % (state, wait_timer, keep_timer, armed)),
            got["text"])


class Failures(E2E):
    def test_a_refused_bot_token_ends_carwatch_with_status_2_and_advice(self):
        # Status 2 is the unit's RestartPreventExitStatus: no start every minute for ever.
        self.expected_problem = "^not the bot token$"
        run = self.start(expect_exit=2, TELE_KEY="7012345678:AAwrong" + secrets.token_hex(8))
        self.assertEqual(run.proc.wait(DEADLINE), 2)
        self.assertIn("Error: bot identity check failed: Telegram refused the bot token "
                      "(401 Unauthorized); put the token BotFather gave you in TELE_KEY; "
                      "carwatch ends", run.lines())

    def test_a_chat_id_file_naming_a_chat_the_bot_cannot_reach(self):
        # As after a change of bot: the file still names the old bot's chat.
        self.expected_problem = "^sendMessage to a chat that never wrote to the bot$"
        with open(os.path.join(self.workdir, "teleKey.txt"), "w") as f:
            f.write("5550123\n")
        run = self.start()
        self.wait_started(run)
        self.sim.car(phase="parked")
        run.wait_line("Error: sendMessage: 400 Bad Request: chat not found")
        # The file's chat stays registered: the owner's texts are heard, not answered.
        self.sim.wait_confirmed(self.sim.message("상태"))
        self.assertIn("Received message: 상태", run.lines())
        self.assertEqual(self.sim.sent(), [])

    def test_a_refused_refresh_token_leaves_carwatch_running_without_access(self):
        self.expected_problem = "^not the configured refresh token$"
        run = self.start(REFRESH_TOKEN="NA_wrong" + secrets.token_hex(16))
        run.wait_line("Failed to refresh access token. Status code: 401")
        run.wait_line('Response body: {"error": "login_required", '
                      '"error_description": "Login required"}')
        run.wait_line("Error: product list: no access token yet")
        # The bot still works: a failed query is no reading, and the report has no state.
        self.sim.message("상태")
        self.sim.wait_sent(REGISTERED)
        self.sim.wait_sent(StatusReport.HEAD)
        self.assertEqual(self.sim.requests(r"^/api/"), [])

    def test_a_refused_refresh_token_is_told_once_in_the_registered_chat(self):
        self.expected_problem = "^not the configured refresh token$"
        with open(os.path.join(self.workdir, "teleKey.txt"), "w") as f:
            f.write(str(self.owner))
        self.start(REFRESH_TOKEN="NA_wrong" + secrets.token_hex(16))
        self.sim.wait_sent(TOKEN_REFUSED)
        since = len(self.sim.sent())
        self.sim.message("상태")
        self.sim.wait_sent(StatusReport.HEAD, since)
        self.assertEqual(self.owner_texts(), [TOKEN_REFUSED, StatusReport.HEAD])
        self.assertEqual(len(self.sim.route("token")), 1)


class AtATerminal:
    """tests/fakes/try.sh at a terminal of its own (a pseudo-terminal it has as its controlling
    terminal, as in a login), with TMPDIR pointed at a fresh directory."""

    def __init__(self, tmp):
        self.tmp = tmp
        env = {k: v for k, v in os.environ.items() if k not in processes.SETTINGS}
        env["TMPDIR"] = tmp
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen(
            [TRY, CARWATCH], cwd=tmp, env=env, stdin=slave, stdout=slave, stderr=slave,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.screen = bytearray()
        self._closing = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while not self._closing.is_set():
            try:
                if select.select([self.master], [], [], 0.1)[0]:
                    data = os.read(self.master, 4096)
                    if not data:
                        break
                    self.screen += data
            except OSError:  # every process on the terminal has let go of it
                break

    def text(self):
        return self.screen.decode("utf-8", errors="replace")

    def type(self, keys):
        os.write(self.master, keys)

    def hang_up(self):
        """Closes the terminal: the kernel signals a hangup to the processes on it."""
        self._closing.set()
        self._reader.join()
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def directories(self):
        return glob.glob(os.path.join(self.tmp, "carwatch-try.*"))

    def carwatch_pid(self):
        """The carwatch process whose working directory lies in this run's TMPDIR."""
        binary = os.path.realpath(CARWATCH)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
                cwd = os.readlink("/proc/%s/cwd" % entry)
            except OSError:
                continue
            if exe == binary and cwd.startswith(self.tmp + os.sep) and \
                    not processes.gone(int(entry)):
                return int(entry)
        return None

    def still_running(self):
        """What of the run is left, each process with its state and where it waits, so that a
        run that does not end says which part holds it up."""
        left = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if ("TMPDIR=" + self.tmp).encode() not in f.read().split(b"\0") and \
                            int(entry) != self.carwatch_pid():
                        continue
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                with open("/proc/%s/wchan" % entry) as f:
                    wchan = f.read()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")[:80]
            except OSError:
                continue
            state = stat[stat.rindex(")") + 2:].split()[0]
            left.append("%s [%s, %s] %s" % (entry, state, wchan or "-", cmd))
        return "; ".join(left) or "nothing"

    def kill_leftovers(self):
        """After a failed test: ends what this run started, by its ids."""
        self.hang_up()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        pid = self.carwatch_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)


class TryIt(unittest.TestCase):
    """The demonstration scripts/run starts when it finds no settings (tests/fakes/try.sh):
    however the run ends, it leaves neither carwatch running nor its throwaway directory (with
    the test CA's private key) behind."""

    def test_every_way_of_ending_leaves_nothing_behind(self):
        cases = [
            ("the terminal hung up", lambda run: run.hang_up()),
            ("Ctrl-C", lambda run: run.type(b"\x03")),
            ("Ctrl-D", lambda run: run.type(b"\x04")),
            ("SIGTERM to the script alone", lambda run: os.kill(run.proc.pid, signal.SIGTERM)),
        ]
        for name, end in cases:
            with self.subTest(name):
                tmp = tempfile.mkdtemp(prefix="carwatch-e2e-try-")
                self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
                run = AtATerminal(tmp)
                self.addCleanup(run.kill_leftovers)
                wait_for("the registration on the terminal", lambda: REGISTERED in run.text(),
                         describe=lambda: "; the terminal shows:\n" + run.text()[-2000:])
                carwatch = wait_for("carwatch running in the directory", run.carwatch_pid)
                self.assertEqual(len(run.directories()), 1)
                end(run)
                try:
                    run.proc.wait(DEADLINE)
                except subprocess.TimeoutExpired:
                    self.fail("the try script had not ended %g s after %s; still running: %s; "
                              "the terminal shows:\n%s" % (DEADLINE, name, run.still_running(),
                                                           run.text()[-2000:]))
                wait_for("carwatch to end", lambda: processes.gone(carwatch))
                self.assertEqual(run.directories(), [], run.text()[-2000:])


def main():
    global CARWATCH, CERTS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--carwatch", required=True)
    args, rest = parser.parse_known_args()
    CARWATCH = os.path.abspath(args.carwatch)
    certs = tempfile.mkdtemp(prefix="carwatch-e2e-certs-")
    try:
        processes.gen_certs(certs)
        CERTS = certs
        unittest.main(argv=[sys.argv[0]] + rest)
    finally:
        shutil.rmtree(certs, ignore_errors=True)


if __name__ == "__main__":
    main()
