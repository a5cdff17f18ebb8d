"""A car that lives on its own between the script's changes (--living-car): its odometer moves
as it drives, a charge moves its level and energy on with its power, shows its time to full and
completes at the limit, and a parked car falls asleep after 15 quiet minutes, as the real one
does.

The car counts as busy (kept awake by itself) while it drives, charges, has someone inside
(vehicle_state.is_user_present), guards (sentry_mode) or runs its climate (sim/climate.py: on,
preconditioning, a keeper mode, or cabin overheat protection cooling). Otherwise it falls asleep
SLEEP_AFTER car seconds after the later of its own last activity (a change from the script or the
control API, a wake, the end of being busy) and the last vehicle-data answer. What the readings
added past its own 15 minutes is counted: the minutes carwatch kept it awake.

How it sleeps is a setting (`sleep_as`, --sleep-as, POST /life): "offline", the deep sleep the
car list shows as "offline" (the default), or "asleep", which it shows as "asleep"; either way
vehicle data answers 408 until the car is online again."""

import threading

from .climate import keeps_awake

SLEEP_AFTER = 15 * 60        # car seconds without a reading or anything of its own
BATTERY_KWH = 75.0           # usable capacity: 1 % is 0.75 kWh
HOME_CHARGER_KW = 11
FAST_CHARGER_KW = 150
SLEEPY_PHASES = ("parked", "standing", "online", "stopped", "complete")
SLEEP_STATES = ("offline", "asleep")  # the phases a car falls asleep into


def busy(phase, groups):
    """The car keeps itself awake: driving, charging, someone inside, or guarding."""
    if phase in ("driving", "charging"):
        return True
    vehicle = groups["vehicle_state"]
    return bool(vehicle.get("is_user_present") or vehicle.get("sentry_mode")
                or keeps_awake(groups.get("climate_state", {})))


def charge_values(charge):
    """charger_power and time_to_full_charge (hours) for the charge as it stands."""
    if charge.get("charging_state") != "Charging":
        return 0, 0.0
    power = FAST_CHARGER_KW if charge.get("fast_charger_present") else HOME_CHARGER_KW
    left = max(0, charge.get("charge_limit_soc", 90) - charge.get("battery_level", 0))
    return power, round(left * BATTERY_KWH / 100 / power, 2)


class CarLife:
    """Moves `car` along on its clock every `step` car seconds, until `stop` is set."""

    def __init__(self, car, clock, stop, step=None, sleep_as="offline"):
        self.car = car
        self.sleep_as = None
        self.configure({"sleep_as": sleep_as})
        self.clock = clock
        self.stop = stop
        # At a high time scale a step of 5 car seconds would spin; 50 ms of real time at least.
        self.step = step or max(5.0, 0.05 * clock.scale)
        self.lock = threading.Lock()
        self.kept_awake = 0.0   # car seconds the readings kept the car awake past its own 15 min
        self.sleeps = 0
        self._last = clock.now()
        self._own = clock.now()  # the car's own last activity
        self._last_change = None
        self._level = None       # the charging battery's level, unrounded

    def run(self):
        while not self.stop.wait(self.clock.real(self.step)):
            self.tick(self.clock.now())

    def report(self):
        with self.lock:
            return {"kept_awake_s": round(self.kept_awake, 1), "sleeps": self.sleeps,
                    "last_read": getattr(self.car, "last_read", None),
                    "sleep_as": self.sleep_as}

    def configure(self, settings):
        """POST /life: {"sleep_as": "offline"|"asleep"}, how the car sleeps from now on."""
        unknown = set(settings) - {"sleep_as"}
        if unknown:
            raise ValueError("unknown life settings: " + ", ".join(sorted(unknown)))
        sleep_as = settings.get("sleep_as", self.sleep_as)
        if sleep_as not in SLEEP_STATES:
            raise ValueError("sleep_as must be one of " + ", ".join(SLEEP_STATES))
        self.sleep_as = sleep_as
        return {"sleep_as": self.sleep_as}

    def tick(self, now):
        car = self.car
        fall = complete = False
        with car.lock, self.lock:
            dt = max(0.0, now - self._last)
            self._last = now
            groups = car.groups
            if car.phase == "driving" and car.state == "online":
                speed = groups["drive_state"].get("speed") or 0
                groups["vehicle_state"]["odometer"] = round(
                    groups["vehicle_state"].get("odometer", 0) + speed * dt / 3600, 4)
            charge = groups["charge_state"]
            power, _ = charge_values(charge)
            if power and car.state == "online":
                # The charge moves on: level and energy grow with the power, to the limit.
                self._level = max(self._level or 0.0, float(charge.get("battery_level", 0)))
                self._level += power * dt / 3600 / (BATTERY_KWH / 100)
                charge["charge_energy_added"] = round(
                    charge.get("charge_energy_added", 0) + power * dt / 3600, 2)
                limit = charge.get("charge_limit_soc", 90)
                if self._level >= limit:
                    self._level = float(limit)
                    complete = True
                charge["battery_level"] = int(self._level)
            else:
                self._level = None
            power, hours = charge_values(charge)
            if power and self._level is not None:
                left = max(0.0, charge.get("charge_limit_soc", 90) - self._level)
                hours = round(left * BATTERY_KWH / 100 / power, 2)
            charge["charger_power"] = power
            charge["time_to_full_charge"] = hours
            changed = getattr(car, "last_change", None)
            if changed is not None and changed != self._last_change:
                self._last_change = changed
                self._own = max(self._own, changed)
            if car.state != "online" or busy(car.phase, groups) or \
                    car.phase not in SLEEPY_PHASES:
                self._own = now
                fall = False
            else:
                if car.woken_at is not None:
                    self._own = max(self._own, car.woken_at)
                last_read = getattr(car, "last_read", None) or 0
                quiet_since = max(self._own, last_read)
                if now - quiet_since >= SLEEP_AFTER:
                    self.kept_awake += max(0.0, last_read - self._own)
                    self.sleeps += 1
                    fall = True
        if complete:
            car.update({"phase": "complete"}, cause="life")
        elif fall:
            car.update({"phase": self.sleep_as}, cause="sleep")
