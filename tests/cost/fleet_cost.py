#!/usr/bin/env python3
"""What a typical owner's month costs on the Fleet API, measured: carwatch in Fleet mode against
the simulator through one typical car day (tests/fakes/sim/typical_day.py) at a high time scale,
with battery protection off and on. Prints the billed calls by kind from the simulator's counters,
the day's and the month's (the day x 30) cost with and without the vehicle list billed, and
checks that every drive and charge notice was sent and that each drive's start and end notice
came at most 90 s (car time) after the change.

With --stream the car streams to carwatch's receiver what `carwatch stream` configured (run
against the fake Fleet API before the day): the streamed signals are billed beside the calls,
counted by the simulated car as it sends them and by carwatch's billing line as it receives them
(the two must agree), and the month without protection must stay within $1.

    python3 tests/cost/fleet_cost.py --carwatch build/carwatch [--time-scale 100]
        [--protection off|on|both] [--stream] [--drive-delay 40] [--until HH:MM]
        [--workdir DIR] [--json F]

A drive's lateness is the wait for the reading that saw it (carwatch's cadence) plus the time
from that reading's request to the notice's arrival at the simulator; carwatch's requests take
real time that the time scale multiplies, so both parts are shown. Exit status 0 when every
check holds and the month without protection stays within the budget.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above
from sim import stream, typical_day  # noqa: E402

CLIENT_ID = "carwatch-cost-run"
PRICES = {"list": 1 / 500, "data": 1 / 500, "wake": 1 / 50, "command": 1 / 1000}
SIGNAL_PRICE = 1 / 150000
MONTHLY_DISCOUNT = 10.0
BUDGET = 5.0           # dollars a typical month may cost without protection
STREAM_BUDGET = 1.0    # the same, on the stream
CLIENT_SECRET = "cost-secret"
SIGNALS = re.compile(r", streamed signals ([0-9]+) \(")
DAYS = 30
LATE_LIMIT = 90.0      # car seconds from a drive's start or end to its notice
REGISTERED = "텔레그램 등록 완료"
SUMMARY = re.compile(r"^Fleet API calls since .*")
# The summary's month estimate and what it stands on: the rate of the days counted, over the
# calendar month's days.
ESTIMATE = re.compile(r"about \$([0-9.]+) for the month at the rate of the ([0-9.]+) days "
                      r"counted, over its ([0-9]+) days")
LIST_EVERY = 60.0       # car seconds between carwatch's car lists on the Fleet API
AGREEMENT = 0.03       # carwatch's estimate, brought to DAYS days, against the counted month
NOTICES = {"drive_start": "운행이 시작 되었습니다.", "drive_end": "운행이 종료 되었습니다.",
           "charge_start": "충전 시작.", "charge_end": "충전 종료."}


def dollars(calls, list_billed, signals=0):
    return sum(n * PRICES[k] for k, n in calls.items() if k != "list" or list_billed) + \
        signals * SIGNAL_PRICE


class Run:
    """One variant: the simulator, carwatch, the day played and what came of it."""

    def __init__(self, args, certs, protection):
        self.args = args
        self.protection = protection
        self.name = "protection on" if protection else "protection off"
        self.dir = os.path.join(args.workdir, "on" if protection else "off")
        os.makedirs(self.dir, exist_ok=True)
        self.scale = args.time_scale
        bot_token = "7012345678:AA" + secrets.token_urlsafe(24)
        sim_args = ["--fleet", "--client-id", CLIENT_ID]
        if args.stream:
            car_certs = stream.car_certs(certs)
            sim_args += ["--client-secret", CLIENT_SECRET, "--stream", "--stream-certs", car_certs]
        self.sim = processes.Simulator(
            certs, self.scale, bot_token, "NA_" + secrets.token_hex(24),
            os.path.join(self.dir, "simulator.err"), args=sim_args)
        settings = self.sim.fleet_settings(client_id=CLIENT_ID,
                                           client_secret=CLIENT_SECRET if args.stream else "")
        settings["12V_MODE"] = "true" if protection else "false"
        if args.stream:
            run = os.path.join(self.dir, "run")
            settings.update(processes.set_up_stream(self.sim, args.carwatch, run, self.dir,
                                                    settings, car_certs))
            # The day begins in deep sleep, as without the stream. The set-up's own calls (the
            # commands' region lookup and car list) are the owner's once, not the day's.
            self.sim.call("POST", "/car", {"phase": "offline"})
            self.set_up_calls = self.sim.call("GET", "/fleet/billing")["calls"]
        self.carwatch = processes.Carwatch(args.carwatch, os.path.join(self.dir, "run"),
                                           os.path.join(self.dir, "carwatch.log"), settings)
        self.started = time.monotonic()

    def alive(self):
        if not self.carwatch.alive():
            raise RuntimeError("carwatch ended with status %s; its log: %s" %
                               (self.carwatch.proc.returncode, self.carwatch.output_path))

    def wait(self, what, probe, timeout):
        return processes.wait_for(what, probe, timeout, check=self.alive)

    def texts(self):
        return self.sim.call("GET", "/sent")

    def play(self, until):
        self.wait("an access token", lambda: any(
            line.startswith("New Access Token: ") for line in self.carwatch.lines()), 30)
        self.sim.call("POST", "/message", {"text": "안녕"})
        self.wait("registration", lambda: any(e["text"] == REGISTERED for e in self.texts()), 30)
        self.day_start = time.monotonic()
        self.day_start_wall = time.time()  # the simulator's records are in wall time
        self.shift = typical_day.play(self.day_start, self.scale, until, self.act, self.alive,
                                      self.args.drive_delay, align=self.align)

    def align(self):
        """Real seconds to wait so that carwatch's next car list comes `--wake-phase` car
        seconds after the wake. When in its minute of lists the car wakes decides whether the
        first reading comes before a drive that starts 40 s later (one more billed reading),
        where the 75-second readings fall against the drive's end, and whether one falls
        between the drive's end and the plug-in a minute later: left to chance, a day's count
        varies by a few readings from run to run, enough to cross the budget."""
        lists = [r["time"] for r in self.sim.call("GET", "/requests")
                 if r.get("route") == "vehicles"]
        if len(lists) < 2:
            return 0.0
        every = LIST_EVERY / self.scale
        wake = lists[-1] + every - self.args.wake_phase / self.scale
        now = time.time()
        while wake < now:
            wake += every
        return wake - now

    def act(self, at, change, text, note):
        if change:
            self.sim.call("POST", "/car", change)
        if text:
            self.sim.call("POST", "/message", {"text": text})
        if self.args.verbose:
            print("  [%s] %s %s" % (typical_day.clock_text(at), self.name, note or text),
                  flush=True)

    def finish(self, until):
        """Waits for the day's end: carwatch's billing summary (24 hours of its clock) for a
        whole day, or the car time `until` plus the readings that follow it."""
        if until >= typical_day.DAY_SECONDS:
            end = self.started + typical_day.DAY_SECONDS / self.scale + 120
            line = self.wait("carwatch's daily billing summary", lambda: next(
                (l for l in self.carwatch.lines() if SUMMARY.match(l)), None),
                max(1, end - time.monotonic()))
        else:
            line = None
            settle = self.day_start + (until + 300) / self.scale
            while time.monotonic() < settle:
                self.alive()
                time.sleep(0.2)
        self.billing = self.sim.call("GET", "/fleet/billing")
        for kind, n in getattr(self, "set_up_calls", {}).items():
            self.billing["calls"][kind] -= n
        self.signals = self.sim.call("GET", "/stream")["signals"] if self.args.stream else 0
        self.summary = line
        self.sent = self.texts()
        self.history = self.sim.call("GET", "/history")
        self.requests = self.sim.call("GET", "/requests")
        self.problems = self.sim.call("GET", "/problems")
        with open(os.path.join(self.dir, "simulator.json"), "w") as f:
            json.dump({"scale": self.scale, "day_start": self.day_start_wall,
                       "billing": self.billing, "sent": self.sent, "history": self.history,
                       "requests": self.requests}, f, ensure_ascii=False)

    def stop(self):
        status = self.carwatch.stop()
        self.sim.stop()
        return status

    # What came of it.

    def changes(self):
        """The car's drive and charge changes: (kind, real time)."""
        found = []
        before = None
        for h in self.history:
            phase = h["phase"]
            if before is not None and phase != before:
                if phase == "driving":
                    found.append(("drive_start", h["time"]))
                elif before == "driving":
                    found.append(("drive_end", h["time"]))
                if phase == "charging":
                    found.append(("charge_start", h["time"]))
                elif before == "charging" and phase == "complete":
                    found.append(("charge_end", h["time"]))
            before = phase
        return found

    def reading_after(self, kind, when):
        """The first vehicle-data answer after `when` that showed the change."""
        for r in self.requests:
            seen = r.get("seen")
            if r.get("route") != "vehicle_data" or not seen or r["time"] < when:
                continue
            shows = {"drive_start": seen.get("shift_state") in ("D", "R", "N"),
                     "drive_end": seen.get("shift_state") in (None, "P"),
                     "charge_start": seen.get("charging_state") == "Charging",
                     "charge_end": seen.get("charging_state") == "Complete"}[kind]
            if shows:
                return r
        return None

    def verdict(self, whole_day):
        """(the drive and charge changes with their notices and lateness, failures)."""
        failures = []
        if whole_day:
            sent = [e["text"] for e in self.sent]
            wakes = typical_day.OWNER_WAKES + (1 if self.protection else 0)
            expected = {
                "drives": (typical_day.DRIVES,
                           sum(1 for k, _ in self.changes() if k == "drive_start")),
                "charges": (typical_day.CHARGES,
                            sum(1 for k, _ in self.changes() if k == "charge_start")),
                "wake notices": (wakes, sum(1 for t in sent if "딥슬립 상태에서 깨어났습니다" in t)),
                "status reports": (typical_day.STATUS_REPORTS,
                                   sum(1 for t in sent if "\r\nbatteryProtectWaitTimer: " in t)),
                "wake-up confirmations": (typical_day.WAKE_COMMANDS, sent.count("깨우기 요청 완료")),
                "protection ends": (1 if self.protection else 0, sent.count("방전 방지 종료")),
            }
            for what, (want, got) in expected.items():
                if want != got:
                    failures.append("%d %s, not %d" % (got, what, want))
        rows = []
        for kind, when in self.changes():
            notice = next((e for e in self.sent
                           if e["text"].startswith(NOTICES[kind]) and e["time"] >= when), None)
            reading = self.reading_after(kind, when)
            row = {"kind": kind, "notice": notice is not None}
            if notice is not None:
                row["late"] = (notice["time"] - when) * self.scale
                if reading is not None and reading["time"] <= notice["time"]:
                    row["wait"] = (reading["time"] - when) * self.scale
                    row["latency"] = (notice["time"] - reading["time"]) * self.scale
            rows.append(row)
            if notice is None:
                failures.append("no %s notice after the change at car %s" %
                                (kind, self.car_clock(when)))
            elif kind.startswith("drive") and row["late"] > LATE_LIMIT:
                failures.append("%s notice %.0f s late (car time)" % (kind, row["late"]))
        sent = [e["text"] for e in self.sent]
        for kind, text in NOTICES.items():
            expected = sum(1 for k, _ in self.changes() if k == kind)
            got = sum(1 for t in sent if t.startswith(text))
            if got != expected:
                failures.append("%d %s notices for %d changes" % (got, kind, expected))
        if self.problems:
            failures.append("requests the simulator found wrong: %s" % [
                (r["method"], r["path"], r["problem"]) for r in self.problems[:5]])
        return rows, failures

    def cadence(self):
        """The median gaps, in car seconds, between vehicle-list calls and between vehicle-data
        readings that follow each other within a window or a drive."""
        def gaps(route, within=None):
            times = [r["time"] for r in self.requests if r.get("route") == route]
            found = sorted((b - a) * self.scale for a, b in zip(times, times[1:]))
            found = [g for g in found if within is None or g < within]
            return found[len(found) // 2] if found else None
        return {"list_every": gaps("vehicles"), "reading_every": gaps("vehicle_data", 100)}

    def car_clock(self, when):
        return typical_day.clock_text(int((when - self.day_start_wall) * self.scale))


def report(runs, args):
    out = {"time_scale": args.time_scale, "drive_delay": args.drive_delay,
           "wake_phase": args.wake_phase, "runs": {}}
    ok = True
    for run in runs:
        rows, failures = run.verdict(args.until_seconds >= typical_day.DAY_SECONDS)
        calls = run.billing["calls"]
        day = {"without_list": dollars(calls, False, run.signals),
               "with_list": dollars(calls, True, run.signals)}
        month = {k: v * DAYS for k, v in day.items()}
        cadence = run.cadence()
        out["runs"][run.name] = {"calls": calls, "statuses": run.billing["statuses"],
                                 "cadence": cadence,
                                 "region_lookups": run.billing["region_lookups"], "day": day,
                                 "month": month, "changes": rows, "failures": failures,
                                 "carwatch_summary": run.summary, "signals": run.signals}
        print("\n== %s (time scale %g, drives start %d s after their wake, carwatch's car "
              "list %g s after each wake%s) ==" %
              (run.name, args.time_scale, args.drive_delay, args.wake_phase,
               "" if args.until_seconds >= typical_day.DAY_SECONDS else
               "; the day played only until " + args.until + ": its figures are not a day's"))
        print("billed calls: " + ", ".join("%s %d" % (k, n) for k, n in calls.items()) +
              "  (statuses %s; region lookups %d, counted as data)" %
              (json.dumps(run.billing["statuses"]), run.billing["region_lookups"]))
        if args.stream:
            print("streamed signals (the car's count): %d, $%.4f" %
                  (run.signals, run.signals * SIGNAL_PRICE))
        print("a day: $%.3f; with the vehicle list billed: $%.3f" %
              (day["without_list"], day["with_list"]))
        print("a month (x%d): $%.2f; with the vehicle list billed: $%.2f (before the $%.0f "
              "monthly discount)" % (DAYS, month["without_list"], month["with_list"],
                                     MONTHLY_DISCOUNT))
        print("cadence: a vehicle-list call every %s s, a reading every %s s in a window or a "
              "drive (medians, car time)" % tuple(
                  "%.1f" % v if v is not None else "-" for v in (cadence["list_every"],
                                                                cadence["reading_every"])))
        if run.summary:
            print("carwatch's own line: " + run.summary)
            if args.stream:
                counted = SIGNALS.search(run.summary)
                counted = int(counted.group(1)) if counted else 0
                out["runs"][run.name]["carwatch_signals"] = counted
                off = counted / run.signals - 1 if run.signals else (1 if counted else 0)
                print("carwatch's signals: %d (%+.1f %% from the car's count)" %
                      (counted, off * 100))
                if abs(off) > AGREEMENT:
                    failures.append("carwatch counted %d signals, the car sent %d" %
                                    (counted, run.signals))
            estimate = ESTIMATE.search(run.summary)
            if estimate is None:
                failures.append("carwatch's line does not say what its month estimate stands on")
            else:
                # Its month is the rate so far times the calendar month's days; the simulator's
                # is the day's calls times DAYS.
                own = float(estimate.group(1)) * DAYS / float(estimate.group(3))
                out["runs"][run.name]["carwatch_month_for_%d_days" % DAYS] = round(own, 2)
                off = own / month["without_list"] - 1 if month["without_list"] else 0
                print("carwatch's estimate for %d days: $%.2f (%+.1f %% from the simulator's "
                      "count)" % (DAYS, own, off * 100))
                if abs(off) > AGREEMENT:
                    failures.append("carwatch's month estimate is %+.1f %% from the count" %
                                    (off * 100))
        for row in rows:
            if "late" not in row:
                print("  %-12s NO NOTICE" % row["kind"])
                continue
            parts = "" if "wait" not in row else "  (reading after %.1f s, notice %.1f s after " \
                "the reading's request)" % (row["wait"], row["latency"])
            print("  %-12s notice %.1f s after the change%s" % (row["kind"], row["late"], parts))
        for failure in failures:
            print("FAILED: " + failure)
        ok = ok and not failures
        budget = STREAM_BUDGET if args.stream else BUDGET
        if not run.protection and month["without_list"] > budget:
            print("FAILED: the month without protection costs $%.2f, over the $%.2f budget" %
                  (month["without_list"], budget))
            ok = False
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=2, ensure_ascii=False)
    if len(runs) > 0:
        print("\n| | calls a day (list / data / wake / command) | a day | a month (x%d) | "
              "a month, vehicle list billed |\n|---|---|---|---|---|" % DAYS)
        for run in runs:
            r = out["runs"][run.name]
            c = r["calls"]
            print("| %s | %d / %d / %d / %d | $%.2f | $%.2f | $%.2f |" % (
                run.name, c["list"], c["data"], c["wake"], c["command"], r["day"]["without_list"],
                r["month"]["without_list"], r["month"]["with_list"]))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--carwatch", required=True)
    parser.add_argument("--time-scale", type=float, default=100.0)
    parser.add_argument("--protection", choices=("off", "on", "both"), default="both")
    parser.add_argument("--stream", action="store_true",
                        help="the car streams what `carwatch stream` configured; signals billed, "
                             "the month within $%g" % STREAM_BUDGET)
    parser.add_argument("--drive-delay", type=int, default=40,
                        help="car seconds from a wake to the drive that comes with it")
    parser.add_argument("--wake-phase", type=float, default=10.0,
                        help="car seconds from each wake of the car to carwatch's next car "
                             "list; the day's wakes are moved by up to a minute to meet it. "
                             "Default 10: the first reading comes well before a drive that "
                             "starts 40 s after the wake, as it does for two wakes in three, "
                             "and the readings stay clear of the drive's end")
    parser.add_argument("--until", default="24:00",
                        help="play the day only until this car time (HH:MM)")
    parser.add_argument("--workdir", help="keep the runs' logs here (default: a temporary "
                                          "directory, removed at the end)")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--verbose", action="store_true", help="show each step as it is played")
    args = parser.parse_args()
    hours, minutes = map(int, args.until.split(":"))
    until = args.until_seconds = hours * 3600 + minutes * 60
    keep = args.workdir is not None
    args.workdir = os.path.abspath(args.workdir or tempfile.mkdtemp(prefix="carwatch-cost-"))
    args.carwatch = os.path.abspath(args.carwatch)
    certs = os.path.join(args.workdir, "certs")
    processes.gen_certs(certs, quiet=True)
    variants = {"off": [False], "on": [True], "both": [False, True]}[args.protection]
    runs = []
    try:
        # One after the other: two at once would slow each other's requests, which the time
        # scale turns into lateness.
        for protection in variants:
            run = Run(args, certs, protection)
            runs.append(run)
            try:
                run.play(until)
                run.finish(until)
            finally:
                status = run.stop()
                if status != 0:
                    print("carwatch ended with status %d" % status)
        ok = report(runs, args)
    finally:
        if not keep:
            shutil.rmtree(args.workdir, ignore_errors=True)
        else:
            print("\nlogs in " + args.workdir)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
