"""A typical owner's day, for what the Fleet API costs (scripts/fleet-cost): six wakes, two
drives of 30 minutes, one charge, three status reports and one wake-up from the chat.

Each step: the car time from the day's start (00:00:00, the car in deep sleep), the change to the
car (as POST /car takes it) or None, the owner's text or None, and what happens. A drive starts
`drive_delay` car seconds after the wake that comes with it (the owner gets in and pulls away).
With battery protection armed, the day's first fall into deep sleep (02:45) starts it: the car is
woken at 02:55 for three minutes and dozes off again at 03:10; without protection that step
changes nothing.
"""

import time

OWNER_WAKES = 6
DRIVES = 2
DRIVE_MINUTES = 30
CHARGES = 1
STATUS_REPORTS = 3
WAKE_COMMANDS = 1


def _seconds(clock):
    h, m, s = map(int, clock.split(":"))
    return h * 3600 + m * 60 + s


def clock_text(seconds):
    return "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def steps(drive_delay=40):
    """The day's steps, in time order: (car seconds, change, owner text, note)."""
    def drive(wake, battery_from, battery_to):
        start = _seconds(wake) + drive_delay
        end = start + DRIVE_MINUTES * 60
        return [(_seconds(wake), {"phase": "parked"}, None, "the owner comes; the car wakes"),
                (start, {"phase": "driving", "battery_level": battery_from}, None, "drive starts"),
                (end, {"phase": "parked", "battery_level": battery_to}, None, "drive ends")]

    day = [
        (0, {"phase": "offline"}, None, "night: deep sleep"),
        (_seconds("02:30:00"), {"state": "online"}, None, "the car wakes by itself"),
        (_seconds("02:45:00"), {"state": "offline"}, None, "deep sleep"),
        (_seconds("03:10:00"), {"state": "offline"}, None,
         "deep sleep again after battery protection's window (nothing without protection)"),
        *drive("07:30:00", 80, 74),
        (_seconds("08:20:00"), {"phase": "offline"}, None, "deep sleep at work"),
        (_seconds("12:10:00"), {"phase": "parked"}, None,
         "the owner looks at the car in the app: it wakes"),
        (_seconds("12:11:00"), None, "상태", "status report"),
        (_seconds("12:25:00"), {"phase": "offline"}, None, "deep sleep"),
        *drive("17:30:00", 74, 68),
    ]
    home = day[-1][0]
    plugged = home + 60
    day += [
        (plugged, {"phase": "charging", "charge_energy_added": 0.0}, None,
         "plugged in at home a minute after parking: the charge starts"),
        (_seconds("18:30:00"), {"battery_level": 71, "charge_energy_added": 2.2}, "상태",
         "status report while charging"),
        (_seconds("19:15:00"), {"battery_level": 80, "charge_energy_added": 8.8}, None, ""),
        (_seconds("20:00:00"), {"phase": "complete", "battery_level": 90,
                                "charge_energy_added": 16.5}, None, "the charge is complete"),
        (_seconds("20:20:00"), {"phase": "offline"}, None, "deep sleep, still plugged in"),
        (_seconds("21:40:00"), {"phase": "complete"}, None,
         "the car wakes by itself: the wake's reading tells the charge's end"),
        (_seconds("21:50:00"), {"phase": "offline"}, None, "deep sleep"),
        (_seconds("22:30:00"), None, "깨우기", "the owner wakes the car from the chat"),
        (_seconds("22:31:00"), None, "상태", "status report"),
        (_seconds("22:45:00"), {"phase": "offline"}, None, "deep sleep for the night"),
    ]
    return sorted(day, key=lambda step: step[0])


DAY_SECONDS = 24 * 3600


def wakes(change, note):
    """The step is the car waking by itself or for its owner (not for carwatch's wake-up)."""
    return bool(change) and "wakes" in note


def play(day_start, scale, until, act, check, drive_delay=40, poll=0.2, align=None):
    """Plays the day's steps up to car second `until` on the car's clock, which began at
    `day_start` (time.monotonic()) and runs `scale` times faster: act(at, change, text, note) at
    each step's time. `check` runs while it waits and may raise to break off. With `align`, a
    wake waits a further align() real seconds, and the rest of the day with it (so that a wake
    meets carwatch's polling at the same moment in every run); the car seconds added in all are
    returned."""
    shift = 0.0
    for at, change, text, note in steps(drive_delay):
        if at > until:
            break
        while True:
            check()
            left = day_start + (at + shift) / scale - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, poll))
        if align is not None and wakes(change, note):
            wait = max(0.0, align())
            shift += wait * scale
            time.sleep(wait)
        act(at, change, text, note)
    return shift
