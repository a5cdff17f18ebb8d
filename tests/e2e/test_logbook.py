#!/usr/bin/env python3
"""End-to-end tests of the logbook: the carwatch binary against the simulator through a drive and
a charge, killed (SIGKILL) in the middle of each and started again, then each logbook command's
answer; the database file read with Python's sqlite3.

    python3 tests/e2e/test_logbook.py --carwatch build/carwatch [-v] [unittest names]
"""

import csv
import io
import os
import re
import signal
import sqlite3
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_e2e  # noqa: E402 - the shared simulator, process and test plumbing
from test_e2e import E2E, REGISTERED, WAKE, wait_for  # noqa: E402

ODOMETER = 12804.3  # the simulated car's, in miles
ISO_LOCAL = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$"


class LogBookFile(E2E):
    """The database beside a running carwatch, and the owner's commands."""

    def db(self):
        return os.path.join(self.workdir, "carwatch.db")

    def rows(self, sql):
        # Read-only and through the WAL, as any reader beside the running carwatch.
        with sqlite3.connect("file:%s?mode=ro" % self.db(), uri=True) as con:
            return con.execute(sql).fetchall()

    def wait_rows(self, what, sql, count):
        return wait_for(what, lambda: os.path.exists(self.db()) and
                        len(self.rows(sql)) == count)

    def kill(self, run):
        os.kill(run.pid, signal.SIGKILL)
        run.proc.wait()

    def command(self, text):
        since = len(self.sim.sent())
        self.sim.message(text)
        return self.sim.wait_sent(re.compile(".+", re.S), since)["text"]


class LogBookDay(LogBookFile):
    def test_a_day_with_kills_in_the_middle_of_a_drive_and_a_charge(self):
        first = self.start(expect_exit="killed", KWH_PRICE="200")
        self.wait_started(first)
        self.sim.message("안녕")
        self.sim.wait_sent(REGISTERED)

        # A drive begins with the wake; carwatch is killed while it goes on.
        self.sim.car(phase="driving", state="offline", battery_level=80,
                     vehicle_state={"odometer": ODOMETER})
        self.sim.wait_answered("products", 2)
        self.sim.car(state="online")
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        self.wait_rows("the open drive", "SELECT id FROM drives WHERE end IS NULL", 1)
        self.kill(first)
        self.assertEqual(stat.S_IMODE(os.stat(self.db()).st_mode), 0o600)

        # Started again while the car drives on: the drive is taken up, neither begun nor told
        # twice; the wake after the start is told as always.
        self.sim.car(vehicle_state={"odometer": ODOMETER + 6})
        since = len(self.sim.sent())
        second = self.start(expect_exit="killed", KWH_PRICE="200")
        second.wait_line("The drive from before the start goes on")
        self.sim.wait_sent(WAKE, since)
        self.sim.car(phase="parked", battery_level=74, vehicle_state={"odometer": ODOMETER + 10},
                     next={"phase": "charging", "charge_energy_added": 2.0})
        self.sim.wait_sent("운행이 종료 되었습니다.\r\n현재 배터리는 74% 입니다.", since)
        self.sim.wait_sent("충전 시작.\r\n현재 배터리는 74% 입니다. \r\n ", since)
        self.wait_rows("the open charge", "SELECT id FROM charges WHERE end IS NULL", 1)
        self.kill(second)

        # Started again while it charges; the charge completes within the wake's window.
        self.sim.car(charge_energy_added=9.5, battery_level=85)
        third = self.start(KWH_PRICE="200")
        since = len(self.sim.sent())
        self.sim.wait_sent("충전 시작.\r\n현재 배터리는 85% 입니다. \r\n ", since)
        self.sim.car(phase="complete", battery_level=90, charge_energy_added=12.34)
        self.sim.wait_sent("충전 종료.\r\n현재 배터리는 90% 입니다. 이번 충전량은 12.34kWh", since)
        self.wait_rows("the closed charge", "SELECT id FROM charges WHERE end IS NOT NULL", 1)

        self.assertEqual(self.owner_texts().count(
            "운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다."), 1)
        self.assertEqual(self.owner_texts().count(
            "운행이 종료 되었습니다.\r\n현재 배터리는 74% 입니다."), 1)
        self.assertEqual(self.rows("SELECT count(*) FROM drives"), [(1,)])
        self.assertEqual(self.rows("SELECT count(*) FROM charges"), [(1,)])
        self.assertEqual(self.rows("SELECT ended_by, start_level, end_level FROM drives"),
                         [("locked", 80, 74)])

        # Each start of a sped-up carwatch starts its clock again from the real time, so the
        # runs' times do not follow one another: the two lines may come in either order.
        history = sorted(self.command("기록").split("\r\n"), key=lambda l: "충전" not in l)
        self.assertEqual(len(history), 2, history)
        self.assertRegex(history[0], r"^\d\d/\d\d \d\d:\d\d 충전 \d+분 12\.3kWh 74%→90% 2,468원$")
        self.assertRegex(history[1], r"^\d\d/\d\d \d\d:\d\d 운행 \d+분 16\.1km 80%→74%$")
        month = self.command("이번달")
        for token in ("운행 1회", "16.1km", "충전 1회", "12.3kWh", "2,468원"):
            self.assertIn(token, month)
        self.assertIn("운행 0회", self.command("지난달"))
        self.assertIn(WAKE, self.owner_texts())

        # The picture, and the two CSV files (the simulator checks that each parses).
        self.sim.message("그래프")
        photo, = self.sim.wait_uploads(1)
        self.assertEqual((photo["method"], photo["caption"], photo["problems"]),
                         ("sendPhoto", "최근 7일 배터리", []))
        self.assertGreaterEqual(photo["width"], 1000)
        self.assertLess(photo["size"], 200 * 1024)
        self.assertTrue(self.sim.upload_bytes(photo["n"]).startswith(b"\x89PNG"))
        self.sim.message("내보내기")
        drives, charges = self.sim.wait_uploads(2, since=1)
        self.assertEqual([(u["method"], u["file_name"], u["problems"]) for u in (drives, charges)],
                         [("sendDocument", "drives.csv", []), ("sendDocument", "charges.csv", [])])
        drive_rows = list(csv.DictReader(io.StringIO(
            self.sim.upload_bytes(drives["n"]).decode("utf-8"))))
        charge_rows = list(csv.DictReader(io.StringIO(
            self.sim.upload_bytes(charges["n"]).decode("utf-8"))))
        self.assertEqual(len(drive_rows), 1)
        self.assertEqual((drive_rows[0]["distance_km"], drive_rows[0]["ended_by"]),
                         ("16.093", "locked"))
        self.assertRegex(drive_rows[0]["start"], ISO_LOCAL)
        self.assertEqual(len(charge_rows), 1)
        self.assertEqual((charge_rows[0]["energy_kwh"], charge_rows[0]["cost_won"]),
                         ("12.34", "2468"))
        self.assertRegex(charge_rows[0]["end"], ISO_LOCAL)

    def test_a_corrupt_file_costs_no_notice_and_is_left_as_it_was(self):
        # Registered first: the notice at start goes to the owner's chat.
        self.start_registered().stop()
        garbage = b"not a database " * 300
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db() + suffix):
                os.remove(self.db() + suffix)
        with open(self.db(), "wb") as f:
            f.write(garbage)
        run = self.start()
        self.sim.car(phase="driving", state="online", battery_level=80)
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        self.sim.car(phase="parked", battery_level=78)
        self.sim.wait_sent("운행이 종료 되었습니다.\r\n현재 배터리는 78% 입니다.")
        for text in ("기록", "이번달", "내보내기"):
            self.assertEqual(self.command(text), "기록을 사용할 수 없습니다.")
        self.assertEqual(self.owner_texts().count("기록을 저장하지 못했습니다. 로그를 확인해 주세요."), 1)
        self.assertEqual(len([l for l in run.lines() if l.startswith("Error: logbook")]), 1)
        with open(self.db(), "rb") as f:
            self.assertEqual(f.read(), garbage)

    def test_logbook_off_keeps_no_file_and_its_commands_get_no_answer(self):
        self.start_registered(LOGBOOK="false")
        self.sim.car(phase="driving", state="online", battery_level=80)
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        update = self.sim.message("기록")
        self.sim.wait_confirmed(update)
        since = len(self.sim.sent())
        self.sim.message("상태")
        self.sim.wait_sent(re.compile("online.*", re.S), since)
        self.assertNotIn("기록", "".join(self.owner_texts()))
        self.assertFalse(os.path.exists(self.db()))


class OvertakenAnswer(LogBookFile):
    # A reading every 2.5 real seconds: the sequence below fits between two of them.
    scale = 2

    def vehicle_data(self, fault):
        return next((r for r in self.sim.route("vehicle_data") if r.get("fault") == fault), None)

    def test_an_answer_read_before_the_drive_end_and_sent_after_it_starts_no_drive(self):
        # Two readings on their way at once: the service reads the car for the first only after
        # it has parked and locked, for the second while it still drives, and answers in the
        # order they were asked. The drive is told and kept once.
        self.start_registered()
        self.sim.car(phase="driving", state="online", battery_level=80,
                     vehicle_state={"odometer": ODOMETER})
        start = "운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다."
        end = "운행이 종료 되었습니다.\r\n현재 배터리는 78% 입니다."
        self.sim.wait_sent(start)
        self.sim.call("POST", "/faults", {"hold_request": True})
        unread = wait_for("a request held unread", lambda: self.vehicle_data("unread"))
        self.sim.call("POST", "/faults", {"hold_answer": True})
        late = wait_for("an answer held", lambda: (lambda r: r if r and r.get("seen") else None)(
            self.vehicle_data("late")))
        self.assertEqual(late["seen"]["shift_state"], "D")
        self.sim.car(phase="parked", battery_level=78, vehicle_state={"odometer": ODOMETER + 3})
        self.sim.call("POST", "/faults", {"release_request": True})
        self.sim.wait_sent(end)
        self.assertIsNone(self.vehicle_data("unread")["seen"]["shift_state"])
        self.sim.call("POST", "/faults", {"release_answer": True})
        sent = wait_for("the held answer sent", lambda: self.vehicle_data("late")["end"])
        self.assertEqual([r["time"] for r in self.sim.route("vehicle_data")
                          if late["time"] < r["time"] < sent], [],
                         "a reading came between (a machine too slow for the sequence)")
        # A reading asked after it has been answered: carwatch has long had the held one.
        wait_for("a reading after the held answer", lambda: any(
            r["time"] > sent and r["end"] is not None for r in self.sim.route("vehicle_data")))
        self.assertEqual([t for t in self.owner_texts() if t.startswith("운행이")], [start, end])
        self.assertEqual(self.rows("SELECT ended_by, round(end_km - start_km, 1) FROM drives"),
                         [("locked", round(3 * 1.609344, 1))])
        self.assertLess(unread["time"], late["time"])


def main():
    test_e2e.main()


if __name__ == "__main__":
    sys.argv[0] = __file__
    # The shared main runs the tests of the module it finds as __main__: this one.
    main()
