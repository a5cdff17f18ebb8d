"""The simulated car: its clock, its phases and data, and the wake-up that takes it a while."""

import secrets
import threading
import time

from .climate import CLIMATE

VEHICLE_ID = 1492931337154791  # the product's `id`, used in the request paths
VEHICLE_NUMBER = 1349238912    # its `vehicle_id`, which the paths do not take
VIN = "5YJ3E7EB0KF000000"

# What each phase sets; the groups are merged into the car's current data.
PHASES = {
    "offline": {"state": "offline"},
    "asleep": {"state": "asleep"},
    "online": {"state": "online"},
    "parked": {"state": "online",
               "drive_state": {"shift_state": None, "power": 0, "speed": None},
               "vehicle_state": {"locked": True},
               "charge_state": {"charging_state": "Disconnected", "charger_power": 0}},
    # Parked, and left unlocked (walk-away locking off, a garage).
    "standing": {"state": "online",
                 "drive_state": {"shift_state": None, "power": 0, "speed": None},
                 "vehicle_state": {"locked": False},
                 "charge_state": {"charging_state": "Disconnected", "charger_power": 0}},
    "driving": {"state": "online",
                "drive_state": {"shift_state": "D", "power": 32, "speed": 54},
                "vehicle_state": {"locked": False},
                "charge_state": {"charging_state": "Disconnected", "charger_power": 0}},
    # A charging car draws power: the API shows it negative.
    "charging": {"state": "online",
                 "drive_state": {"shift_state": None, "power": -11, "speed": None},
                 "vehicle_state": {"locked": True},
                 "charge_state": {"charging_state": "Charging", "charger_power": 11,
                                  "charge_energy_added": 0.0}},
    # Plugged in, the charge stopped short of its limit (the charger cut out).
    "stopped": {"state": "online",
                "drive_state": {"shift_state": None, "power": 0, "speed": None},
                "vehicle_state": {"locked": True},
                "charge_state": {"charging_state": "Stopped", "charger_power": 0}},
    "complete": {"state": "online",
                 "drive_state": {"shift_state": None, "power": 0, "speed": None},
                 "vehicle_state": {"locked": True},
                 "charge_state": {"charging_state": "Complete", "charger_power": 0}},
}
GROUPS = ("drive_state", "vehicle_state", "charge_state", "climate_state")
STATES = ("online", "asleep", "offline")


class Clock:
    """The car's clock: the local time, running `scale` times faster from the start."""

    def __init__(self, scale):
        self.scale = scale
        self._real0 = time.monotonic()
        self._wall0 = time.time()

    def now(self):
        return self._wall0 + (time.monotonic() - self._real0) * self.scale

    def text(self):
        return time.strftime("%H:%M:%S", time.localtime(self.now()))

    def real(self, car_seconds):
        return car_seconds / self.scale


class Car:
    """The car behind the owner API: its state, its phase, its data, the history of its changes.
    `terminal` is told of every change of state."""

    def __init__(self, clock, terminal):
        self.clock = clock
        self.terminal = terminal
        self.lock = threading.Lock()
        self.state = "offline"
        self.phase = "offline"
        self.woken_at = None       # car time of the last change to online
        self._wake_timer = None
        self._next = None          # the change that waits for a reading ("next")
        self._next_shown = None    # the newest reading that showed the car with it waiting
        self.history = []          # every change of state or phase, for a test to replay
        self._note("start")
        self.wake_delay = 12.0     # car seconds from a wake-up request to online
        self.groups = {
            "drive_state": {"shift_state": None, "power": 0, "speed": None,
                            "latitude": 37.5172, "longitude": 127.0473, "heading": 92},
            "vehicle_state": {"locked": True, "odometer": 12804.3, "sentry_mode": False,
                              "car_version": "2024.8.7",
                              "tpms_pressure_fl": 2.9, "tpms_pressure_fr": 2.9,
                              "tpms_pressure_rl": 2.875, "tpms_pressure_rr": 3.0,
                              "tpms_soft_warning_fl": False, "tpms_soft_warning_fr": False,
                              "tpms_soft_warning_rl": False, "tpms_soft_warning_rr": False,
                              "tpms_hard_warning_fl": False, "tpms_hard_warning_fr": False,
                              "tpms_hard_warning_rl": False, "tpms_hard_warning_rr": False,
                              "df": 0, "dr": 0, "pf": 0, "pr": 0, "ft": 0, "rt": 0,
                              "fd_window": 0, "fp_window": 0, "rd_window": 0, "rp_window": 0,
                              "software_update": {"status": "", "version": " "}},
            "charge_state": {"charging_state": "Disconnected", "battery_level": 80,
                             "battery_range": 241.3, "charge_limit_soc": 90,
                             "charge_energy_added": 0.0, "charger_power": 0},
            "climate_state": dict(CLIMATE),
        }

    def _set_state(self, state):
        # Under the lock.
        if state == self.state:
            return
        if state == "online":
            self.woken_at = self.clock.now()
        self.state = state
        self.terminal.show("car", {"online": "is awake (online)",
                                   "asleep": "sleeps (asleep)",
                                   "offline": "is in deep sleep (offline)"}[state])

    def _note(self, cause):
        # Under the lock.
        last = self.history[-1] if self.history else None
        if last is None or (last["state"], last["phase"]) != (self.state, self.phase):
            self.history.append({"n": len(self.history), "time": time.time(),
                                 "state": self.state, "phase": self.phase, "cause": cause})

    def history_since(self, n):
        with self.lock:
            return [dict(h) for h in self.history[n:]]

    @staticmethod
    def check(change):
        """Raises ValueError for a change the car cannot make, "next" changes included."""
        if not isinstance(change, dict):
            raise ValueError("a change must be an object")
        known = {"phase", "state", "battery_level", "charge_energy_added", "next", *GROUPS}
        unknown = set(change) - known
        if unknown:
            raise ValueError("unknown car fields: " + ", ".join(sorted(unknown)))
        phase = change.get("phase")
        if phase is not None and phase not in PHASES:
            raise ValueError("unknown phase %r (known: %s)" % (phase, ", ".join(PHASES)))
        state = change.get("state")
        if state is not None and state not in STATES:
            raise ValueError("unknown state %r" % state)
        for g in GROUPS:
            if g in change and not isinstance(change[g], dict):
                raise ValueError(g + " must be an object")
        if change.get("next") is not None:
            Car.check(change["next"])

    def update(self, change, cause="control"):
        """Applies a change: a phase, then a state, then values; returns the car.

        "next" is a change to make once a vehicle-data answer that shows this one has been sent
        (null drops one still waiting): the owner who plugs in as soon as the car has been read
        parked. It waits for an answer that reached its reader, so no reading still on its way
        can show it early; a change without "next" leaves one that waits in place."""
        self.check(change)
        phase = change.get("phase")
        state = change.get("state")
        with self.lock:
            if phase is not None:
                self.phase = phase
                preset = PHASES[phase]
                for g in GROUPS:
                    self.groups[g].update(preset.get(g, {}))
                state = state or preset["state"]
            if "battery_level" in change:
                self.groups["charge_state"]["battery_level"] = change["battery_level"]
            if "charge_energy_added" in change:
                self.groups["charge_state"]["charge_energy_added"] = change["charge_energy_added"]
            for g in GROUPS:
                self.groups[g].update(change.get(g, {}))
            if state is not None:
                # An explicit state overrides a wake-up still on its way.
                if self._wake_timer is not None:
                    self._wake_timer.cancel()
                    self._wake_timer = None
                self._set_state(state)
            if "next" in change:
                self._next = change["next"]
                self._next_shown = None
            self.last_change = self.clock.now()  # the car's own activity, for sim/life.py
            self._note(cause)
            return self._snapshot()

    def follow(self, shown):
        """A vehicle-data answer that `vehicle_data` gave with `shown` has been sent: the change
        waiting for it, if it still does, happens now."""
        with self.lock:
            if shown is None or shown is not self._next_shown:
                return
            change, self._next, self._next_shown = self._next, None, None
        self.update(change, cause="next")

    def wake_up(self):
        with self.lock:
            if self.state != "online" and self._wake_timer is None:
                self.terminal.show("car", "was asked to wake up")
                self._wake_timer = threading.Timer(self.clock.real(self.wake_delay), self._woken)
                self._wake_timer.daemon = True
                self._wake_timer.start()
            return self._product()

    def _woken(self):
        with self.lock:
            self._wake_timer = None
            self._set_state("online")
            self._note("wake_up")

    def _product(self):
        return {"id": VEHICLE_ID, "user_id": 880021, "vehicle_id": VEHICLE_NUMBER, "vin": VIN,
                "color": None, "access_type": "OWNER", "display_name": "Model 3",
                "option_codes": None, "granular_access": {"hide_private": False},
                "tokens": [secrets.token_hex(8), secrets.token_hex(8)], "state": self.state,
                "in_service": False, "id_s": str(VEHICLE_ID), "calendar_enabled": True,
                "api_version": 71, "backseat_token": None, "backseat_token_updated_at": None}

    def _snapshot(self):
        return {"state": self.state, "phase": self.phase,
                **{g: dict(v) for g, v in self.groups.items()}}

    def snapshot(self):
        with self.lock:
            return self._snapshot()

    def products(self):
        with self.lock:
            listed = self._cars_listed_before() + [self._product()]
            return {"response": listed, "count": len(listed)}

    # A household's second car on the same account, listed before the simulated one, asleep;
    # only its listing exists (requests at its id are answered as for an unknown car).
    OTHER_VIN = "5YJYGDEE1MF000002"

    def list_another_car_first(self, on=True):
        with self.lock:
            self._another_car_first = bool(on)
            return {"vins": [p["vin"] for p in self._cars_listed_before()] + [VIN]}

    def _cars_listed_before(self):
        if not getattr(self, "_another_car_first", False):
            return []
        return [dict(self._product(), id=VEHICLE_ID + 1, id_s=str(VEHICLE_ID + 1),
                     vehicle_id=VEHICLE_NUMBER + 1, vin=self.OTHER_VIN, display_name="Model Y",
                     state="asleep")]

    def vehicle_data(self):
        """The data while online, else None (the API's 408); and a mark to give `follow` once
        the answer has been sent, or None when no change waits for it."""
        with self.lock:
            if self.state != "online":
                return None, None
            stamp = int(self.clock.now() * 1000)
            self.last_read = self.clock.now()  # restarts the car's count to sleep (sim/life.py)
            data = self._product()
            for g in GROUPS:
                data[g] = dict(self.groups[g], timestamp=stamp)
            if self._next is None:
                return data, None
            # The newest reading stands for the change: an older one still on its way may be
            # the one its reader drops.
            self._next_shown = object()
            return data, self._next_shown
