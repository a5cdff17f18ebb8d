"""The scripted day of the demonstration: a car's day in a few minutes of car time."""

# A day in a few minutes of car time, for the demonstration. Each step: minutes to stay, the
# change to the car, what to say about it (one text, or one for a polled car and one for a car that
# streams), the owner's text to send (or None). Battery level and
# energy added run linearly to their targets over a step ("to"); "faults" sets the simulator's
# injected faults (as POST /faults takes them). The day plays every alert NOTICES can ask for.
OUTAGE = {"rate": 1.0, "kinds": ["5xx"], "routes": ["products", "vehicles"]}
DAY = [
    (4, {"phase": "offline"}, "Night. The car is in deep sleep.", None),
    (0.5, {"phase": "parked", "battery_level": 80},
     "Morning. The owner unlocks the car; it wakes.", None),
    (6, {"phase": "driving", "to": {"battery_level": 76}}, "The owner drives to work.", None),
    (6, {"vehicle_state": {"tpms_soft_warning_rl": True, "tpms_pressure_rl": 2.4},
         "to": {"battery_level": 72}},
     "A slow puncture: the rear left tyre loses pressure.", None),
    (10.25, {"phase": "standing", "vehicle_state": {"fd_window": 2}},
     "Parked at work and walked away: unlocked, the driver's window open. carwatch ends the "
     "drive once the car has stood still for 10 minutes.", None),
    (0.25, {"phase": "parked", "vehicle_state": {"fd_window": 0}},
     "The owner comes back, closes the window and locks the car.", None),
    (23, {"phase": "driving", "to": {"battery_level": 66}},
     {"polled": "Straight on to a client across town, the car still awake: no wake opens a "
                "window, so carwatch's read of the awake car (every 21 minutes) tells the drive.",
      "streamed": "Straight on to a client across town, the car still awake: its stream tells "
                  "the drive at once."}, None),
    (0.5, {"phase": "parked", "charge_state": {"charge_limit_soc": 80}},
     "Parked and locked at the client's.", None),
    (4, {"phase": "charging", "charge_energy_added": 0.0,
         "to": {"battery_level": 68, "charge_energy_added": 1.5}},
     "Plugged in at the client's charger.", "상태"),
    (26, {"phase": "charging", "to": {"battery_level": 80, "charge_energy_added": 10.5}},
     {"polled": "Still charging. carwatch's read of the awake car sees the charge; from then on "
                "it reads the charge at its predicted end, at most 10 minutes apart.",
      "streamed": "Still charging. The stream carries the level and the energy added; carwatch "
                  "reads nothing."}, None),
    (27, {"phase": "complete"},
     {"polled": "The charge completes while the car is awake: told at the next read of the "
                "charge. Then, left alone, the car falls asleep 15 minutes after carwatch's last "
                "read.",
      "streamed": "The charge completes while the car is awake: the stream tells it at once. "
                  "Then, left alone, the car falls asleep; the stream never keeps it awake."},
     None),
    (62, {"phase": "offline", "faults": OUTAGE},
     "Deep sleep. The car's service is down for an hour: carwatch cannot read the car's state.",
     None),
    (1, {"faults": {"rate": 0.0},
         "vehicle_state": {"tpms_soft_warning_rl": False, "tpms_pressure_rl": 2.9,
                           "software_update": {"status": "available", "version": "2026.50.3"}}},
     "The service is back. Meanwhile the tyre was mended and a software update came in.", None),
    (0.5, {"phase": "online", "charge_state": {"charge_limit_soc": 90}},
     "The owner comes back; the car wakes.", None),
    (3, {"phase": "charging", "charge_energy_added": 0.0, "to": {"charge_energy_added": 0.6}},
     "A quick top-up before heading home...", None),
    (11, {"phase": "stopped"},
     {"polled": "...but the charger cuts out at 80 %. carwatch's next read of the charge, at "
                "most 10 minutes on, tells that it stopped short.",
      "streamed": "...but the charger cuts out at 80 %: the stream tells at once that it "
                  "stopped short."}, None),
    (4, {"charge_state": {"charging_state": "Disconnected"}}, "The owner unplugs it.", "상태"),
    (0, {"phase": "offline"}, "Deep sleep again.", None),
]



def minutes_text(seconds):
    """Whole minutes in words: "1 minute", "0 minutes", "12 minutes"."""
    minutes = round(seconds / 60)
    return "%d minute%s" % (minutes, "" if minutes == 1 else "s")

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
            faults = change.pop("faults", None)
            if faults is not None:
                sim.faults.configure(faults)
            if isinstance(note, dict):
                note = note["streamed" if getattr(sim, "stream", None) else "polled"]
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
        life = getattr(sim, "life", None)
        if life is not None:
            sim.terminal.show("day", "carwatch's own reads kept the car awake %s beyond its "
                                     "own today." % minutes_text(life.report()["kept_awake_s"]))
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
