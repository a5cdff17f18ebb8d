#!/usr/bin/env python3
"""End-to-end tests of the battery's answers: "배터리" and "충전" from a logbook with charges and an
idle night in it, the month's idle loss, and the evening plug-in reminder at 22:00 local time (the
binary run in a time zone where 22:00 is a few sped-up minutes away).

    python3 tests/e2e/test_battery.py --carwatch build/carwatch [-v] [unittest names]
"""

import os
import re
import sqlite3
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_e2e  # noqa: E402 - the shared simulator, process and test plumbing
from test_e2e import E2E, wait_for  # noqa: E402

DAY = 24 * 3600
STAMP = r"\d\d/\d\d \d\d:\d\d"


class BatteryAnswers(E2E):
    def db(self):
        return os.path.join(self.workdir, "carwatch.db")

    def command(self, text):
        since = len(self.sim.sent())
        self.sim.message(text)
        return self.sim.wait_sent(re.compile(".+", re.S), since)["text"]

    def seed(self, now):
        """Three long charges three months ago (75, 76 and 74 kWh each) and, three days ago, a
        night of 12 hours between two drives that lost 2 points; written beside the running
        carwatch as any other writer would."""
        wait_for("the logbook's file", lambda: os.path.exists(self.db()))
        night = now - 3 * DAY
        with sqlite3.connect(self.db(), timeout=10) as con:
            for days, kwh in ((100, 45.0), (95, 45.6), (90, 44.4)):
                start = now - days * DAY
                con.execute("INSERT INTO charges (start, end, start_level, end_level, energy_kwh) "
                            "VALUES (?, ?, 20, 80, ?)", (start, start + 6 * 3600, kwh))
            con.execute("INSERT INTO drives (start, end, start_km, end_km, start_level, end_level,"
                        " ended_by) VALUES (?, ?, 1000, 1020, 70, 60, 'locked')",
                        (night - 1800, night))
            con.execute("INSERT INTO drives (start, end, start_km, end_km, start_level, end_level,"
                        " ended_by) VALUES (?, ?, 1020, 1030, 58, 50, 'locked')",
                        (night + 12 * 3600, night + 12 * 3600 + 1800))
        return night

    def test_battery_and_charge_answers_from_the_logbook(self):
        self.start_registered(KWH_PRICE="200")
        now = int(time.time())
        night = self.seed(now)
        first_end = time.localtime(now - 100 * DAY + 6 * 3600)

        self.sim.message("배터리")
        text = self.sim.wait_sent(re.compile("배터리 용량 추정.*", re.S))["text"]
        self.assertEqual(text, "배터리 용량 추정 75.0kWh (최근 3회 충전의 중앙값)\r\n"
                               "처음 75.0kWh (%d년 %d월 %d일), 변화 0.0%%\r\n"
                               "충전 3회 기준\r\n"
                               "대기 소모 4.0%%/일 (최근 30일)"
                         % (first_end.tm_year, first_end.tm_mon, first_end.tm_mday))
        photo, = self.sim.wait_uploads(1)
        self.assertEqual((photo["method"], photo["caption"], photo["problems"]),
                         ("sendPhoto", "배터리 용량 추정", []))
        self.assertGreaterEqual(photo["width"], 1000)
        self.assertLess(photo["size"], 200 * 1024)

        # The month the idle night began in shows its loss; the other month has no such line.
        this_month = time.localtime(now)[:2] == time.localtime(night)[:2]
        with_idle, without = ("이번달", "지난달") if this_month else ("지난달", "이번달")
        self.assertTrue(self.command(with_idle).endswith("\r\n대기 소모 4.0%/일"))
        self.assertNotIn("대기 소모", self.command(without))

        self.assertRegex(self.command("충전"),
                         r"^마지막 충전 %s ~ %s \(6시간 0분\)\r\n배터리 20%%→80%%\r\n"
                         r"충전량 44\.4kWh\r\n요금 8,880원$" % (STAMP, STAMP))

        # A charge begins with a wake: the answer is the charge going on, from the last reading.
        self.sim.car(phase="charging", state="offline", battery_level=55, charge_energy_added=3.2)
        self.sim.wait_answered("products", 2)
        self.sim.car(state="online")
        self.sim.wait_sent("충전 시작.\r\n현재 배터리는 55% 입니다. \r\n ")
        wait_for("the open charge", lambda: sqlite3.connect(
            "file:%s?mode=ro" % self.db(), uri=True).execute(
            "SELECT count(*) FROM charges WHERE end IS NULL").fetchone() == (1,))
        self.assertRegex(self.command("충전"),
                         r"^충전 중 \(%s 시작, \d+(시간 \d+)?분째\)\r\n배터리 55%% \(목표 90%%\)\r\n"
                         r"충전량 3\.2kWh, 현재 11kW, 최대 11kW\r\n요금 640원\r\n%s 기준$"
                         % (STAMP, STAMP))

    def test_too_few_charges_says_how_many_more(self):
        self.start_registered()
        self.assertEqual(self.command("배터리"),
                         "배터리 용량을 추정하려면 20% 이상 충전한 기록이 3회 더 필요합니다.")
        self.assertEqual(self.command("충전"), "충전 기록이 없습니다.")
        self.assertEqual(self.sim.uploads(), [])


def zone_where_it_is(hour, minute):
    """A POSIX TZ value in which the local time now is hour:minute (to the minute)."""
    utc = time.gmtime()
    offset = (hour * 60 + minute - (utc.tm_hour * 60 + utc.tm_min)) % (24 * 60)
    if offset >= 12 * 60:
        offset -= 24 * 60
    # POSIX counts the offset west of Greenwich: local = UTC + offset is "-offset".
    sign = "-" if offset >= 0 else "+"
    return "CWT%s%02d:%02d" % (sign, abs(offset) // 60, abs(offset) % 60)


class PlugInReminder(E2E):
    def test_at_ten_in_the_evening_with_the_cable_out_and_the_level_low(self):
        # 21:50 local at the start: 10 minutes of the sped-up clock are 20 real seconds.
        run = self.start_registered(NOTICES="plugin", PLUGIN_BELOW="45",
                                    TZ=zone_where_it_is(21, 50))
        self.assertIn("PLUGIN_BELOW: 45.0", run.lines())
        self.sim.car(phase="parked", state="offline", battery_level=40)
        self.sim.wait_answered("products", 2)
        self.sim.car(state="online")
        since = len(self.sim.sent())
        reminder = "충전기가 연결되지 않았습니다. 현재 배터리는 40% 입니다."
        self.sim.wait_sent(reminder, since)
        self.assertEqual(self.owner_texts().count(reminder), 1)


def main():
    test_e2e.main()


if __name__ == "__main__":
    sys.argv[0] = __file__
    main()
