#!/usr/bin/env python3
"""A commuter's week, measured: carwatch against the simulator's living car (it falls asleep
after 15 quiet minutes) through tests/fakes/sim/week.py, on the owner API and on the Fleet API,
at a high time scale. Prints per road: the drives that happened and those told (start and end),
each notice's lateness (median and worst), the charge ends and their lateness, the km in the
logbook against the km driven, vehicle-data reads a day, the minutes a day the car was kept
awake by carwatch's reads beyond its own, and the Fleet month's cost.

    python3 bench/week.py --carwatch build/carwatch [--time-scale 1000] [--road owner|fleet|both]
        [--awake-read-minutes N] [--workdir DIR] [--json FILE]

A benchmark, not a test: the figures go to the README. Lateness is in car time and includes the
time carwatch's requests take in real time, multiplied by the time scale. Exit status 0 when
every target holds: every drive longer than the interval told at its start and end, every km in
the logbook, every charge end told within the road's limit, the car kept awake by carwatch at
most 5 minutes a day, and the typical Fleet month within $5.
"""

import argparse
import json
import os
import secrets
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))
import processes  # noqa: E402 - found through the line above
from sim import week  # noqa: E402

CLIENT_ID = "carwatch-week-run"
REGISTERED = "텔레그램 등록 완료"
KM_PER_MILE = 1.609344
PRICES = {"list": 1 / 500, "data": 1 / 500, "wake": 1 / 50, "command": 1 / 1000}
CHARGE_LATE_LIMIT = {"owner": 600.0, "fleet": 900.0}  # car seconds
KEPT_AWAKE_LIMIT = 5.0  # minutes a day
BUDGET = 5.0            # dollars a month on the Fleet API
DAYS = 7


class Run:
    """One road: the simulator, carwatch, the week played and what came of it."""

    def __init__(self, args, certs, road):
        self.args = args
        self.road = road
        self.scale = args.time_scale
        self.dir = os.path.join(args.workdir, road)
        os.makedirs(self.dir, exist_ok=True)
        fleet = road == "fleet"
        self.sim = processes.Simulator(
            certs, self.scale, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(self.dir, "simulator.err"),
            args=["--living-car"] + (["--fleet", "--client-id", CLIENT_ID] if fleet else []))
        settings = (self.sim.fleet_settings(client_id=CLIENT_ID) if fleet
                    else self.sim.carwatch_settings())
        settings["12V_MODE"] = "false"
        settings["AWAKE_READ_MINUTES"] = str(args.awake_read_minutes)
        self.workdir = os.path.join(self.dir, "run")
        self.carwatch = processes.Carwatch(args.carwatch, self.workdir,
                                           os.path.join(self.dir, "carwatch.log"), settings)

    def alive(self):
        if not self.carwatch.alive():
            raise RuntimeError("carwatch ended with status %s; its log: %s" %
                               (self.carwatch.proc.returncode, self.carwatch.output_path))

    def play(self):
        processes.wait_for("an access token", lambda: any(
            l.startswith("New Access Token: ") for l in self.carwatch.lines()), 60,
            check=self.alive)
        self.sim.call("POST", "/message", {"text": "안녕"})
        processes.wait_for("registration", lambda: any(
            e["text"] == REGISTERED for e in self.sim.call("GET", "/sent")), 60, check=self.alive)
        self.odometer_start = self.sim.call("GET", "/car")["vehicle_state"]["odometer"]
        start = time.monotonic()
        for at, change, note in week.steps():
            while True:
                self.alive()
                left = start + at / self.scale - time.monotonic()
                if left <= 0:
                    break
                time.sleep(min(left, 0.2))
            if change:
                self.sim.call("POST", "/car", change)
            if note and self.args.verbose:
                print("  [day %d %s] %s %s" % (at // week.DAY, clock(at % week.DAY), self.road,
                                               note), flush=True)
        # The week's last hour: the car falls asleep, the last readings come.
        settle = start + (week.WEEK_SECONDS + 3600) / self.scale
        while time.monotonic() < settle:
            self.alive()
            time.sleep(0.2)
        self.odometer_end = self.sim.call("GET", "/car")["vehicle_state"]["odometer"]
        self.history = self.sim.call("GET", "/history")
        self.sent = self.sim.call("GET", "/sent")
        self.requests = self.sim.call("GET", "/requests")
        self.life = self.sim.call("GET", "/life")
        self.billing = self.sim.call("GET", "/fleet/billing") if self.road == "fleet" else None

    def stop(self):
        status = self.carwatch.stop()
        self.sim.stop()
        return status

    # What came of it.

    def segments(self):
        """The drives and charges, from the car's history: [(kind, start, end)] in real time."""
        found, before, since = [], None, None
        for h in self.history:
            phase = h["phase"]
            if phase == before:
                continue
            if before in ("driving", "charging"):
                found.append((before, since, h["time"], phase))
            before, since = phase, h["time"]
        return found

    def figures(self):
        texts = sorted(self.sent, key=lambda e: e["time"])
        segs = self.segments()
        drives = [s for s in segs if s[0] == "driving"]
        charges = [s for s in segs if s[0] == "charging" and s[3] == "complete"]
        interval = self.args.awake_read_minutes * 60
        rows, failures = [], []
        for i, (_, start, end, _) in enumerate(drives):
            following = drives[i + 1][1] if i + 1 < len(drives) else float("inf")
            told_start = first(texts, "운행이 시작", start, following)
            told_end = first(texts, "운행이 종료", end, following)
            minutes = (end - start) * self.scale / 60
            row = {"minutes": round(minutes, 1),
                   "start_late": late(told_start, start, self.scale),
                   "end_late": late(told_end, end, self.scale)}
            rows.append(row)
            if minutes * 60 > interval and (told_start is None or told_end is None):
                failures.append("a %.0f-minute drive at %s not told whole" %
                                (minutes, self.car_time(start)))
        charge_rows = []
        for i, (_, start, end, _) in enumerate(charges):
            following = charges[i + 1][1] if i + 1 < len(charges) else float("inf")
            told = first(texts, "충전 종료", end, following)
            charge_rows.append(late(told, end, self.scale))
            limit = CHARGE_LATE_LIMIT[self.road]
            if charge_rows[-1] is None or charge_rows[-1] > limit:
                failures.append("the charge end at %s told %s" % (
                    self.car_time(end), "never" if charge_rows[-1] is None else
                    "%.0f s late (limit %.0f)" % (charge_rows[-1], limit)))
        db = sqlite3.connect(os.path.join(self.workdir, "carwatch.db"))
        # What carwatch could know of: the km from its first reading on (a drive that is under
        # way when the car is first read has its first metres before any reading).
        first = db.execute("SELECT odometer_km FROM samples WHERE odometer_km IS NOT NULL "
                           "ORDER BY time LIMIT 1").fetchone()
        since = first[0] if first else self.odometer_start * KM_PER_MILE
        driven = self.odometer_end * KM_PER_MILE - since
        before_first = since - self.odometer_start * KM_PER_MILE
        logged, estimated = db.execute(
            "SELECT coalesce(sum(end_km - start_km), 0), "
            "coalesce(sum(CASE WHEN ended_by = 'distance' THEN end_km - start_km END), 0) "
            "FROM drives WHERE end IS NOT NULL").fetchone()
        db.close()
        if abs(logged - driven) > 0.5:
            failures.append("%.1f km in the logbook, %.1f km driven" % (logged, driven))
        reads = sum(1 for r in self.requests if r.get("route") == "vehicle_data")
        kept = self.life["kept_awake_s"] / 60 / DAYS
        if kept > KEPT_AWAKE_LIMIT:
            failures.append("kept awake %.1f minutes a day by carwatch" % kept)
        out = {"drives": len(drives),
               "drive_starts_told": sum(1 for r in rows if r["start_late"] is not None),
               "drive_ends_told": sum(1 for r in rows if r["end_late"] is not None),
               "drives_longer_than_interval": sum(1 for r in rows if r["minutes"] * 60 > interval),
               "start_late": spread([r["start_late"] for r in rows]),
               "end_late": spread([r["end_late"] for r in rows]),
               "charge_ends": len(charges),
               "charge_ends_told": sum(1 for c in charge_rows if c is not None),
               "charge_end_late": spread(charge_rows),
               "km_driven": round(driven, 1), "km_logbook": round(logged, 1),
               "km_before_first_reading": round(before_first, 1),
               "km_estimated": round(estimated, 1),
               "reads_per_day": round(reads / DAYS, 1),
               "kept_awake_min_per_day": round(kept, 1), "rows": rows}
        if self.billing is not None:
            calls = self.billing["calls"]
            month = sum(n * PRICES[k] for k, n in calls.items() if k != "list") / DAYS * 30
            out["fleet_calls_week"] = calls
            out["fleet_month_usd"] = round(month, 2)
            if month > BUDGET:
                failures.append("a Fleet month costs $%.2f" % month)
        out["failures"] = failures
        return out

    def car_time(self, when):
        first_time = self.history[0]["time"]
        at = int((when - first_time) * self.scale)
        return "day %d %s" % (at // week.DAY, clock(at % week.DAY))


def clock(seconds):
    return "%02d:%02d" % (seconds // 3600, seconds // 60 % 60)


def first(texts, prefix, start, before):
    return next((e for e in texts if e["text"].startswith(prefix) and start <= e["time"] < before),
                None)


def late(notice, when, scale):
    return None if notice is None else round((notice["time"] - when) * scale, 1)


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median_s": round(statistics.median(values), 1), "worst_s": round(max(values), 1)}


def show(road, f, args):
    print("\n== %s (time scale %g, AWAKE_READ_MINUTES %d) ==" %
          ("owner API" if road == "owner" else "Fleet API", args.time_scale,
           args.awake_read_minutes))
    print("drives: %d happened, %d starts and %d ends told (%d longer than the interval)" %
          (f["drives"], f["drive_starts_told"], f["drive_ends_told"],
           f["drives_longer_than_interval"]))
    for what in ("start_late", "end_late", "charge_end_late"):
        s = f[what]
        print("  %-16s median %s s, worst %s s (car time)" %
              (what.replace("_", " "), s and s["median_s"], s and s["worst_s"]))
    print("charge ends: %d, told %d" % (f["charge_ends"], f["charge_ends_told"]))
    print("km: %.1f driven from carwatch's first reading on (%.1f before it), %.1f in the "
          "logbook (%.1f of them seen only by the odometer)" %
          (f["km_driven"], f["km_before_first_reading"], f["km_logbook"], f["km_estimated"]))
    print("vehicle-data reads a day: %.1f; kept awake by carwatch: %.1f min a day" %
          (f["reads_per_day"], f["kept_awake_min_per_day"]))
    if "fleet_month_usd" in f:
        print("Fleet API: calls in the week %s; a month (x30/7, vehicle list unbilled): $%.2f" %
              (json.dumps(f["fleet_calls_week"]), f["fleet_month_usd"]))
    for failure in f["failures"]:
        print("FAILED: " + failure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--carwatch", required=True)
    parser.add_argument("--time-scale", type=float, default=1000.0)
    parser.add_argument("--road", choices=("owner", "fleet", "both"), default="both")
    parser.add_argument("--awake-read-minutes", type=int, default=21)
    parser.add_argument("--workdir", help="keep the runs here (default: a temporary directory)")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    keep = args.workdir is not None
    args.workdir = os.path.abspath(args.workdir or tempfile.mkdtemp(prefix="carwatch-week-"))
    args.carwatch = os.path.abspath(args.carwatch)
    certs = os.path.join(args.workdir, "certs")
    processes.gen_certs(certs, quiet=True)
    roads = ["owner", "fleet"] if args.road == "both" else [args.road]
    results, ok = {}, True
    try:
        # One after the other: two at once would slow each other's requests, which the time
        # scale turns into lateness.
        for road in roads:
            run = Run(args, certs, road)
            try:
                run.play()
            finally:
                run.stop()
            results[road] = run.figures()
            show(road, results[road], args)
            ok = ok and not results[road]["failures"]
    finally:
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"time_scale": args.time_scale,
                           "awake_read_minutes": args.awake_read_minutes, "roads": results},
                          f, indent=2, ensure_ascii=False)
        if not keep:
            shutil.rmtree(args.workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
