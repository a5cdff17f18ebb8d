"""A commuter's week, for the awake benchmark (bench/week.py), played on a car that lives on its
own (--living-car): it falls asleep after 15 quiet minutes, so a wake comes only from the owner.

Every weekday two commutes of 30 minutes; on top of them, day by day: an errand without a sleep
between (a 10-minute drive, 10 minutes parked, 10 minutes back), a 15-minute wait in the car
between two drives, a school pickup (12 minutes waiting in the car, then 25 km home), a fast
charge on the way, and on Saturday a day in guard mode (Sentry on while parked). Overnight
charges at home on Monday, Wednesday and Friday. Each step: (car seconds from Monday 00:00,
the change to the car as POST /car takes it, what happens).
"""

DAY = 24 * 3600
SPEED_MPH = 37.3          # 60 km/h
KM_PER_PERCENT = 5.0      # 75 kWh, 150 Wh/km


def _at(day, clock):
    h, m = map(int, clock.split(":"))
    return day * DAY + h * 3600 + m * 60


class _Week:
    def __init__(self):
        self.steps = []
        self.level = 80.0

    def add(self, at, change, note):
        self.steps.append((at, change, note))

    def wake(self, at, note="the owner comes; the car wakes"):
        self.add(at, {"phase": "parked", "battery_level": round(self.level)}, note)

    def drive(self, at, minutes, then="parked", note="drive"):
        """A drive of `minutes` from `at`, ending in the phase `then`; its end's car second."""
        self.add(at, {"phase": "driving", "drive_state": {"speed": SPEED_MPH},
                      "vehicle_state": {"is_user_present": True}}, note + " starts")
        self.level -= minutes / 60 * 60 / KM_PER_PERCENT
        end = at + minutes * 60
        present = then == "standing"
        self.add(end, {"phase": then, "battery_level": round(self.level),
                       "vehicle_state": {"is_user_present": present}}, note + " ends")
        return end

    def leave(self, at, note="the owner gets out and locks the car"):
        self.add(at, {"phase": "parked", "vehicle_state": {"is_user_present": False}}, note)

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
        self.add(at, {"charge_state": {"charging_state": "Disconnected"}}, "unplugged")


def steps():
    """The week's steps in time order."""
    w = _Week()
    for day in range(5):
        if day in (1, 3):  # after Monday's and Wednesday's overnight charges
            w.unplug(_at(day, "07:29"))
        w.wake(_at(day, "07:30"))
        w.leave(w.drive(_at(day, "07:31"), 30, note="commute to work") + 30)
        if day == 1:  # an errand at lunch, the car awake between its two drives
            w.wake(_at(day, "12:00"))
            w.leave(w.drive(_at(day, "12:01"), 10, note="errand out") + 30)
            w.drive(_at(day, "12:21"), 10, note="errand back")
            w.leave(_at(day, "12:31") + 30)
        if day == 3:  # a fast charge on the way to a client
            w.wake(_at(day, "13:00"))
            end = w.drive(_at(day, "13:01"), 40, note="to a supercharger")
            w.leave(end + 20)
            w.charge(end + 40, 0.25, fast=True, note="fast charge")
            w.unplug(_at(day, "14:00"))
            w.leave(w.drive(_at(day, "14:01"), 20, note="on to the client") + 30)
        w.wake(_at(day, "17:30"))
        if day == 2:  # a 15-minute wait in the car between two drives
            end = w.drive(_at(day, "17:31"), 10, then="standing", note="to a shop")
            w.drive(end + 15 * 60, 25, note="home after waiting in the car")
        elif day == 4:  # the school pickup: 12 minutes waiting, then 20 km home
            end = w.drive(_at(day, "17:31"), 10, then="standing", note="to the school")
            w.drive(end + 12 * 60, 25, note="25 km home with the children")
        else:
            w.drive(_at(day, "17:31"), 30, note="commute home")
        home = max(at for at, _, _ in w.steps)
        w.leave(home + 30)
        if day in (0, 2, 4):  # plugged in as soon as the owner is out
            w.charge(home + 45, (90 - w.level) * 0.75 / 11, note="overnight charge at home")
    # Saturday: out at 09:00, guard mode on while parked all day, home at 19:00.
    w.unplug(_at(5, "08:59"))
    w.wake(_at(5, "09:00"))
    end = w.drive(_at(5, "09:01"), 30, note="to the market")
    w.add(end + 30, {"phase": "parked", "vehicle_state": {"is_user_present": False,
                                                          "sentry_mode": True}},
          "parked with Sentry on")
    w.add(_at(5, "18:59"), {"vehicle_state": {"sentry_mode": False}}, "Sentry off")
    w.leave(w.drive(_at(5, "19:00"), 30, note="home from the market") + 30)
    # Sunday: the car sleeps all day.
    return sorted(w.steps, key=lambda s: s[0])


WEEK_SECONDS = 7 * DAY
