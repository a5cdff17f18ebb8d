"""The scripted day of the demonstration: a car's day in a few minutes of car time."""

# A day in a few minutes of car time, for the demonstration. Each step: minutes to stay, the
# change to the car, what to say about it, the owner's text to send (or None). Battery level and
# energy added run linearly to their targets over a step.
DAY = [
    (4, {"phase": "offline"}, "Night. The car is in deep sleep.", None),
    (0.5, {"phase": "parked", "battery_level": 80},
     "Morning. The owner unlocks the car; it wakes.", None),
    (12, {"phase": "driving", "to": {"battery_level": 72}}, "The owner drives to work.", None),
    (0.5, {"phase": "parked"}, "Parked and locked.", None),
    (4, {"phase": "charging", "charge_energy_added": 0.0,
         "to": {"battery_level": 76, "charge_energy_added": 3.1}},
     "Plugged in at the office charger.", "상태"),
    (12, {"phase": "charging", "to": {"battery_level": 88, "charge_energy_added": 12.4}},
     "Still charging.", None),
    (3, {"phase": "complete"},
     "The charge is complete. carwatch stopped looking after the drive, so it will report "
     "the charge when the car next wakes.", None),
    (2, {"phase": "asleep"}, "The car dozes off.", None),
    (10, {"phase": "offline"}, "Deep sleep.", None),
    (1, {"phase": "online"}, "The owner comes back; the car wakes, still plugged in.", None),
    (4, {}, "", "상태"),
    (0, {"phase": "offline"}, "Deep sleep again.", None),
]


class Day:
    """Follows DAY on the car's clock, then keeps a woken car up for a few minutes only."""

    IDLE_MINUTES = 5

    def __init__(self, sim, stop):
        self.sim = sim
        self.stop = stop

    def _wait(self, minutes):
        return self.stop.wait(self.sim.clock.real(minutes * 60))

    def run(self):
        sim = self.sim
        for minutes, change, note, owner_text in DAY:
            change = dict(change)
            targets = change.pop("to", {})
            if note:
                sim.terminal.show("day", note)
            if change:
                sim.car.update(change)
            if owner_text:
                if self._wait(0.5):
                    return
                sim.terminal.show("you", owner_text + "   (scripted)")
                sim.chat.message(owner_text)
                minutes -= 0.5
            if self._animate(minutes, targets):
                return
        sim.terminal.show("day", "That was the day. Type 깨우기 to wake the car, 상태 for a "
                                 "report, !help for more; Ctrl-D ends.")
        # A car woken now (깨우기, battery protection) falls back asleep after a while.
        while not self._wait(0.5):
            car = sim.car
            with car.lock:
                idle = car.state == "online" and car.woken_at is not None and \
                    sim.clock.now() - car.woken_at > self.IDLE_MINUTES * 60
            if idle:
                car.update({"phase": "offline"})

    def _animate(self, minutes, targets):
        """Waits out a step, moving the values towards their targets. True when stopped."""
        if not targets:
            return self._wait(minutes)
        start = self.sim.car.snapshot()["charge_state"]
        steps = max(1, int(minutes * 2))
        for i in range(1, steps + 1):
            if self._wait(minutes / steps):
                return True
            change = {}
            for key, target in targets.items():
                value = start[key] + (target - start[key]) * i / steps
                change[key] = round(value) if key == "battery_level" else round(value, 2)
            self.sim.car.update(change)
        return False
