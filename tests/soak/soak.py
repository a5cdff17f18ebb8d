#!/usr/bin/env python3
"""Fault soak: carwatch against the simulator with faults on, through many simulated days.

Then a verdict on what carwatch said, what it leaked and whether it grew.

    python3 tests/soak/soak.py --carwatch build/carwatch [--minutes 20] [--faults 0.1]
                               [--time-scale 100] [--seed N] [--expire-token N]
                               [--workdir DIR] [--no-rss-check]
    python3 tests/soak/soak.py --fleet --carwatch build/carwatch [--minutes 20] [--seed N]

With --fleet, the refresh-token chain of the Fleet API is soaked instead: see fleet_soak.py.

The run (bounded: every wait has a deadline, the whole run ends by itself):
  1. The simulator (tests/fakes/simulator.py) on 127.0.0.1 with a throwaway CA, and carwatch
     against it at CARWATCH_TIME_SCALE. The owner registers the chat; once carwatch holds a
     token, faults are switched on at the chosen rate (see the simulator's GET /faults).
  2. A driver takes the car through its days in car time: deep sleep, a wake (the owner unlocks
     it, plugs it in, or writes 깨우기), drives, parking, charges that complete or are unplugged,
     dozing and deep sleep again; and now and then 상태 from the chat. Where a step needs carwatch
     to have seen the one before, the driver waits for that event, never for a time: for the
     attempt to send a notice (faults hold requests for real seconds, which at a high time scale
     are long stretches of car time, and the car's day is not meant to race them), or for a
     reading to have been answered. A drive that begins at a wake, and a charge plugged in right
     after parking, begin once a vehicle-data answer showing the car awake or parked has been
     sent (the simulator's "next" change), so they fall inside carwatch's check window however
     slowly a loaded machine gets there.
  3. Samples of carwatch's open file descriptors and resident memory, every second.

The verdict. A "notice attempt" is a sendMessage that reached the simulator, delivered or not;
carwatch never sends a text twice, so a notice lost to a faulted send stays lost, and the checks
count attempts:
  - Sleep and wake: wake and fall attempts alternate (two of a kind in a row is a duplicate).
    Every wake of the car is announced; every fall too, unless every reading of the product list
    during the deep sleep failed by an injected fault. A fall is announced only when the car was
    in deep sleep, a wake only when it was not (a failed reading is no reading).
  - Drives and charges: starts and ends alternate. Each drive and each charge of the car has its
    start announced, unless (a) every reading of the vehicle data carwatch made during it failed
    by an injected fault, or (b) carwatch made none because its check window had closed, and
    (for a charge plugged in after a drive) a tick that came while the drive-end notice's send
    was under way closed it before carwatch reset its count, which it does only after that send.
    An announced start must be followed by its end once carwatch has read the car parked or the
    charge over. A start announced with no drive or charge under way fails. The charge-end text
    must carry the energy the charge added.
  - Chat: one status report per 상태 and one acknowledgement per 깨우기; a report with an empty state
    only after a product-list reading failed by an injected fault. One registration text.
    No other text.
  - Delivery: every attempt not answered with a fault was delivered (the simulator says so).
  - Process: carwatch alive at the end, and ends with status 0 on SIGTERM; no task ended by an
    escaped exception ("Error: <task>: ..."); no request the simulator found wrong.
  - Secrets: no bot token, refresh token or issued token in carwatch's output.
  - Resources after the warm-up: open descriptors within a narrow band, at most a few TCP
    connections kept at once, and the median of the others in the last quarter of the run no
    higher than in the first (kept connections follow the car's day, not the run's length);
    what changed is named by kind when they grow; resident memory's median in the last
    quarter within a small margin of the first quarter's, and (runs of 20 car-hours or more after
    its own warm-up of 3 car-hours) its least-squares slope under a limit in KiB per car-hour.
Exit status 0 when every check holds, 1 otherwise; the numbers are printed either way and kept
in soak-result.json in the work directory.
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above

# Resource limits, after the warm-up.
WARMUP_SECONDS = 30
FD_BAND = 24                 # max - min of the open descriptors (requests in flight come and go)
FD_QUARTER_GROWTH = 2        # last quarter's median over the first quarter's, TCP connections aside
TCP_CONNECTIONS_MAX = 8      # libcurl's kept connections: none while the car sleeps, a few while read
RSS_QUARTER_GROWTH_KIB = 1536
# Resident memory may not grow with the car's days. Its least-squares slope is taken after the
# first car-hours, in which the heap grows to the working size of a day's requests, and judged
# only over a span long enough that the allocator's level shifts (a few hundred KiB, now and
# then) do not read as a trend. A leak of 16 bytes per request (the soak makes about 500 a
# car-hour), or the creep of the heap's resident size that handing back its free pages mended
# (10 KiB per car-hour over a whole run, up to 19 over 20 car-hours of it), exceeds the limit;
# over every 20 car-hours of three runs of the mended build the slope stayed within -1.9..+3.6.
RSS_WARMUP_CAR_HOURS = 3.0
RSS_SLOPE_MIN_CAR_HOURS = 20.0
RSS_SLOPE_KIB_PER_CAR_HOUR = 6.0

CONTROL_TIMEOUT = 30.0       # one control call
NOTICE_DEADLINE = 100.0      # real seconds for carwatch to try a notice: a held send (30 s), a
                             # held long poll (33 s) and the retries after it fit with room

# Tasks whose escaped exception carwatch logs as "Error: <name>: ..." (a bug, not a fault). Not
# "wake-up" and "token refresh": the owner-API client's own failure lines begin the same way,
# and those two tasks catch everything themselves.
TASKS = ("bot service", "chat ID file", "start", "sleep and wake watcher",
         "drive and charge watcher", "chat command", "battery protection wait",
         "keep-awake window", "keep-awake", "22:00 reminder")

NOTICES = [
    ("registered", re.compile(r"텔레그램 등록 완료")),
    ("wake", re.compile(r"(online|asleep|) 딥슬립 상태에서 깨어났습니다\.|"
                        r"-?\d+시간 -?\d+분 만에 딥슬립 상태에서 깨어났습니다\. ")),
    ("fall", re.compile(r"offline 딥슬립 상태로 바뀌었습니다\.|"
                        r"-?\d+분 만에 딥슬립 상태로 바뀌었습니다\. offline")),
    ("drive_start", re.compile(r"운행이 시작 되었습니다\.\r\n현재 배터리는 (\S+)% 입니다\.")),
    ("drive_end", re.compile(r"운행이 종료 되었습니다\.\r\n현재 배터리는 (\S+)% 입니다\.")),
    ("charge_start", re.compile(r"충전 시작\.\r\n현재 배터리는 (\S+)% 입니다\. \r\n ")),
    ("charge_end", re.compile(
        r"충전 종료\.\r\n현재 배터리는 (\S+)% 입니다\. 이번 충전량은 (\S+)kWh")),
    ("report", re.compile(r"(online|asleep|offline|)\r\nbatteryProtectWaitTimer: .*", re.S)),
    ("wakeup_ack", re.compile(r"깨우기 요청 완료")),
]


def kind_of(text):
    for kind, pattern in NOTICES:
        if text is not None and pattern.fullmatch(text):
            return kind
    return "other"


class Stop(Exception):
    """The run's time is up."""


# The two processes.

class Simulator(processes.Simulator):
    def __init__(self, workdir, certs, args, bot_token, refresh_token):
        super().__init__(certs, args.time_scale, bot_token, refresh_token,
                         os.path.join(workdir, "simulator.err"),
                         args=("--fault-seed", str(args.seed),
                               "--stall-seconds", "%g" % args.stall_seconds),
                         call_timeout=CONTROL_TIMEOUT)


class Carwatch(processes.Carwatch):
    def __init__(self, binary, workdir, sim):
        super().__init__(binary, os.path.join(workdir, "run"),
                         os.path.join(workdir, "carwatch.log"), sim.carwatch_settings())


def socket_peers(pid):
    """{socket inode: "tcp :PORT"} of the process's TCP sockets, by their remote port."""
    peers = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    remote, state, inode = parts[2], parts[3], parts[9]
                    peers[inode] = "tcp :%d %s" % (int(remote.rsplit(":", 1)[1], 16),
                                                   "listening" if state == "0A" else "")
        except OSError:
            pass
    return peers


def fd_kinds(pid):
    """How many of each kind of descriptor the process holds: files by name, TCP sockets by
    their remote port, pipes, other sockets and anonymous inodes by kind."""
    kinds = {}
    peers = None
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            if peers is None:
                peers = socket_peers(pid)
            target = peers.get(target[8:-1], "socket (not TCP)").strip()
        elif target.startswith("pipe:"):
            target = "pipe"
        kinds[target] = kinds.get(target, 0) + 1
    return kinds


class Sampler(threading.Thread):
    """Open descriptors and VmRSS of one process, once a second."""

    def __init__(self, pid, period=1.0):
        super().__init__(daemon=True)
        self.pid = pid
        self.period = period
        self.samples = []  # (real time, fds, rss KiB)
        self.kinds = []    # (real time, {what a descriptor is: how many})
        self._halt = threading.Event()

    def run(self):
        while not self._halt.wait(self.period):
            try:
                now = time.time()
                kinds = fd_kinds(self.pid)
                fds = sum(kinds.values())
                with open("/proc/%d/status" % self.pid) as f:
                    rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            except (OSError, StopIteration, ValueError):
                continue  # the process is gone; the verdict says so
            self.samples.append((now, fds, rss))
            self.kinds.append((now, kinds))

    def stop(self):
        self._halt.set()
        self.join(5)


# The driver.

class Attempts:
    """The simulator's sendMessage attempts, fetched as they come, each with its kind."""

    def __init__(self, sim):
        self.sim = sim
        self.items = []

    def refresh(self):
        # Entries gain their end once their request is over: fetch again from the first open one.
        first_open = next((i for i, a in enumerate(self.items) if a["end"] is None),
                          len(self.items))
        fresh = self.sim.call("GET", "/attempts?since=%d" % first_open)
        for a in fresh:
            a["kind"] = kind_of(a["text"])
        self.items[first_open:] = fresh
        return self.items

    def last(self, kinds):
        for a in reversed(self.items):
            if a["kind"] in kinds:
                return a
        return None


class Driver:
    def __init__(self, sim, carwatch, rng, scale, drive_until, hard_deadline, say):
        self.sim = sim
        self.carwatch = carwatch
        self.rng = rng
        self.scale = scale
        self.drive_until = drive_until
        self.hard_deadline = hard_deadline
        self.say = say
        self.attempts = Attempts(sim)
        self.messages = []        # (real time, text) the owner wrote
        self.late = []            # notices the driver gave up waiting for
        self.cut = []             # waits the end of the run broke off
        self.sessions = []        # charges: {"start", "energy"}
        self.battery = 80
        self.cycles = 0
        self.start_time = None
        self.expire_at = []       # when to let the access token expire (in a night)
        self.expiries = []

    # Plumbing.

    def _check_time(self):
        if time.time() > self.hard_deadline:
            raise Stop()
        if not self.carwatch.alive():
            raise Stop()

    def car(self, **change):
        self._check_time()
        return self.sim.call("POST", "/car", change)

    def message(self, text):
        self._check_time()
        self.messages.append((time.time(), text))
        return self.sim.call("POST", "/message", {"text": text})["update_id"]

    def pause(self, car_seconds):
        """Lets car time pass: the car's own script, not a wait for carwatch."""
        end = time.time() + car_seconds / self.scale
        while True:
            self._check_time()
            left = end - time.time()
            if left <= 0:
                return
            time.sleep(min(left, 0.2))

    def wait_until(self, what, probe, deadline=NOTICE_DEADLINE):
        end = min(time.time() + deadline, self.hard_deadline)
        while True:
            try:
                self._check_time()
            except Stop:
                self.cut.append((time.time(), what))
                raise
            value = probe()
            if value:
                return value
            if time.time() > end:
                self.late.append((time.time(), what))
                self.say("  (gave up waiting for %s)" % what)
                return None
            time.sleep(0.05)

    def wait_attempt(self, kind, since, deadline=NOTICE_DEADLINE):
        """Until carwatch has tried a notice of `kind` after `since` and that try is over."""
        def done():
            for a in self.attempts.refresh():
                if a["kind"] == kind and a["time"] >= since and a["end"] is not None:
                    return a
            return None
        return self.wait_until(kind, done, deadline)

    def wait_announced(self, state):
        """Until carwatch's latest sleep or wake notice says `state` ("awake" or "asleep") and its
        send is over. None said is asleep: the car starts in deep sleep."""
        want = {"awake": "wake", "asleep": "fall"}[state]

        def done():
            self.attempts.refresh()
            last = self.attempts.last(("wake", "fall"))
            kind = last["kind"] if last else "fall"
            return kind == want and (last is None or last["end"] is not None)
        return self.wait_until("carwatch to announce the car " + state, done)

    def announced(self, start, end):
        self.attempts.refresh()
        last = self.attempts.last((start, end))
        return last is not None and last["kind"] == start

    # The owner's steps.

    def status(self):
        since = time.time()
        self.message("상태")
        self.wait_attempt("report", since)

    def status_if_quiet(self):
        """상태, but only when carwatch has announced what the car is doing: a report reads the
        vehicle data, and that reading must not be one the verdict counts against carwatch."""
        snapshot = self.sim.call("GET", "/car")
        charging = snapshot["charge_state"]["charging_state"] == "Charging"
        driving = snapshot["drive_state"]["shift_state"] == "D"
        if snapshot["state"] == "online" and (
                charging != self.announced("charge_start", "charge_end") or
                driving != self.announced("drive_start", "drive_end")):
            return
        self.status()

    def animate(self, car_seconds, battery_to=None, energy_to=None):
        """Waits out a step, moving the battery level and the energy added towards targets."""
        steps = max(1, int(car_seconds / 60))
        level0 = self.battery
        snapshot = self.sim.call("GET", "/car")
        energy0 = snapshot["charge_state"]["charge_energy_added"] or 0.0
        for i in range(1, steps + 1):
            self.pause(car_seconds / steps)
            change = {}
            if battery_to is not None:
                self.battery = round(level0 + (battery_to - level0) * i / steps)
                change["battery_level"] = self.battery
            if energy_to is not None:
                change["charge_energy_added"] = round(energy0 + (energy_to - energy0) * i / steps,
                                                      2)
            if change:
                self.car(**change)

    def wait_car(self, what, test, deadline=NOTICE_DEADLINE):
        return self.wait_until(what, lambda: test(self.sim.call("GET", "/car")), deadline)

    def charge_began(self, since):
        """When the car last went from another phase to charging, at `since` or later."""
        history = self.sim.call("GET", "/history")
        starts = [h["time"] for prev, h in zip(history, history[1:])
                  if h["phase"] == "charging" and prev["phase"] != "charging"
                  and h["time"] >= since]
        return starts[-1] if starts else None

    def wake(self, how, then=None):
        """Wakes the car; returns when that began. `then` is what the owner does once carwatch
        has read the car awake (drive off): the simulator makes that change when the first
        vehicle-data answer since has been sent, so it falls inside carwatch's check window
        however long the machine takes to get there."""
        since = time.time()
        follow = {} if then is None else {"next": then}
        if how == "plug":
            self.car(phase="charging", charge_energy_added=0.0)
        elif how == "command":
            if follow:
                self.car(**follow)
            self.message("깨우기")
            self.wait_attempt("wakeup_ack", since)
            woke = self.wait_car("the car to wake on 깨우기", lambda car: car["state"] == "online",
                                 deadline=60)
            if not woke:
                # The wake-up request was lost to a fault: the owner opens the car instead.
                self.car(phase="parked")
        else:
            self.car(phase="parked", **follow)
        self.wait_announced("awake")
        if self.announced("charge_start", "charge_end") and how != "plug":
            # A charge carwatch announced has ended meanwhile: its end is due at this wake.
            self.wait_attempt("charge_end", since, deadline=45)
        return since

    def drive(self, since, plug_after):
        """The drive the wake set off; then parked, and plugged in at once when `plug_after`:
        the simulator plugs it in when a vehicle-data answer showing it parked has been sent, so
        carwatch still reads the car (a charge plugged in later is one carwatch by design sees
        only at the next wake)."""
        if not self.wait_car("the car to drive off", lambda car: car["phase"] == "driving"):
            self.car(phase="driving", next=None)  # no reading reached carwatch: drive anyway
        self.wait_attempt("drive_start", since)
        minutes = self.rng.uniform(3, 15)
        self.animate(minutes * 60, battery_to=max(20, self.battery - minutes * 0.8))
        since = time.time()
        park = {"phase": "parked", "battery_level": self.battery}
        if plug_after:
            park["next"] = {"phase": "charging", "charge_energy_added": 0.0}
        self.car(**park)
        self.wait_attempt("drive_end", since)
        if plug_after:
            self.charge(since)

    def charge(self, plugged_since):
        if not self.wait_car("the car to be plugged in",
                             lambda car: car["phase"] == "charging"):
            self.car(phase="charging", charge_energy_added=0.0, next=None)
        self.sessions.append({"start": self.charge_began(plugged_since), "energy": 0.0})
        self.wait_attempt("charge_start", plugged_since)
        minutes = self.rng.uniform(5, 30)
        target = min(95, self.battery + minutes * 0.6)
        energy = round((target - self.battery) * 0.75 + self.rng.uniform(0, 0.99), 2)
        self.animate(minutes * 60, battery_to=target, energy_to=energy)
        self.sessions[-1]["energy"] = self.sim.call("GET", "/car")["charge_state"][
            "charge_energy_added"]
        if self.rng.random() < 0.7:
            self.car(phase="complete")
        else:
            self.car(phase="parked")  # unplugged before it was full: Disconnected

    def doze_and_sleep(self):
        self.car(phase="asleep")
        self.pause(self.rng.uniform(1, 3) * 60)
        if self.rng.random() < 0.2:
            self.status()
        self.car(phase="offline")
        self.wait_announced("asleep")

    def expire_token(self):
        """The access token expires in the night. carwatch gets a new one only at its next
        refresh (every 7 hours of its time): the car sleeps on until then."""
        issued = len(self.sim.call("GET", "/info")["issued_tokens"])
        self.sim.call("POST", "/faults", {"expire_token": True})
        self.expiries.append(time.time())
        self.say("  the access token expired at %.0f s" % (time.time() - self.start_time))
        self.wait_until("carwatch's next token", lambda: len(self.sim.call(
            "GET", "/info")["issued_tokens"]) > issued, deadline=7 * 3600 / self.scale + 60)
        self.wait_announced("asleep")

    def cycle(self):
        """One stretch from deep sleep to deep sleep."""
        rng = self.rng
        night = rng.uniform(8, 30) * 60
        self.pause(night / 2)
        if self.expire_at and time.time() >= self.expire_at[0]:
            self.expire_at.pop(0)
            self.expire_token()
        if rng.random() < 0.3:
            self.status()
        self.pause(night / 2)
        how = rng.choices(["unlock", "plug", "command"], [5, 2, 2])[0]
        if how == "plug" and self.announced("charge_start", "charge_end"):
            # carwatch has yet to read the end of the last charge; a car plugged in again before
            # it does shows it only a charge going on.
            how = "unlock"
        drove = how == "unlock" or (how == "command" and rng.random() < 0.5)
        since = self.wake(how, then={"phase": "driving"} if drove else None)
        if how == "plug":
            self.charge(since)
        else:
            if drove:
                self.drive(since, plug_after=rng.random() < 0.5)
            self.pause(rng.uniform(0.5, 2) * 60)
            if rng.random() < 0.4:
                self.status_if_quiet()
        self.pause(rng.uniform(0.5, 3) * 60)
        if rng.random() < 0.3:
            self.status_if_quiet()
        self.doze_and_sleep()
        self.cycles += 1

    def run(self, expiries=0):
        self.start_time = time.time()
        span = self.drive_until - self.start_time
        self.expire_at = [self.start_time + span * (i + 1) / (expiries + 1)
                          for i in range(expiries)]
        while time.time() < self.drive_until:
            self.cycle()
            self.say("  cycle %d done at %.0f s; %d notice attempts so far"
                     % (self.cycles, time.time() - self.start_time, len(self.attempts.items)))


# The verdict.

class Timeline:
    """The car's history as a step function of real time."""

    def __init__(self, history):
        self.history = history

    def at(self, t):
        state = self.history[0]
        for h in self.history:
            if h["time"] > t:
                break
            state = h
        return state

    def offline_during(self, start, end):
        """The car was in deep sleep at some moment of [start, end]."""
        if self.at(start)["state"] == "offline":
            return True
        return any(start <= h["time"] <= end and h["state"] == "offline" for h in self.history)

    def intervals(self, test):
        """[start, end) stretches in which test(entry) holds; end None while it lasts."""
        out = []
        current = None
        for h in self.history:
            if test(h) and current is None:
                current = h["time"]
            elif not test(h) and current is not None:
                out.append((current, h["time"]))
                current = None
        if current is not None:
            out.append((current, None))
        return out


class Verdict:
    def __init__(self):
        self.failures = []
        self.excused = []
        self.numbers = {}

    def fail(self, text):
        self.failures.append(text)

    def excuse(self, text):
        self.excused.append(text)


def check_notices(v, scale, t0, t_end, history, requests, attempts, messages,
                  sessions, owner_chat, waits_cut=()):
    """The rules of the module's description, over what the simulator recorded."""
    tl = Timeline(history)
    car_s = lambda real: real * scale  # noqa: E731 - a small conversion
    products = [r for r in requests if r.get("route") == "products" and r["time"] >= t0]
    vdata = [r for r in requests if r.get("route") == "vehicle_data" and r["time"] >= t0]
    attempts = [a for a in attempts if a["time"] >= t0 or a["kind"] == "registered"]

    # Everything said goes to the owner, is a known text, and arrived unless it met a fault.
    for a in attempts:
        if a["chat_id"] != owner_chat:
            v.fail("a text to chat %s: %r" % (a["chat_id"], a["text"]))
        if a["kind"] == "other":
            v.fail("an unexpected text: %r" % a["text"])
        if a["fault"] is None and not a["delivered"]:
            v.fail("a text not delivered without a fault: %r" % a["text"])
    registered = [a for a in attempts if a["kind"] == "registered"]
    if len(registered) != 1:
        v.fail("%d registration texts, not 1" % len(registered))

    # --- Sleep and wake.
    sw = [a for a in attempts if a["kind"] in ("wake", "fall")]
    for prev, cur in zip(sw, sw[1:]):
        if prev["kind"] == cur["kind"]:
            v.fail("two %s notices in a row (a duplicate): %r at %.1f s and %r at %.1f s"
                   % (cur["kind"], prev["text"], prev["time"] - t0, cur["text"], cur["time"] - t0))
    if sw and sw[0]["kind"] != "wake":
        v.fail("the first sleep or wake notice is a fall: %r" % sw[0]["text"])
    for a in sw:
        if a["kind"] == "fall" and not tl.offline_during(a["time"] - 2.0, a["time"]):
            v.fail("a fall announced while the car was awake: %r at %.1f s"
                   % (a["text"], a["time"] - t0))
        if a["kind"] == "wake" and tl.at(a["time"])["state"] == "offline":
            # A failed reading is no reading: nothing but a reading of the car up is a wake.
            v.fail("a wake announced while the car was in deep sleep: %r at %.1f s"
                   % (a["text"], a["time"] - t0))

    wakes = [(s, e) for s, e in tl.intervals(lambda h: h["state"] != "offline") if s >= t0]
    falls = [(s, e) for s, e in tl.intervals(lambda h: h["state"] == "offline") if s >= t0]
    for on, off in wakes:
        before = [a for a in sw if a["time"] < on]
        already = before and before[-1]["kind"] == "wake"
        horizon = off if off is not None else t_end
        told = any(a["kind"] == "wake" and on <= a["time"] <= horizon + 1.0 for a in sw)
        if not (already or told):
            v.fail("the car woke at %.1f s and carwatch never announced it" % (on - t0))
    for off, on in falls:
        horizon = on if on is not None else t_end
        told = any(a["kind"] == "fall" and off <= a["time"] <= horizon + 1.0 for a in sw)
        if told:
            continue
        readings = [r for r in products if off <= r["time"] <= horizon]
        seen = [r for r in readings if not r.get("fault")
                and (r.get("seen") or {}).get("state") == "offline"]
        lost = [r for r in readings if r.get("fault")]
        if on is None and horizon - off < 30:
            continue  # too close to the end to tell
        if seen:
            v.fail("the car fell into deep sleep at %.1f s; carwatch read it %d times and "
                   "never announced it" % (off - t0, len(seen)))
        elif lost and len(lost) == len(readings):
            v.excuse("fall at %.1f s not announced: all %d product-list readings of the deep "
                     "sleep failed by injected faults" % (off - t0, len(lost)))
        else:
            v.fail("the car fell into deep sleep at %.1f s and carwatch never announced it; "
                   "of its %d readings of the product list, %d failed without a fault"
                   % (off - t0, len(readings), len(readings) - len(lost)))

    # --- Drives and charges.
    def stream(start_kind, end_kind, phases, shows, shows_end, label):
        marks = [a for a in attempts if a["kind"] in (start_kind, end_kind)]
        for prev, cur in zip(marks, marks[1:]):
            if prev["kind"] == cur["kind"]:
                v.fail("two %s notices in a row (a duplicate): %r at %.1f s and %r at %.1f s"
                       % (cur["kind"], prev["text"], prev["time"] - t0, cur["text"],
                          cur["time"] - t0))
        if marks and marks[0]["kind"] != start_kind:
            v.fail("the first %s notice is an end: %r" % (label, marks[0]["text"]))
        spans = [(s, e) for s, e in tl.intervals(lambda h: h["phase"] in phases) if s >= t0]
        starts = [a for a in marks if a["kind"] == start_kind]
        matched = set()
        results = []
        for s, e in spans:
            horizon = e if e is not None else t_end
            hit = next((a for a in starts if id(a) not in matched
                        and s <= a["time"] <= horizon + 2.0), None)
            results.append({"start": s, "end": e, "notice": hit, "end_notice": None})
            if hit is not None:
                matched.add(id(hit))
                continue
            during = [r for r in vdata if s <= r["time"] <= horizon]
            good = [r for r in during if not r.get("fault") and shows(r.get("seen") or {})]
            lost = [r for r in during if r.get("fault")]
            where = "%s at %.1f s (%.0f car-s long)" % (label, s - t0, car_s(horizon - s))
            before = [a for a in marks if a["time"] < s]
            if before and before[-1]["kind"] == start_kind:
                # Its end was never read, so to carwatch this one goes on with that one.
                v.excuse("%s: start not announced; carwatch had not read the end of the one it "
                         "announced at %.1f s" % (where, before[-1]["time"] - t0))
                continue
            if good:
                v.fail("%s: carwatch read it %d times and never announced its start"
                       % (where, len(good)))
            elif lost:
                v.excuse("%s: start not announced; all %d readings during it failed by "
                         "injected faults" % (where, len(lost)))
            elif window_closed_by_fault(s, label):
                pass
            elif e is None and car_s(horizon - s) < 60:
                pass  # too close to the end to tell
            else:
                v.fail("%s: carwatch made no reading of the car during it and never announced "
                       "its start, with no fault to explain a closed check window" % where)
        for a in starts:
            if id(a) not in matched:
                v.fail("a %s start announced with none under way: %r at %.1f s"
                       % (label, a["text"], a["time"] - t0))
        # Every announced start gets its end once carwatch has read it.
        for x in results:
            if x["notice"] is None:
                continue
            after = [a for a in marks if a["time"] > x["notice"]["time"]]
            if after and after[0]["kind"] == end_kind:
                x["end_notice"] = after[0]
                if x["end"] is None or after[0]["time"] < x["end"] - 0.5:
                    v.fail("a %s end announced while it was still under way: %r at %.1f s"
                           % (label, after[0]["text"], after[0]["time"] - t0))
                continue
            if x["end"] is None:
                continue
            next_start = after[0]["time"] if after else t_end
            read = [r for r in vdata if x["end"] <= r["time"] <= next_start
                    and not r.get("fault") and shows_end(r.get("seen") or {})]
            if read:
                v.fail("a %s that ended at %.1f s: carwatch read its end %d times and never "
                       "announced it" % (label, x["end"] - t0, len(read)))
        return results

    def window_closed_by_fault(start, label):
        """The check window was closed when a drive or charge began: is a fault the reason?"""
        if label == "charge":
            ends = [a for a in attempts if a["kind"] == "drive_end" and a["time"] < start]
            d = ends[-1] if ends else None
            if d is None or car_s(start - (d["end"] or d["time"])) >= 40:
                return False
            # carwatch resets its count only once the drive-end send is over; a tick that comes
            # while it is under way finds the count of the whole drive and closes the window
            # (that tick still reads). So: a reading begun during the send, none after it.
            began = d.get("accepted") or d["time"]
            closers = [r for r in vdata if began < (r.get("accepted") or r["time"]) <= d["end"]]
            later = [r for r in vdata
                     if d["end"] < (r.get("accepted") or r["time"]) and r["time"] <= start]
            if not closers or later:
                return False
            took = car_s(d["end"] - began)
            if d["fault"]:
                v.excuse("charge at %.1f s not announced: the drive-end notice's send met a "
                         "fault (%s) and lasted %.1f car-s; a tick during it closed the check "
                         "window before carwatch reset its count" % (start - t0, d["fault"], took))
            else:
                v.excuse("charge at %.1f s not announced (time scale): the drive-end notice's "
                         "send lasted %.1f car-s (%.0f ms real), a tick came during it and "
                         "closed the check window before carwatch reset its count"
                         % (start - t0, took, took / scale * 1000))
                v.numbers["time-scale artifacts"] = v.numbers.get("time-scale artifacts", 0) + 1
            return True
        return False

    def shows_drive(seen):
        return seen.get("shift_state") == "D"

    def shows_park(seen):
        return seen.get("shift_state") is None and seen.get("power") == 0 and \
            seen.get("locked") is True and "shift_state" in seen

    def shows_charging(seen):
        return seen.get("charging_state") == "Charging"

    def shows_charge_over(seen):
        return seen.get("charging_state") in ("Complete", "Disconnected")

    drives = stream("drive_start", "drive_end", ("driving",), shows_drive, shows_park, "drive")
    charges = stream("charge_start", "charge_end", ("charging",), shows_charging,
                     shows_charge_over, "charge")
    v.numbers["drives: announced start, end / of"] = (
        sum(1 for d in drives if d["notice"]), sum(1 for d in drives if d["end_notice"]),
        len(drives))
    v.numbers["charges: announced start, end / of"] = (
        sum(1 for c in charges if c["notice"]), sum(1 for c in charges if c["end_notice"]),
        len(charges))

    # The energy in a charge-end text is the charge's.
    for c in charges:
        if c["end_notice"] is None:
            continue
        session = next((x for x in sessions
                        if x["start"] is not None and abs(x["start"] - c["start"]) < 1.0), None)
        end_notice = c["end_notice"]
        m = NOTICES[6][1].fullmatch(end_notice["text"])
        if session is not None and m and float(m.group(2)) != float(session["energy"]):
            v.fail("charge-end text %r, but the charge added %s kWh"
                   % (end_notice["text"], session["energy"]))

    # --- Chat commands.
    def answers(text, kind):
        """Each message gets one answer, after it and in order. One still unanswered at the end
        is let off only when the driver was still waiting for it as the run ended."""
        asked = [t for t, m in messages if m == text]
        answered = [a for a in attempts if a["kind"] == kind]
        for t, a in zip(asked, answered):
            if a["time"] < t:
                v.fail("a %s at %.1f s before its %s" % (kind, a["time"] - t0, text))
        unanswered = asked[len(answered):]
        if len(answered) > len(asked) or any(
                not any(w == kind and at >= t for at, w in waits_cut) for t in unanswered):
            v.fail("%d answers (%s) to %d %s messages" % (len(answered), kind, len(asked), text))
        return answered

    reports = answers("상태", "report")
    for a in reports:
        state = NOTICES[7][1].fullmatch(a["text"]).group(1)
        if state == "":
            if not any(r.get("fault") and a["time"] - 120 <= r["time"] <= a["time"]
                       for r in products):
                v.fail("a status report with no state and no failed reading: %.1f s"
                       % (a["time"] - t0))
        elif not any(tl.at(t)["state"] == state
                     for t in (a["time"] - 2.0, a["time"] - 1.0, a["time"])):
            v.fail("a status report saying %r while the car was %r at %.1f s"
                   % (state, tl.at(a["time"])["state"], a["time"] - t0))
    answers("깨우기", "wakeup_ack")

    # Numbers.
    counted = {}
    for a in attempts:
        counted.setdefault(a["kind"], [0, 0])[0 if a["delivered"] else 1] += 1
    v.numbers["notice attempts (delivered, lost) by kind"] = counted
    v.numbers["texts delivered although the answer was a fault"] = sum(
        1 for a in attempts if a["fault"] and a["delivered"])
    v.numbers["readings: product list (failed by fault)"] = (
        len(products), sum(1 for r in products if r.get("fault")))
    v.numbers["readings: vehicle data (failed by fault)"] = (
        len(vdata), sum(1 for r in vdata if r.get("fault")))


def rss_growth(samples, started, time_scale):
    """(slope of VmRSS in KiB per car-hour, car-hours spanned) over the (time, fds, rss KiB)
    samples after the memory warm-up; (None, 0.0) with fewer than 8 of them."""
    warm = started + RSS_WARMUP_CAR_HOURS * 3600 / time_scale
    points = [(s[0], s[2]) for s in samples if s[0] >= warm]
    if len(points) < 8:
        return None, 0.0
    t_mean = statistics.fmean(t for t, _ in points)
    r_mean = statistics.fmean(r for _, r in points)
    denom = sum((t - t_mean) ** 2 for t, _ in points) or 1.0
    per_second = sum((t - t_mean) * (r - r_mean) for t, r in points) / denom
    return per_second * 3600 / time_scale, (points[-1][0] - points[0][0]) * time_scale / 3600


def fd_kinds_change(kinds, t_first, t_last):
    """The kinds of descriptor whose count differs between the samples taken at two times."""
    def at(t):
        return min(kinds, key=lambda k: abs(k[0] - t))[1] if kinds else {}
    first, last = at(t_first), at(t_last)
    return ", ".join("%s %d -> %d" % (k, first.get(k, 0), last.get(k, 0))
                     for k in sorted(set(first) | set(last))
                     if first.get(k, 0) != last.get(k, 0)) or "the same kinds"


def check_resources(v, samples, started, time_scale, rss_check, kinds=()):
    after = [s for s in samples if s[0] >= started + WARMUP_SECONDS]
    if len(after) < 8:
        v.fail("too few resource samples after the warm-up (%d)" % len(after))
        return
    q = max(2, len(after) // 4)
    first, last = after[:q], after[-q:]
    fds = [s[1] for s in after]
    fd_first, fd_last = statistics.median(s[1] for s in first), statistics.median(
        s[1] for s in last)
    rss_first, rss_last = statistics.median(s[2] for s in first), statistics.median(
        s[2] for s in last)
    slope, car_hours = rss_growth(samples, started, time_scale)
    v.numbers["samples after warm-up"] = len(after)
    v.numbers["open fds after warm-up: min, max"] = (min(fds), max(fds))
    v.numbers["open fds: median first quarter, last quarter"] = (fd_first, fd_last)
    v.numbers["VmRSS KiB: median first quarter, last quarter"] = (rss_first, rss_last)
    v.numbers["VmRSS KiB: min, max after warm-up"] = (min(s[2] for s in after),
                                                      max(s[2] for s in after))
    v.numbers["VmRSS slope KiB/car-hour (least squares), over car-hours"] = (
        None if slope is None else round(slope, 2), round(car_hours, 1))
    if max(fds) - min(fds) > FD_BAND:
        v.fail("open descriptors ranged over %d..%d after the warm-up (band limit %d)"
               % (min(fds), max(fds), FD_BAND))
    # The connections libcurl keeps for reuse come and go with the car's day (none while it
    # sleeps, one per request in flight while it is read), so a quarter's median of them says
    # where in its day the quarter fell; they are bounded on their own, and every other
    # descriptor may not grow.
    tcp = {round(t, 3): sum(n for k, n in kind.items() if k.startswith("tcp "))
           for t, kind in kinds}
    def others(part):
        return statistics.median(s[1] - tcp.get(round(s[0], 3), 0) for s in part)
    others_first, others_last = others(first), others(last)
    v.numbers["other than TCP: median first quarter, last quarter"] = (others_first, others_last)
    if tcp:
        v.numbers["TCP connections after warm-up: max"] = max(
            n for t, n in tcp.items() if t >= started + WARMUP_SECONDS)
    if others_last - others_first > FD_QUARTER_GROWTH:
        v.fail("open descriptors grew: median %s in the first quarter, %s in the last, TCP "
               "connections aside (the first quarter's last sample to the last one: %s)"
               % (others_first, others_last,
                  fd_kinds_change(kinds, after[q - 1][0], after[-1][0])))
    if tcp and v.numbers["TCP connections after warm-up: max"] > TCP_CONNECTIONS_MAX:
        v.fail("%d TCP connections open at once (limit %d)"
               % (v.numbers["TCP connections after warm-up: max"], TCP_CONNECTIONS_MAX))
    if not rss_check:
        return
    if rss_last - rss_first > RSS_QUARTER_GROWTH_KIB:
        v.fail("resident memory grew: median %d KiB in the first quarter, %d KiB in the last "
               "(limit +%d)" % (rss_first, rss_last, RSS_QUARTER_GROWTH_KIB))
    if car_hours >= RSS_SLOPE_MIN_CAR_HOURS and slope > RSS_SLOPE_KIB_PER_CAR_HOUR:
        v.fail("resident memory grew %.1f KiB per car-hour over %.0f car-hours (limit %g)"
               % (slope, car_hours, RSS_SLOPE_KIB_PER_CAR_HOUR))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--carwatch", required=True, help="the binary")
    parser.add_argument("--minutes", type=float, default=20.0, help="real minutes of driving")
    parser.add_argument("--faults", type=float, default=0.1, help="share of requests faulted")
    parser.add_argument("--time-scale", type=float, default=None,
                        help="100 by default; 10 with --fleet, where the stop's limit of 30 car "
                             "seconds must outlast a slow token answer")
    parser.add_argument("--fleet", action="store_true",
                        help="the Fleet mode: the refresh-token chain through stops, kills, "
                             "lost answers, a full disk and 503 spells (see fleet_soak.py)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--stall-seconds", type=float, default=40.0)
    parser.add_argument("--workdir", help="keep everything here (default: a temporary "
                                          "directory, removed when the run passes)")
    parser.add_argument("--expire-token", type=int, default=0, metavar="N",
                        help="let the access token expire N times, each in a night (each "
                             "costs up to 7 car hours: 252 real seconds at time scale 100)")
    parser.add_argument("--no-rss-check", action="store_true",
                        help="report resident memory but do not judge it (sanitizer builds)")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 31)
    if args.time_scale is None:
        args.time_scale = 10.0 if args.fleet else 100.0
    if args.fleet:
        import fleet_soak
        print("soak --fleet: %.1f min, time scale %g, seed %d" % (args.minutes, args.time_scale,
                                                                 args.seed), flush=True)
        sys.exit(fleet_soak.run(args, [os.path.abspath(__file__)] + sys.argv[1:] +
                                ["--seed", str(args.seed)]))
    if not 1 <= args.time_scale <= 1000 or not 0 <= args.faults <= 1 or args.minutes <= 0:
        parser.error("a setting out of range")

    def say(text):
        print(text, flush=True)

    workdir = args.workdir or tempfile.mkdtemp(prefix="carwatch-soak-")
    os.makedirs(workdir, exist_ok=True)
    certs = os.path.join(workdir, "certs")
    processes.gen_certs(certs, quiet=True)
    rng = random.Random(args.seed)
    bot_token = "7012345678:AA" + "".join(rng.choice("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQR"
                                                     "STUVWXYZ23456789_-") for _ in range(33))
    refresh_token = "NA_%064x" % rng.getrandbits(256)
    say("soak: %.1f min, faults %.3f, time scale %g, seed %d, work directory %s"
        % (args.minutes, args.faults, args.time_scale, args.seed, workdir))

    sim = Simulator(workdir, certs, args, bot_token, refresh_token)
    carwatch = None
    sampler = None
    driver = None
    v = Verdict()
    started = time.time()
    drive_until = started + args.minutes * 60
    hard_deadline = drive_until + 240
    data = None
    try:
        owner = sim.call("GET", "/info")["owner_chat"]
        carwatch = Carwatch(os.path.abspath(args.carwatch), workdir, sim)
        sampler = Sampler(carwatch.proc.pid)
        sampler.start()
        driver = Driver(sim, carwatch, random.Random(args.seed + 1), args.time_scale,
                        drive_until, hard_deadline, say)
        t0 = None
        try:
            # Start-up without faults: the first token and the registration.
            driver.wait_until("carwatch's first token", lambda: "New Access Token: " in
                              carwatch.output(), deadline=60)
            since = time.time()
            driver.message("안녕")
            driver.wait_attempt("registered", since, deadline=60)
            driver.wait_until("the registering message to be confirmed", lambda: not sim.call(
                "GET", "/updates")["pending"], deadline=60)
            t0 = time.time()
            sim.call("POST", "/faults", {"rate": args.faults})
            say("soak: registered; faults on at %.0f s" % (t0 - started))
            driver.run(args.expire_token)
        except Stop:
            pass
        try:
            # Let requests still held by a fault run out, so every attempt has its end.
            driver.hard_deadline = max(driver.hard_deadline, time.time() + args.stall_seconds)
            driver.wait_until("the last held requests to end", lambda: all(
                a["end"] is not None for a in driver.attempts.refresh()),
                deadline=args.stall_seconds + 10)
        except Stop:
            pass
        t_end = time.time()
        alive = carwatch.alive()
        sim.call("POST", "/faults", {"rate": 0})
        data = {"history": sim.call("GET", "/history"), "requests": sim.call("GET", "/requests"),
                "faults": sim.call("GET", "/faults")["injected"],
                "problems": sim.call("GET", "/problems"), "info": sim.call("GET", "/info"),
                "attempts": driver.attempts.refresh()}
    except (OSError, ValueError, KeyError) as e:
        v.fail("the run broke off: %s: %s" % (type(e).__name__, e))
    finally:
        if sampler is not None:
            sampler.stop()
        status = carwatch.stop() if carwatch is not None else None
        sim.stop()
    if data is None or t0 is None:
        v.fail("the run did not get going" if data is not None else "no data to judge")
        for text in v.failures:
            say("FAIL: " + text)
        if carwatch is not None:
            say("carwatch's output ends:\n" + carwatch.output()[-3000:])
        say("soak: FAILED; everything is in %s" % workdir)
        return 1
    history, requests, faults = data["history"], data["requests"], data["faults"]
    problems, info, attempts = data["problems"], data["info"], data["attempts"]
    # What the simulator recorded, for a look afterwards (request records without their
    # headers and bodies, which hold tokens).
    with open(os.path.join(workdir, "soak-data.json"), "w") as f:
        json.dump({"t0": t0, "t_end": t_end, "history": history, "attempts": attempts,
                   "faults": faults, "messages": driver.messages, "sessions": driver.sessions,
                   "requests": [{k: r.get(k) for k in ("route", "accepted", "time", "end",
                                                       "status", "fault", "seen", "method")}
                                for r in requests]}, f, ensure_ascii=False)

    # The verdict.
    if not alive:
        v.fail("carwatch was not running at the end (status %s)" % carwatch.proc.returncode)
    if status != 0:
        v.fail("carwatch ended with status %s on SIGTERM" % status)
    output = carwatch.output()
    for token in [bot_token, bot_token.split(":", 1)[1], refresh_token] + info["issued_tokens"]:
        if token in output:
            v.fail("a token in carwatch's output (%d chars, starting %s)" % (len(token),
                                                                              token[:4]))
    for line in output.splitlines():
        if any(line.startswith("Error: %s: " % task) for task in TASKS):
            v.fail("a task ended by an exception: " + line)
    for p in problems:
        v.fail("a request the simulator found wrong: %s %s: %s"
               % (p["method"], p["path"].replace(bot_token, "<token>"), p["problem"]))
    check_notices(v, args.time_scale, t0, t_end, history, requests, attempts,
                  driver.messages, driver.sessions, owner, driver.cut)
    check_resources(v, sampler.samples, started, args.time_scale, not args.no_rss_check,
                    sampler.kinds)

    by_kind = {}
    for f in faults:
        key = "%s %s" % (f["route"] or f["listener"], f["kind"])
        by_kind[key] = by_kind.get(key, 0) + 1
    v.numbers["run: real seconds, car hours"] = (round(t_end - started),
                                                 round((t_end - t0) * args.time_scale / 3600, 1))
    v.numbers["cycles from deep sleep to deep sleep"] = driver.cycles
    v.numbers["requests"] = len(requests)
    v.numbers["faults injected"] = len(faults)
    v.numbers["faults by route and kind"] = dict(sorted(by_kind.items()))
    v.numbers["token refreshes"] = len(info["issued_tokens"]) // 2
    v.numbers["owner messages"] = len(driver.messages)
    v.numbers["access token expiries"] = len(driver.expiries)
    v.numbers["waits given up"] = [w for _, w in driver.late]

    say("")
    for key, value in v.numbers.items():
        say("%-52s %s" % (key, json.dumps(value, ensure_ascii=False)))
    say("")
    for text in v.excused:
        say("excused: " + text)
    for text in v.failures:
        say("FAIL: " + text)
    with open(os.path.join(workdir, "soak-result.json"), "w") as f:
        json.dump({"settings": vars(args), "numbers": v.numbers, "excused": v.excused,
                   "failures": v.failures,
                   "samples": sampler.samples, "descriptors": sampler.kinds}, f, ensure_ascii=False, indent=1)
    if v.failures:
        say("soak: FAILED (%d); everything is in %s" % (len(v.failures), workdir))
        return 1
    say("soak: passed")
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
