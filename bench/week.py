#!/usr/bin/env python3
"""A commuter's week, measured: carwatch against the simulator's living car (it falls asleep
after 15 quiet minutes, as "offline" or "asleep") through tests/fakes/sim/week.py, on three
roads at a high time scale: polling the owner API, polling the Fleet API, and the Fleet API with
the car's own stream (carwatch's receiver listening, `carwatch register` and `carwatch stream`
run against the fake Fleet API first, so the car streams what carwatch configured). Prints per
road, from the car's own history:
every drive (the short ones too) with its start's and end's lateness and whether it was told
while it lasted; every charge (those unplugged before full too) with its start's and end's
lateness; each drive in the logbook against the car's (start, end, duration); vehicle-data reads
a day, the minutes a day carwatch's reads kept the car awake beyond its own, and the Fleet
month's cost (on the stream road with the streamed signals, as the simulated car counts them).
Then the targets, one row each, met or not.

    python3 bench/week.py --carwatch build/carwatch [--time-scale 1000]
        [--road all|both|owner|fleet|stream|ROAD,ROAD] [--days 0-6] [--awake-read-minutes N]
        [--report-only] [--workdir DIR] [--json FILE]

A benchmark, not a test: its figures go to docs/MEASURED.md. Lateness is in car time and includes
the time carwatch's requests take in real time, multiplied by the time scale. On the stream road
each notice is also measured from the car's record that showed the change (its created_at, kept
by the simulator in wall time too) to the text's arrival, in real seconds: nothing in that span
waits for carwatch's clock, so the time scale would only multiply the machine's own delays.
("all" is the three roads, "both" the two polling ones.) Exit status 0 when
every target holds, 1 when one does not (with --report-only: 0 all the same), 2 when the run
could not be measured (carwatch ended, a step of the week did not happen on the car).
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
from sim import stream, week  # noqa: E402

CLIENT_ID = "carwatch-week-run"
CLIENT_SECRET = "week-secret"
APP_DOMAIN = processes.APP_DOMAIN
TELEMETRY_HOST = processes.TELEMETRY_HOST
ROADS = ("owner", "fleet", "stream")
REGISTERED = "텔레그램 등록 완료"
KM_PER_MILE = 1.609344
PRICES = {"list": 1 / 500, "data": 1 / 500, "wake": 1 / 50, "command": 1 / 1000}
SIGNAL_PRICE = 1 / 150000
END_LATE_LIMIT = {"owner": 600.0, "fleet": 900.0}  # car seconds, drive ends and charge ends
LOGBOOK_LIMIT = 60.0    # car seconds between a logbook drive's start or end and the car's
KEPT_AWAKE_LIMIT = 5.0  # minutes a day
BUDGET = 5.0            # dollars a month on the Fleet API
# The stream road's targets.
RECORD_LATE_LIMIT = 5.0    # real seconds from the car's record to the text
# Car seconds from the record to the text beyond which carwatch waited on its own clock (a rule's
# time), not on the machine: at time scale 1000 a machine's 120 ms.
CLOCK_WAIT = 120.0
STREAM_READS_LIMIT = 5.0   # vehicle-data reads a day
STREAM_BUDGET = 1.0        # dollars a month, calls and signals
SIGNALS_DAY_BUDGET = 0.05  # dollars of signals a day
NOTICES = {"drive_start": "운행이 시작", "drive_end": "운행이 종료",
           "charge_start": "충전 시작", "charge_end": "충전 종료"}


class Unmeasurable(RuntimeError):
    """The run cannot be measured: what the figures would stand on is missing."""


class Run:
    """One road: the simulator, carwatch, the days played and what came of it."""

    def __init__(self, args, certs, road):
        self.args = args
        self.road = road
        self.scale = args.time_scale
        self.dir = os.path.join(args.workdir, road)
        os.makedirs(self.dir, exist_ok=True)
        fleet = road in ("fleet", "stream")
        streams = road == "stream"
        sim_args = ["--living-car"] + (["--fleet", "--client-id", CLIENT_ID] if fleet else [])
        if streams:
            self.car_certs = stream.car_certs(certs)
            sim_args += ["--client-secret", CLIENT_SECRET, "--app-domain", APP_DOMAIN,
                         "--stream", "--stream-certs", self.car_certs]
        self.sim = processes.Simulator(
            certs, self.scale, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(self.dir, "simulator.err"),
            args=sim_args)
        settings = (self.sim.fleet_settings(client_id=CLIENT_ID,
                                            client_secret=CLIENT_SECRET if streams else "")
                    if fleet else self.sim.carwatch_settings())
        settings["12V_MODE"] = "false"
        settings["AWAKE_READ_MINUTES"] = str(args.awake_read_minutes)
        self.workdir = os.path.join(self.dir, "run")
        os.makedirs(self.workdir, exist_ok=True)
        self.stream = None
        if streams:
            try:
                settings.update(processes.set_up_stream(
                    self.sim, args.carwatch, self.workdir, self.dir, settings, self.car_certs,
                    APP_DOMAIN, TELEMETRY_HOST))
            except RuntimeError as e:
                raise Unmeasurable(str(e))
            # The set-up's own calls are the owner's once, not the week's.
            self.set_up_calls = self.sim.call("GET", "/fleet/billing")["calls"]
        # carwatch's clock runs faster from a moment just after this one (see clock_origin).
        self.started = time.time()
        self.carwatch = processes.Carwatch(args.carwatch, self.workdir,
                                           os.path.join(self.dir, "carwatch.log"), settings)

    def alive(self):
        if not self.carwatch.alive():
            raise Unmeasurable("carwatch ended with status %s; its log: %s" %
                               (self.carwatch.proc.returncode, self.carwatch.output_path))

    def play(self):
        processes.wait_for("an access token", lambda: any(
            l.startswith("New Access Token: ") for l in self.carwatch.lines()), 60,
            check=self.alive)
        self.sim.call("POST", "/message", {"text": "안녕"})
        processes.wait_for("registration", lambda: any(
            e["text"] == REGISTERED for e in self.sim.call("GET", "/sent")), 60, check=self.alive)
        self.odometer_start = self.sim.call("GET", "/car")["vehicle_state"]["odometer"]
        self.steps = week.steps(self.args.days)
        start = time.monotonic()
        self.start_wall = time.time()  # the car's history is in wall time
        for at, change, note in self.steps:
            while True:
                self.alive()
                left = start + at / self.scale - time.monotonic()
                if left <= 0:
                    break
                time.sleep(min(left, 0.2))
            if "life" in change:
                self.sim.call("POST", "/life", change["life"])
            elif change:
                self.sim.call("POST", "/car", change)
            if self.args.verbose:
                print("  [day %d %s] %s %s" % (at // week.DAY, clock(at % week.DAY), self.road,
                                               note), flush=True)
        # The last hour: the car falls asleep, the last readings come.
        settle = start + (week.length(self.args.days) + 3600) / self.scale
        while time.monotonic() < settle:
            self.alive()
            time.sleep(0.2)
        self.odometer_end = self.sim.call("GET", "/car")["vehicle_state"]["odometer"]
        self.history = self.sim.call("GET", "/history")
        self.sent = sorted(self.sim.call("GET", "/sent"), key=lambda e: e["time"])
        self.requests = self.sim.call("GET", "/requests")
        self.life = self.sim.call("GET", "/life")
        self.billing = self.sim.call("GET", "/fleet/billing") if self.road != "owner" else None
        for kind, n in getattr(self, "set_up_calls", {}).items():
            self.billing["calls"][kind] -= n
        self.stream = self.sim.call("GET", "/stream") if self.road == "stream" else None
        with open(os.path.join(self.dir, "simulator.json"), "w") as f:
            json.dump({"scale": self.scale, "start_wall": self.start_wall,
                       "carwatch_started": self.started, "history": self.history,
                       "sent": self.sent, "requests": self.requests, "life": self.life,
                       "billing": self.billing, "stream": self.stream}, f, ensure_ascii=False)

    def stop(self):
        status = self.carwatch.stop()
        self.sim.stop()
        return status

    # What came of it.

    def segments(self, phase_wanted):
        """The car's spans in a phase, from its history: [(start, end, the phase after)] in real
        time (an unfinished one ends now)."""
        found, before, since = [], None, None
        for h in self.history:
            phase = h["phase"]
            if phase == before:
                continue
            if before == phase_wanted:
                found.append((since, h["time"], phase))
            before, since = phase, h["time"]
        if before == phase_wanted:
            found.append((since, time.time(), None))
        return found

    def notice(self, kind, start, before, taken=None):
        """The first notice of `kind` sent from `start` until `before`, not yet in `taken` (the
        notices given to earlier drives or charges), which it joins."""
        found = next((e for e in self.sent if e["text"].startswith(NOTICES[kind])
                      and start <= e["time"] < before
                      and (taken is None or e["n"] not in taken)), None)
        if found is not None and taken is not None:
            taken.add(found["n"])
        return found

    def late(self, notice, when):
        return None if notice is None else round((notice["time"] - when) * self.scale, 1)

    def record(self, shows, start, before=float("inf")):
        """The first record the car streamed from `start` (real time) until `before` whose
        fields `shows` (a function of the fields), or None; none on a road without a stream."""
        if self.stream is None:
            return None
        return next((r for r in self.stream["records"] if r["topic"] == "V"
                     and start <= r["time"] < before and shows(r["fields"])), None)

    @staticmethod
    def record_late(notice, record):
        """Real seconds from the car's record to the text; None when either is missing or the
        text came first (told by something else: a reading)."""
        if notice is None or record is None or notice["time"] < record["time"]:
            return None
        return round(notice["time"] - record["time"], 3)

    def car_seconds(self, when):
        return (when - self.start_wall) * self.scale

    def car_time(self, when):
        at = int(self.car_seconds(when))
        return "day %d %s" % (at // week.DAY, clock(at % week.DAY))

    def step_note(self, when, suffix):
        """The week's note for the step at real time `when` ("commute to work"), if any."""
        at = self.car_seconds(when)
        near = [(abs(a - at), n) for a, _, n in self.steps if n.endswith(suffix)]
        best = min(near, default=None)
        return best[1][:-len(suffix)].strip() if best and best[0] < 120 else ""

    def check_played(self, drives, charges):
        """The car did what the week asked: as many drives and charges as its steps."""
        want_drives = sum(1 for _, c, _ in self.steps if c.get("phase") == "driving")
        want_charges = sum(1 for _, c, _ in self.steps if c.get("phase") == "charging")
        if (len(drives), len(charges)) != (want_drives, want_charges):
            raise Unmeasurable("the car's history holds %d drives and %d charges, the week %d "
                               "and %d" % (len(drives), len(charges), want_drives, want_charges))

    def clock_origin(self, logbook):
        """Real time when carwatch's clock began to run faster: the moment carwatch was started,
        moved on by as much as its fastest drive-start notice allows (a notice comes after the
        reading whose time the logbook keeps, never before it)."""
        t0, k = self.started, 1 - 1 / self.scale
        starts = [e["time"] for e in self.sent if e["text"].startswith(NOTICES["drive_start"])]
        bounds = []
        for row in logbook:
            if row["ended_by"] == "distance":
                continue
            earliest = t0 + (row["start"] - t0) / self.scale - 2 / self.scale
            told = next((n for n in starts if n >= earliest), None)
            if told is not None:
                bounds.append((told - t0 - (row["start"] - t0) / self.scale) / k)
        return t0 + max(0.0, min(bounds, default=0.0))

    def logbook(self):
        db = sqlite3.connect(os.path.join(self.workdir, "carwatch.db"))
        db.row_factory = sqlite3.Row
        rows = [dict(r) for r in db.execute(
            "SELECT start, end, start_km, end_km, ended_by FROM drives WHERE end IS NOT NULL "
            "ORDER BY start")]
        # What carwatch could know of: the km from its first reading on (a drive that is under
        # way when the car is first read has its first metres before any reading).
        first_km = db.execute("SELECT odometer_km FROM samples WHERE odometer_km IS NOT NULL "
                              "ORDER BY time LIMIT 1").fetchone()
        db.close()
        return rows, first_km[0] if first_km else None

    def drive_rows(self, drives, logbook, origin):
        interval = self.args.awake_read_minutes * 60
        real = lambda t: origin + (t - origin) / self.scale  # noqa: E731 - carwatch's clock
        rows, taken = [], set()
        for i, (start, end, _) in enumerate(drives):
            following = drives[i + 1][0] if i + 1 < len(drives) else float("inf")
            # An end may be told after the next drive began (a drive that ended standing still
            # is ended by the readings that follow), never after that one ended.
            next_end = drives[i + 1][1] if i + 1 < len(drives) else float("inf")
            told_start = self.notice("drive_start", start, following)
            told_end = self.notice("drive_end", end, next_end, taken)
            minutes = (end - start) * self.scale / 60
            start_record = self.record(lambda f: gear(f) in ("D", "R", "N"), start, end)
            end_record = self.record(lambda f: gear(f) == "P", end)
            row = {"at": self.car_time(start), "what": self.step_note(start, "starts"),
                   "minutes": round(minutes, 1),
                   "longer_than_interval": interval > 0 and minutes * 60 > interval,
                   "told": told_start is not None and told_start["time"] < end,
                   "start_late": self.late(told_start, start),
                   "end_late": self.late(told_end, end)}
            if self.stream is not None:
                row["start_record_late"] = self.record_late(told_start, start_record)
                row["end_record_late"] = self.record_late(told_end, end_record)
            # The logbook's drive that overlaps this one most.
            best, overlap = None, 0.0
            for lb in logbook:
                o = min(end, real(lb["end"])) - max(start, real(lb["start"]))
                if o > overlap:
                    best, overlap = lb, o
            if best is not None:
                row["logbook"] = {
                    "start_off_s": round((real(best["start"]) - start) * self.scale),
                    "end_off_s": round((real(best["end"]) - end) * self.scale),
                    "duration_off_s": round(best["end"] - best["start"] - minutes * 60),
                    "ended_by": best["ended_by"],
                    "km": round((best["end_km"] or 0) - (best["start_km"] or 0), 1)}
                best.setdefault("matched", 0)
                best["matched"] += 1
            rows.append(row)
        return rows

    def charge_rows(self, charges):
        rows = []
        for i, (start, end, after) in enumerate(charges):
            following = charges[i + 1][0] if i + 1 < len(charges) else float("inf")
            told_start = self.notice("charge_start", start, following)
            told_end = self.notice("charge_end", end, following)
            row = {"at": self.car_time(start), "what": self.step_note(start, "starts"),
                   "minutes": round((end - start) * self.scale / 60, 1),
                   "ended": "full" if after == "complete" else "unplugged",
                   "start_late": self.late(told_start, start),
                   "end_late": self.late(told_end, end)}
            if self.stream is not None:
                row["start_record_late"] = self.record_late(told_start, self.record(
                    lambda f: charging(f) == "Charging", start, end))
                row["end_record_late"] = self.record_late(told_end, self.record(
                    lambda f: charging(f) not in (None, "Charging", "Starting"), end))
            rows.append(row)
        return rows

    def figures(self):
        drives, charges = self.segments("driving"), self.segments("charging")
        self.check_played(drives, charges)
        logbook, first_km = self.logbook()
        origin = self.clock_origin(logbook)
        rows = self.drive_rows(drives, logbook, origin)
        charge_rows = self.charge_rows(charges)
        since = first_km if first_km is not None else self.odometer_start * KM_PER_MILE
        driven = self.odometer_end * KM_PER_MILE - since
        logged = sum((r["end_km"] or 0) - (r["start_km"] or 0) for r in logbook)
        estimated = sum((r["end_km"] or 0) - (r["start_km"] or 0) for r in logbook
                        if r["ended_by"] == "distance")
        days = week.length(self.args.days) / week.DAY
        reads = sum(1 for r in self.requests if r.get("route") == "vehicle_data")
        out = {"drives": rows, "charges": charge_rows,
               "logbook_drives": len(logbook),
               "logbook_drives_matching_none": sum(1 for r in logbook if not r.get("matched")),
               "km_driven": round(driven, 1), "km_logbook": round(logged, 1),
               "km_before_first_reading": round(since - self.odometer_start * KM_PER_MILE, 1),
               "km_estimated": round(estimated, 1),
               "reads_per_day": round(reads / days, 1),
               "kept_awake_min_per_day": round(self.life["kept_awake_s"] / 60 / days, 1),
               "sleeps": self.life["sleeps"]}
        if self.billing is not None:
            calls = self.billing["calls"]
            out["fleet_calls"] = calls
            billed = sum(n * PRICES[k] for k, n in calls.items() if k != "list")
            if self.stream is not None:
                signals = self.stream["signals"]
                out["signals"] = signals
                out["signals_per_day"] = round(signals / days, 1)
                out["signals_day_usd"] = round(signals * SIGNAL_PRICE / days, 4)
                out["stream_connects"] = self.stream["connects"]
                out["stream_fields"] = self.stream["fields"]
                out["stream_configured"] = self.stream["configured"]
                billed += signals * SIGNAL_PRICE
            out["fleet_month_usd"] = round(billed / days * 30, 2)
        out["targets"] = (self.stream_targets if self.stream is not None else self.targets)(out)
        return out

    def targets(self, f):
        """[(target, measured, met)], today's truth for each of the road's targets."""
        limit = END_LATE_LIMIT[self.road]
        long_ = [r for r in f["drives"] if r["longer_than_interval"]]
        short = [r for r in f["drives"] if not r["longer_than_interval"]]
        ends = [r["end_late"] for r in f["drives"] if r["told"]]
        charge_ends = [c["end_late"] for c in f["charges"]]
        offs = [max(abs(r["logbook"]["start_off_s"]), abs(r["logbook"]["end_off_s"]))
                if "logbook" in r else None for r in f["drives"]]
        out = [
            ("every drive longer than the read interval told while it lasts",
             "%d of %d" % (sum(r["told"] for r in long_), len(long_)),
             all(r["told"] for r in long_)),
            ("every told drive's end told at most %d minutes late" % (limit / 60),
             worst_text(ends), all(e is not None and e <= limit for e in ends)),
            ("every charge's end told at most %d minutes late" % (limit / 60),
             worst_text(charge_ends), all(e is not None and e <= limit for e in charge_ends)),
            ("the logbook's drives within a minute of the car's (start and end)",
             "%d of %d within; worst %s" % (
                 sum(1 for o in offs if o is not None and o <= LOGBOOK_LIMIT), len(offs),
                 "missing" if None in offs else minutes_text(max(offs, default=0))),
             all(o is not None and o <= LOGBOOK_LIMIT for o in offs)),
            ("kept awake by carwatch at most %g minutes a day" % KEPT_AWAKE_LIMIT,
             "%.1f min" % f["kept_awake_min_per_day"],
             f["kept_awake_min_per_day"] <= KEPT_AWAKE_LIMIT),
        ]
        if "fleet_month_usd" in f:
            out.append(("the Fleet month at most $%g" % BUDGET, "$%.2f" % f["fleet_month_usd"],
                        f["fleet_month_usd"] <= BUDGET))
        # Beyond polling's reach, shown but not judged: a drive that begins and ends between
        # two reads of an awake car.
        out.append(("drives no longer than the read interval told while they last "
                    "(polling cannot: not judged)",
                    "%d of %d" % (sum(r["told"] for r in short), len(short)), None))
        return out


    def stream_targets(self, f):
        """[(target, measured, met)] of the stream road."""
        drives, charges = f["drives"], f["charges"]
        offs = [max(abs(r["logbook"]["start_off_s"]), abs(r["logbook"]["end_off_s"]))
                if "logbook" in r else None for r in drives]
        out = [("every drive told while it lasts, the short ones too",
                "%d of %d" % (sum(r["told"] for r in drives), len(drives)),
                all(r["told"] for r in drives)),
               ("every charge's start and end told",
                "%d of %d" % (sum(c["start_late"] is not None and c["end_late"] is not None
                                  for c in charges), len(charges)),
                all(c["start_late"] is not None and c["end_late"] is not None for c in charges))]
        for what, rows, key in (("drive start", drives, "start_record_late"),
                                ("drive end", drives, "end_record_late"),
                                ("charge start", charges, "start_record_late"),
                                ("charge end", charges, "end_record_late")):
            values = [r[key] for r in rows]
            # A span that is short in real time may still be a wait on carwatch's clock, which
            # the time scale shortens: one over CLOCK_WAIT car seconds is such a wait.
            waited = sum(1 for v in values if v is not None and v * self.scale > CLOCK_WAIT)
            out.append(("each %s told at most %g s after the car's record (real time)" %
                        (what, RECORD_LATE_LIMIT), seconds_text(values) + (
                            "; %d waited on carwatch's clock (over %g s of car time)" %
                            (waited, CLOCK_WAIT) if waited else ""),
                        not waited and all(v is not None and v <= RECORD_LATE_LIMIT
                                           for v in values)))
        out += [
            ("the logbook's drives within a minute of the car's (start and end)",
             "%d of %d within; worst %s" % (
                 sum(1 for o in offs if o is not None and o <= LOGBOOK_LIMIT), len(offs),
                 "missing" if None in offs else minutes_text(max(offs, default=0))),
             all(o is not None and o <= LOGBOOK_LIMIT for o in offs)),
            ("vehicle-data reads at most %g a day" % STREAM_READS_LIMIT,
             "%.1f" % f["reads_per_day"], f["reads_per_day"] <= STREAM_READS_LIMIT),
            ("kept awake by carwatch 0 minutes a day", "%.1f min" % f["kept_awake_min_per_day"],
             f["kept_awake_min_per_day"] == 0),
            ("the Fleet month with signals at most $%g" % STREAM_BUDGET,
             "$%.2f" % f["fleet_month_usd"], f["fleet_month_usd"] <= STREAM_BUDGET),
            ("a day's signals at most $%g" % SIGNALS_DAY_BUDGET,
             "$%.4f (%.0f signals)" % (f["signals_day_usd"], f["signals_per_day"]),
             f["signals_day_usd"] <= SIGNALS_DAY_BUDGET),
        ]
        return out


def gear(fields):
    """The gear a record streamed ("P", "D", ...), or None when it holds none."""
    v = fields.get("Gear")
    return v[2] if v else None


def charging(fields):
    v = fields.get("DetailedChargeState")
    return v[2] if v else None


def seconds_text(values):
    missing = sum(1 for v in values if v is None)
    told = [v for v in values if v is not None]
    if not told:
        return "none told" if missing else "-"
    return "median %.2f s, worst %.2f s%s" % (statistics.median(told), max(told),
                                              "; %d not measured" % missing if missing else "")


def clock(seconds):
    seconds = int(seconds)
    return "%02d:%02d" % (seconds // 3600, seconds // 60 % 60)


def minutes_text(seconds):
    return "%.0f s" % seconds if abs(seconds) < 120 else "%.1f min" % (seconds / 60)


def worst_text(values):
    missing = sum(1 for v in values if v is None)
    told = [v for v in values if v is not None]
    if not told:
        return "none told" if missing else "-"
    return "median %s, worst %s%s" % (minutes_text(statistics.median(told)),
                                     minutes_text(max(told)),
                                     "; %d never told" % missing if missing else "")



def show(road, f, args):
    print("\n== %s (time scale %g, AWAKE_READ_MINUTES %d) ==" %
          ({"owner": "owner API", "fleet": "Fleet API",
            "stream": "Fleet API with the car's stream"}[road], args.time_scale,
           args.awake_read_minutes))
    print("drives (lateness in car time; told = its start told while it lasts; logbook = its "
          "drive's start, end and duration against the car's):")
    for r in f["drives"]:
        lb = r.get("logbook")
        print("  %s %5.1f min %-40s start %-9s end %-9s %-8s logbook %s" % (
            r["at"], r["minutes"], r["what"][:40], late_text(r["start_late"]),
            late_text(r["end_late"]), "told" if r["told"] else "NOT TOLD",
            "none" if lb is None else "%+d s / %+d s / %+d s (%s)" % (
                lb["start_off_s"], lb["end_off_s"], lb["duration_off_s"], lb["ended_by"])))
    print("charges:")
    for c in f["charges"]:
        print("  %s %6.1f min %-30s %-9s start %-9s end %s" % (
            c["at"], c["minutes"], c["what"][:30], c["ended"], late_text(c["start_late"]),
            late_text(c["end_late"])))
    drives, charges = f["drives"], f["charges"]
    print("drive starts: %s; ends: %s" % (worst_text([r["start_late"] for r in drives]),
                                          worst_text([r["end_late"] for r in drives])))
    print("charge starts: %s; ends: %s" % (worst_text([c["start_late"] for c in charges]),
                                           worst_text([c["end_late"] for c in charges])))
    print("logbook: %d drives, %d of them matching none of the car's" %
          (f["logbook_drives"], f["logbook_drives_matching_none"]))
    print("km: %.1f driven from carwatch's first reading on (%.1f before it), %.1f in the "
          "logbook (%.1f of them seen only by the odometer)" %
          (f["km_driven"], f["km_before_first_reading"], f["km_logbook"], f["km_estimated"]))
    print("vehicle-data reads a day: %.1f; kept awake by carwatch: %.1f min a day" %
          (f["reads_per_day"], f["kept_awake_min_per_day"]))
    if "signals" in f:
        print("the stream: %d signals (%.0f a day, $%.4f a day), %d connections, the car %s: %s"
              % (f["signals"], f["signals_per_day"], f["signals_day_usd"], f["stream_connects"],
                 "as configured" if f["stream_configured"] else "NOT CONFIGURED",
                 ", ".join(f["stream_fields"] or [])))
        for what, rows in (("drive", drives), ("charge", charges)):
            print("from the car's record to the text (real seconds): %s starts %s; ends %s" % (
                what, seconds_text([r["start_record_late"] for r in rows]),
                seconds_text([r["end_record_late"] for r in rows])))
    if "fleet_month_usd" in f:
        print("Fleet API: billed calls %s; a month (x30 / days played, vehicle list unbilled%s): "
              "$%.2f" % (json.dumps(f["fleet_calls"]), ", signals included" if "signals" in f
                         else "", f["fleet_month_usd"]))
    print("targets:")
    for target, measured, met in f["targets"]:
        print("  %-4s %s: %s" % ({True: "met", False: "NOT", None: "-"}[met], target, measured))


def late_text(seconds):
    return "never" if seconds is None else minutes_text(seconds)


def parse_roads(text):
    if text in ("all", "both"):
        return list(ROADS) if text == "all" else ["owner", "fleet"]
    roads = [r for r in text.split(",") if r]
    if not roads or set(roads) - set(ROADS):
        raise argparse.ArgumentTypeError("roads are all, both, or of " + ", ".join(ROADS))
    return [r for r in ROADS if r in roads]


def parse_days(text):
    days = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        days.update(range(int(first), int(last or first) + 1))
    if not days or min(days) < 0 or max(days) > 6:
        raise argparse.ArgumentTypeError("days are 0 (Monday) to 6 (Sunday), as 0-6 or 1,3")
    return sorted(days)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--carwatch", required=True)
    parser.add_argument("--time-scale", type=float, default=1000.0)
    parser.add_argument("--road", type=parse_roads, default=list(ROADS),
                        help="all (the default: owner, fleet and stream), both (the two polling "
                             "roads), or roads by name, comma-separated")
    parser.add_argument("--days", type=parse_days, default=list(range(7)),
                        help="the days to play, 0 (Monday) to 6: 0-6 (the week), 6, 1,3")
    parser.add_argument("--awake-read-minutes", type=int, default=21)
    parser.add_argument("--report-only", action="store_true",
                        help="exit 0 when the run was measured, whether the targets hold or not")
    parser.add_argument("--workdir", help="keep the runs here (default: a temporary directory)")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    keep = args.workdir is not None
    args.workdir = os.path.abspath(args.workdir or tempfile.mkdtemp(prefix="carwatch-week-"))
    args.carwatch = os.path.abspath(args.carwatch)
    certs = os.path.join(args.workdir, "certs")
    processes.gen_certs(certs, quiet=True)
    roads = args.road
    results, met = {}, True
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
            met = met and all(m is not False for _, _, m in results[road]["targets"])
    except Unmeasurable as e:
        print("NOT MEASURED: %s" % e, flush=True)
        return 2
    finally:
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"time_scale": args.time_scale, "days": args.days,
                           "awake_read_minutes": args.awake_read_minutes, "roads": results},
                          f, indent=2, ensure_ascii=False)
        if not keep:
            shutil.rmtree(args.workdir, ignore_errors=True)
    return 0 if met or args.report_only else 1


if __name__ == "__main__":
    sys.exit(main())
