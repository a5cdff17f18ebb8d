"""A commuter's week, for the awake benchmark (bench/week.py), played on a car that lives on its
own (--living-car): it falls asleep after 15 quiet minutes, so a wake comes only from the owner
or from the car itself.

Every weekday two commutes of 30 minutes, each starting a while after its wake (40 s to 12
minutes: the owner is not always on the road within the first readings); on top of them, the
days a reading now and then loses:
  Monday     an overnight charge at home, plugged in as the owner gets out;
  Tuesday    an errand without a sleep between (10 minutes out, 10 parked, 10 back); 45 minutes
             waiting in the car before the drive home; plugged in 8 minutes after parking, some
             6 minutes after the drive's window of readings has closed;
  Wednesday  cabin overheat protection cooling the parked car from 11:00 to 15:00, and two
             12-minute drives at noon while it keeps the car awake; a 15-minute wait in the car
             between two drives; an overnight charge;
  Thursday   a fast charge on the way to a client; preconditioning from the app 35 minutes
             before the drive home;
  Friday     the school pickup (12 minutes waiting in the car, then 25 minutes home); an
             overnight charge;
  Saturday   a day in guard mode (Sentry on while parked), with an 8-minute errand in it while
             Sentry keeps the car awake; the car sleeps as "asleep" from the evening on;
  Sunday     two outings from "asleep", a charge at the mall unplugged before it is full.
Each step: (car seconds from Monday 00:00, the change, what happens). A change is what POST /car
takes, or {"life": {...}}, what POST /life takes (how the car sleeps from then on).
"""

DAY = 24 * 3600
SPEED_MPH = 37.3          # 60 km/h
KM_PER_PERCENT = 5.0      # 75 kWh, 150 Wh/km
DAY_NAMES = ("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday")

COOLING = {"climate_state": {"cabin_overheat_protection_actively_cooling": True}}
NOT_COOLING = {"climate_state": {"cabin_overheat_protection_actively_cooling": False}}


def _at(day, clock):
    parts = list(map(int, clock.split(":"))) + [0]
    return day * DAY + parts[0] * 3600 + parts[1] * 60 + parts[2]


def _merge(change, extra):
    out = dict(change)
    for key, value in (extra or {}).items():
        out[key] = dict(out.get(key, {}), **value) if isinstance(value, dict) else value
    return out


class _Week:
    def __init__(self):
        self.steps = []
        self.level = 80.0

    def add(self, at, change, note):
        self.steps.append((at, change, note))

    def wake(self, at, note="the owner comes; the car wakes", extra=None):
        self.add(at, _merge({"phase": "parked", "battery_level": round(self.level)}, extra), note)

    def drive(self, at, minutes, then="parked", note="drive", start_extra=None, end_extra=None):
        """A drive of `minutes` from `at`, ending in the phase `then`; its end's car second."""
        self.add(at, _merge({"phase": "driving", "drive_state": {"speed": SPEED_MPH},
                             "vehicle_state": {"is_user_present": True}}, start_extra),
                 note + " starts")
        self.level -= minutes / 60 * 60 / KM_PER_PERCENT
        end = at + minutes * 60
        present = then == "standing"
        self.add(end, _merge({"phase": then, "battery_level": round(self.level),
                              "vehicle_state": {"is_user_present": present}}, end_extra),
                 note + " ends")
        return end

    def leave(self, at, note="the owner gets out and locks the car"):
        self.add(at, {"phase": "parked", "vehicle_state": {"is_user_present": False}}, note)

    def wait_inside(self, at, note="the owner waits in the car"):
        self.add(at, {"phase": "standing", "vehicle_state": {"is_user_present": True}}, note)

    def charge(self, at, hours, fast=False, note="charge"):
        """Plugged in at `at`; the living car charges to the limit (90 %) and completes by
        itself, about `hours` later. Returns that time."""
        kw = 150 if fast else 11
        self.add(at, {"phase": "charging", "charge_energy_added": 0.0,
                      "charge_state": {"fast_charger_present": fast, "charge_limit_soc": 90}},
                 note + " starts")
        self.level = 90.0
        return at + int(hours * 3600)

    def unplug(self, at):
        """Unplugged after the charge completed (the car may be asleep: its state stays)."""
        self.add(at, {"charge_state": {"charging_state": "Disconnected"}}, "unplugged")

    def unplug_early(self, at, level, note="unplugged before the charge is full"):
        """Unplugged while it charges: the car is awake and parked again at `level`."""
        self.level = level
        self.add(at, {"phase": "parked", "battery_level": level}, note)

    def sleep_as(self, at, state):
        self.add(at, {"life": {"sleep_as": state}}, "from now on the car sleeps as \"%s\"" % state)

    def commute(self, day, wake, delay, minutes=30, note="commute"):
        """A wake, a drive `delay` car seconds later, the owner out 30 s after; the drive's end."""
        at = _at(day, wake)
        self.wake(at)
        end = self.drive(at + delay, minutes, note=note)
        self.leave(end + 30)
        return end


def _monday(w, d):
    w.commute(d, "07:30", 40, note="commute to work")
    # Plugged in at home 10 s after getting out (40 s after parking): inside the drive's window.
    home = w.commute(d, "17:30", 3 * 60, note="commute home")
    w.charge(home + 40, (90 - w.level) * 0.75 / 11, note="overnight charge at home")


def _tuesday(w, d):
    w.unplug(_at(d, "07:29"))
    w.commute(d, "07:30", 90, note="commute to work")
    # An errand at lunch, the car awake between its two drives.
    w.wake(_at(d, "12:00"))
    w.leave(w.drive(_at(d, "12:01"), 10, note="errand out") + 30)
    w.drive(_at(d, "12:21"), 10, note="errand back")
    w.leave(_at(d, "12:31") + 30)
    # 45 minutes in the car before the drive home (a call to finish, someone to wait for).
    w.wake(_at(d, "17:30"))
    w.wait_inside(_at(d, "17:31"))
    home = w.drive(_at(d, "18:16"), 30, note="home after 45 minutes in the car")
    w.leave(home + 30)
    # Plugged in 8 minutes after parking: some 6 minutes after the drive's window has closed.
    w.charge(home + 8 * 60, (90 - w.level) * 0.75 / 11, note="charge plugged in late")


def _wednesday(w, d):
    w.unplug(_at(d, "07:29"))
    w.commute(d, "07:30", 5 * 60, note="commute to work")
    # Parked in the sun: cabin overheat protection cools the cabin, which keeps the car awake.
    w.add(_at(d, "11:00"), _merge({"phase": "parked"}, COOLING),
          "cabin overheat protection starts cooling (the car wakes)")
    end = w.drive(_at(d, "12:10"), 12, note="lunch out", start_extra=NOT_COOLING)
    w.leave(end + 30)
    w.add(end + 60, COOLING, "cabin overheat protection cools again")
    end = w.drive(_at(d, "12:50"), 12, note="lunch back", start_extra=NOT_COOLING)
    w.leave(end + 30)
    w.add(end + 60, COOLING, "cabin overheat protection cools again")
    w.add(_at(d, "15:00"), NOT_COOLING, "the sun has moved: cabin overheat protection stops")
    # A 15-minute wait in the car between two drives.
    w.wake(_at(d, "17:30"))
    end = w.drive(_at(d, "17:31"), 10, then="standing", note="to a shop")
    home = w.drive(end + 15 * 60, 25, note="home after waiting in the car")
    w.leave(home + 30)
    w.charge(home + 40, (90 - w.level) * 0.75 / 11, note="overnight charge at home")


def _thursday(w, d):
    w.unplug(_at(d, "07:29"))
    w.commute(d, "07:30", 8 * 60, note="commute to work")
    # A fast charge on the way to a client.
    w.wake(_at(d, "13:00"))
    end = w.drive(_at(d, "13:01"), 40, note="to a supercharger")
    w.leave(end + 20)
    w.charge(end + 40, 0.25, fast=True, note="fast charge")
    w.unplug(_at(d, "14:00"))
    w.leave(w.drive(_at(d, "14:01"), 20, note="on to the client") + 30)
    # Preconditioning from the app 35 minutes before the drive home.
    w.wake(_at(d, "17:00"), note="the owner starts the climate from the app; the car wakes",
           extra={"climate_state": {"is_climate_on": True, "is_preconditioning": True}})
    end = w.drive(_at(d, "17:35"), 30, note="commute home after preconditioning",
                  start_extra={"climate_state": {"is_preconditioning": False}},
                  end_extra={"climate_state": {"is_climate_on": False}})
    w.leave(end + 30)


def _friday(w, d):
    w.commute(d, "07:30", 2 * 60, note="commute to work")
    # The school pickup: 12 minutes waiting, then 25 minutes home.
    w.wake(_at(d, "17:30"))
    end = w.drive(_at(d, "17:31"), 10, then="standing", note="to the school")
    home = w.drive(end + 12 * 60, 25, note="home with the children")
    w.leave(home + 30)
    w.charge(home + 40, (90 - w.level) * 0.75 / 11, note="overnight charge at home")


def _saturday(w, d):
    w.unplug(_at(d, "08:59"))
    w.wake(_at(d, "09:00"))
    sentry = {"vehicle_state": {"is_user_present": False, "sentry_mode": True}}
    end = w.drive(_at(d, "09:12"), 30, note="to the market")
    w.add(end + 30, _merge({"phase": "parked"}, sentry), "parked with Sentry on")
    # An 8-minute errand while Sentry keeps the car awake.
    end = w.drive(_at(d, "13:00"), 8, note="an 8-minute errand",
                  start_extra={"vehicle_state": {"sentry_mode": False}})
    w.add(end + 30, _merge({"phase": "parked"}, sentry), "parked with Sentry on again")
    w.add(_at(d, "18:59"), {"vehicle_state": {"sentry_mode": False}}, "Sentry off")
    w.leave(w.drive(_at(d, "19:00"), 30, note="home from the market") + 30)
    w.sleep_as(_at(d, "19:31"), "asleep")


def _sunday(w, d):
    # The car sleeps as "asleep" (played alone, the day puts it to sleep that way first).
    w.sleep_as(_at(d, "00:00"), "asleep")
    w.add(_at(d, "00:00:05"), {"phase": "asleep"}, "asleep")
    w.commute(d, "10:00", 4 * 60, minutes=25, note="to church")
    w.wake(_at(d, "12:00"))
    end = w.drive(_at(d, "12:01"), 20, note="to the mall")
    w.leave(end + 30)
    before = w.level
    w.charge(end + 2 * 60, 2.0, note="a charge at the mall")
    # 43 minutes at 11 kW: about 10 % more, far from the limit.
    w.unplug_early(end + 45 * 60, round(before + 10))
    w.leave(w.drive(end + 46 * 60, 25, note="home from the mall") + 30)
    w.sleep_as(_at(d, "23:59"), "offline")


DAYS = (_monday, _tuesday, _wednesday, _thursday, _friday, _saturday, _sunday)


def steps(days=None):
    """The week's steps in time order; with `days` (numbers from 0, Monday), only those days',
    counted from the first one's 00:00."""
    w = _Week()
    for d, day in enumerate(DAYS):
        day(w, d)
    chosen = sorted(set(days)) if days else range(len(DAYS))
    first = min(chosen) * DAY
    out = [(at - first, change, note) for at, change, note in w.steps
           if at // DAY in chosen]
    return sorted(out, key=lambda s: s[0])


def length(days=None):
    """The car seconds the chosen days span."""
    chosen = sorted(set(days)) if days else range(len(DAYS))
    return (max(chosen) - min(chosen) + 1) * DAY


WEEK_SECONDS = 7 * DAY
