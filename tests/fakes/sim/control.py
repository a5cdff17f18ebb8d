"""The simulator's control API: plain HTTP, JSON, for a test or a driver.

  GET  /requests            every HTTPS request, oldest first (as fake_server.py), each with the
                            status it got and, when it was wrong, a "problem"
  GET  /problems            only the wrong ones
  POST /script, /reset      scripted answers ahead of the simulation (as fake_server.py)
  GET  /info                tokens (the bot token, the configured refresh token, every token
                            issued), the owner's chat ID, the car's id
  GET  /car                 the car: state, phase, its data groups (climate_state too)
  POST /car                 {"phase": P} and/or {"state": "online"|"asleep"|"offline"} and/or
                            {"battery_level": N, "charge_energy_added": X} and/or groups
                            {"drive_state": {...}, "vehicle_state": {...}, "charge_state": {...},
                            "climate_state": {...}}
                            merged over the phase's values; answers the car. "next": {...}
                            is a change made once a vehicle-data answer showing this one has
                            been sent (its history entry's cause is "next")
  POST /message             {"text": T, "chat_id": C (default the owner's), "entities": true (a
                            bot_command entity, as Telegram marks "/start") or [...],
                            "caption_entities": [...], "sticker": true} -> {"update_id": N}
  POST /update              {"update": {...}}: any update; its update_id is added
  GET  /updates             {"pending": [update ids not yet confirmed], "polls": N}
  GET  /sent?since=N        texts the bot sent: [{"n", "chat_id", "text", "time" (real, seconds
                            since the epoch), "clock" (the car's, H:M:S)}]
  GET  /uploads?since=N     files the bot sent with sendPhoto or sendDocument, refused ones
                            included: [{"n", "method", "chat_id", "caption", "field",
                            "file_name", "content_type", "size", "path" (where it was saved),
                            "time", "clock", "delivered", "problems" (what was wrong with it),
                            "width" and "height" (a PNG)}]
  GET  /upload?n=N          one of them with its bytes: {..., "b64": base64 of the file}
  GET  /attempts?since=N    every sendMessage that arrived, delivered or not: [{"n", "time",
                            "accepted" (its connection), "end" (when it was over, null until
                            then), "chat_id", "text", "delivered", "fault" (null or the kind)}]
  GET  /life                with --living-car: {"kept_awake_s" (car seconds carwatch's readings
                            kept the car awake past its own 15 minutes), "sleeps", "last_read",
                            "sleep_as"}
  POST /life                with --living-car: {"sleep_as": "offline"|"asleep"}, the state the
                            car falls asleep into from now on
  GET  /history?since=N     the car's changes: [{"n", "time", "state", "phase", "cause"
                            (start, control, next or wake_up)}]
  GET  /faults              {"rate", "kinds", "stall_seconds", "token_expired", "hold_request",
                            "hold_answer", "injected": [{"n", "time", "end", "listener", "route",
                            "kind", "status", "delivered" (sendMessage), "text" (sendMessage)}]}
                            ?since=N leaves out the first N injected
  POST /faults              {"rate": R, "kinds": [...], "routes": [...] (only these routes
                            meet faults: a service down, say), "stall_seconds": S, "seed": N}
                            (each optional); {"expire_token": true} refuses the access token on every
                            owner-API request until the next token is issued; {"hold_request":
                            true} holds the next vehicle-data request before the car is read
                            (its fault "unread") until {"release_request": true}, and
                            {"hold_answer": true} reads the car for the next at once and holds
                            its answer (its fault "late") until {"release_answer": true}; each
                            for 20 s at most
  GET  /stream?since=N      with --stream: {"connected", "connects", "signals" (data and alerts
                            sent, as billed), "configured" (the connection open now follows a
                            configuration sent through the Fleet API), "fields" (its fields),
                            "target", "cert", "silent",
                            "drop_acks", "errors" (error frames received), "unacked" (txids),
                            "failures" (connection attempts that failed), "records": every record
                            sent from N on, [{"n", "txid", "topic", "created_at_ms", "resend",
                            "time" (real), "fields" {name: [form, value...]}, "acked" (real time
                            or null), "ack_dropped", "replaced" (sent again in a resend), "alert" (topic
                            alerts: {"name", "started_at_ms", "ended_at_ms"})}]}
  POST /stream              {"target": [HOST, PORT] or null, "path": P, "cert": STEM (a
                            certificate of --stream-certs: car, othervin, otherca, expired),
                            "silent": B (connected, sends nothing; speaking again it sends every
                            field), "drop": true (its connection dropped: it reconnects),
                            "drop_acks": N (the next N acks lost), "alert": {"name": N,
                            "ended": B}} (each optional)
Every HTTPS request in /requests also carries "time" (its arrival, real seconds since the
epoch), "end" (null until it is over: its answer handed to the connection whole, or the
connection dropped; a test that must not change the car under a reading waits for it), "route"
(products, vehicle_data, wake_up, token, getMe, getUpdates, sendMessage, sendPhoto,
sendDocument), "fault" (the injected
kind, if any), and for an owner-API answer that was not a fault, "seen": what it told about the
car.
Phases: offline (deep sleep), asleep, online (wakes, data unchanged), parked (locked, shift_state
null, power 0, unplugged), standing (the same, left unlocked), driving (shift_state "D", power >
0), charging, stopped (plugged in, the charge stopped short), complete. vehicle_state also holds
the doors, windows, frunk and trunk (df, dr, pf, pr, fd_window, fp_window, rd_window, rp_window,
ft, rt: 0 closed), the tyres' warning flags and software_update ({"status", "version"}).
"""

import base64

import fake_server

from .stream import stream_get, stream_post


def life_report(sim):
    """GET /life: with --living-car, what the car's own life counted (sim/life.py)."""
    life = getattr(sim, "life", None)
    if life is None:
        return 404, {"error": "the car does not live on its own (no --living-car)"}
    return 200, life.report()


class Control(fake_server.ControlHandler):
    """The control API; the server it runs on carries the simulator as `sim`."""

    def get(self, path, query):
        sim = self.server.sim
        if path == "/requests":
            return 200, self.server.script.requests(int(query.get("since", 0)))
        if path == "/problems":
            return 200, [r for r in self.server.script.requests() if r.get("problem")]
        if path == "/info":
            return 200, sim.info()
        if path == "/car":
            return 200, sim.car.snapshot()
        if path == "/updates":
            return 200, {"pending": sim.chat.pending(), "polls": sim.chat.polls}
        if path == "/sent":
            return 200, sim.chat.sent_since(int(query.get("since", 0)))
        if path == "/uploads":
            return 200, sim.uploads.since(int(query.get("since", 0)))
        if path == "/upload":
            n = int(query["n"])
            entry = sim.uploads.since(n)[:1]
            if not entry or n < 0:
                return 404, {"error": "no upload %d" % n}
            return 200, dict(entry[0], b64=base64.b64encode(sim.uploads.data(n)).decode("ascii"))
        if path == "/attempts":
            return 200, sim.attempts_since(int(query.get("since", 0)))
        if path == "/history":
            return 200, sim.car.history_since(int(query.get("since", 0)))
        if path == "/faults":
            return 200, sim.faults.report(int(query.get("since", 0)))
        if path == "/life":
            return life_report(sim)
        if path == "/stream":
            return stream_get(sim, query)
        return super().get(path, query)

    @staticmethod
    def _account(sim, body):
        """POST /account {"another_car_first": true}: the account lists a second car first."""
        unknown = set(body) - {"another_car_first"}
        if unknown:
            raise ValueError("unknown account fields: " + ", ".join(sorted(unknown)))
        return sim.car.list_another_car_first(body.get("another_car_first", True))

    def post(self, path, body):
        sim = self.server.sim
        if not isinstance(body, dict):
            raise ValueError("the body must be a JSON object")
        if path == "/car":
            return 200, sim.car.update(body)
        if path == "/message":
            unknown = set(body) - {"text", "chat_id", "entities", "caption_entities", "sticker"}
            if unknown:
                raise ValueError("unknown message fields: " + ", ".join(sorted(unknown)))
            return 200, {"update_id": sim.chat.message(**body)}
        if path == "/faults":
            settings = sim.faults.configure(body)
            if body.get("expire_token"):
                sim.terminal.show("auth", "the access token has expired")
            return 200, settings
        if path == "/account":
            return 200, self._account(sim, body)
        if path == "/stream":
            return stream_post(sim, body)
        if path == "/life":
            life = getattr(sim, "life", None)
            if life is None:
                return life_report(sim)
            return 200, life.configure(body)
        if path == "/update":
            update = body["update"]
            if not isinstance(update, dict):
                raise ValueError("update must be an object")
            return 200, {"update_id": sim.chat.add_update(update)}
        return super().post(path, body)
