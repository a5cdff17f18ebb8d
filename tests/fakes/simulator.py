#!/usr/bin/env python3
"""The owner API, the authentication service and the Telegram Bot API on 127.0.0.1, with a car
and a chat behind them, so carwatch runs without a car or a bot.

    python3 simulator.py --certs DIR [--time-scale N]              # for tests: JSON ports line
    python3 simulator.py --certs DIR --interactive --day \\
        --carwatch build/carwatch --workdir DIR --log FILE          # a scripted day to watch

Certificates come from gen-certs.sh (server.pem, signed by ca.pem). Listeners, ephemeral ports:
  owner    HTTPS: GET /api/1/products?orders=true, GET /api/1/vehicles/<id>/vehicle_data,
           POST /api/1/vehicles/<id>/wake_up, with "Authorization: Bearer <the access token last
           issued>"
  auth     HTTPS: POST /oauth2/v3/token, the refresh-token grant as compact JSON
  bot      HTTPS: /bot<TOKEN>/getMe, getUpdates (long poll), sendMessage (form body),
           sendPhoto and sendDocument (multipart/form-data uploads: a PNG picture, CSV files)
  control  plain HTTP, JSON, for a test
Without --interactive it prints one JSON line {"owner": P, "auth": P, "bot": P, "control": P}
and nothing more, and exits when its stdin closes or on SIGTERM.

Fleet mode (--fleet; sim/fleet.py) plays the Fleet API instead of the owner API: "owner" is then
the North America regional host and "eu" the Europe one (the account is in --region's; a car
request at the other answers 412): GET /api/1/users/region, GET /api/1/vehicles,
GET /api/1/vehicles/<id>/vehicle_data?endpoints=..., POST /api/1/vehicles/<id>/wake_up. "auth"
takes the form grants (refresh_token, single-use; authorization_code with PKCE) for --client-id,
and "authorize" is the sign-in page, GET /oauth2/v3/authorize, which sends the owner straight back
to --redirect-uri with a code. The JSON line names those two listeners too, and "domain", the
application's domain (--app-domain) with its public key (sim/partner.py: the partner token and
partner accounts per region, which "auth", "owner" and "eu" answer as well).

Anything that departs from the requests carwatch is meant to make is answered as the real
service would (404, 401, 400, or served as usual when the real one would not mind) and recorded
with a "problem" that says what was wrong: GET /problems lists them.

Faults: --faults RATE (or POST /faults) makes that share of the requests meet a fault, as
networks and busy services do now and then: connections dropped without an answer, answers held
past carwatch's time limits (10 s for a TLS handshake, 30 s for an answer, 33 s for the long
poll: real seconds at any time scale), 5xx and 429 answers, cut bodies, garbage bodies, bytes
invalid in the UTF-8 that the answer claims, transient 401s on the owner API, and error answers
to sendMessage. Never on getMe, never a 4xx other than 429 on the Bot API (carwatch ends itself
on those), and never on the token endpoint before it has issued its first token (carwatch would
be without one for 7 hours). Every fault is recorded: GET /faults.

Time: --time-scale N runs the car's clock N times faster, as CARWATCH_TIME_SCALE does
carwatch's; the car's wake-up delay and the scripted day are in car time. The Bot API's long
poll holds for real seconds, as carwatch's own limit for it is in real seconds.

Uploads: each file the bot sends with sendPhoto or sendDocument is checked (a photo must be a
PNG Telegram could show, a .csv must parse with a header row) and saved in --uploads (default:
the working directory) as NNN-<its name>; GET /uploads lists them.

Control API: sim/control.py. The parts: sim/car.py (the car and its clock), sim/chat.py (the
Telegram side), sim/faults.py, sim/services.py (the three services' routes), sim/day.py (the
scripted day), sim/life.py (--living-car: a car that sleeps when left alone, moves its odometer
and shows its charge's progress), sim/week.py (the awake benchmark's week), sim/terminal.py
(interactive mode), sim/uploads.py (the files the bot sends), sim/stream.py and sim/wire.py
(--stream: the car streams its signals to carwatch's receiver over mutual TLS while awake).

Interactive mode: a plain line is a message from the owner's chat; "/start" and other lines
beginning with "/" come as bot commands (Telegram marks them with a bot_command entity);
"@<chat id> text" comes from another chat; "!help" lists the rest. Every text the bot sends is
shown with the car clock's time.
"""

import argparse
import json
import os
import secrets
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_server  # noqa: E402 - found through the line above
import processes  # noqa: E402
from sim.chat import BOT_ID, OWNER_CHAT  # noqa: E402
from sim.control import Control  # noqa: E402
from sim.day import Day  # noqa: E402
from sim.faults import FAULT_KINDS  # noqa: E402
from sim.fleet import FleetControl, FleetSimulator  # noqa: E402
from sim.life import CarLife  # noqa: E402
from sim.services import Simulator  # noqa: E402
from sim import stream  # noqa: E402
from sim.terminal import read_terminal, say  # noqa: E402


def start_life(sim, args, stop):
    """--living-car: the car moves along on its own clock (sim/life.py)."""
    sim.life = None
    if args.living_car:
        sim.life = CarLife(sim.car, sim.clock, stop, sleep_as=args.sleep_as)
        threading.Thread(target=sim.life.run, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certs", required=True, help="directory made by gen-certs.sh")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="run the car's clock this many times faster")
    parser.add_argument("--bot-token", default="%d:AA%s" % (BOT_ID, secrets.token_urlsafe(24)))
    parser.add_argument("--refresh-token", default="NA_" + secrets.token_hex(32))
    parser.add_argument("--chat-id", type=int, default=OWNER_CHAT, help="the owner's chat")
    parser.add_argument("--interactive", action="store_true",
                        help="show the chat and read texts from the terminal")
    parser.add_argument("--day", action="store_true", help="follow the scripted day")
    parser.add_argument("--greet", help="the owner's first text, sent at start")
    parser.add_argument("--carwatch", help="start this carwatch binary against the simulator")
    parser.add_argument("--workdir", help="carwatch's working directory (with --carwatch)")
    parser.add_argument("--log", help="carwatch's output goes here (with --carwatch)")
    parser.add_argument("--notices", help="carwatch's NOTICES (with --carwatch), e.g. all")
    parser.add_argument("--faults", type=float, default=0.0, metavar="RATE",
                        help="the share of requests that meet a fault (0 to 1; default 0)")
    parser.add_argument("--fault-seed", type=int, help="seed for choosing the faults")
    parser.add_argument("--fault-kinds", type=lambda v: [k for k in v.split(",") if k],
                        help="only these kinds, comma-separated: " + ", ".join(FAULT_KINDS))
    parser.add_argument("--stall-seconds", type=float, default=40.0,
                        help="how long a stalled request or handshake is held, real seconds "
                             "(default 40: past carwatch's 33-second limit)")
    parser.add_argument("--uploads", default=".", metavar="DIR",
                        help="where the files the bot uploads are saved (default: here)")
    parser.add_argument("--server-cert", default="server", metavar="STEM",
                        help="the listeners' certificate chain and key: STEM.pem and STEM.key "
                             "in --certs (default server; gen-chain.sh makes chain, the size "
                             "of the real hosts')")
    parser.add_argument("--living-car", action="store_true",
                        help="the car lives on its own: odometer, charge power and time to full, "
                             "and a parked car asleep after 15 minutes without a reading "
                             "(sim/life.py)")
    parser.add_argument("--sleep-as", choices=("offline", "asleep"), default="offline",
                        help="with --living-car, the state the car falls asleep into (the car "
                             "list's \"offline\" or \"asleep\"; default offline; POST /life "
                             "changes it)")
    parser.add_argument("--awake-read-minutes", type=int,
                        help="carwatch's AWAKE_READ_MINUTES (with --carwatch)")
    parser.add_argument("--mqtt", metavar="DIR",
                        help="start an MQTT broker (mosquitto) with its files in DIR, point "
                             "carwatch at it and show what it publishes (with --carwatch)")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    streaming = parser.add_argument_group("the car's stream (sim/stream.py)")
    streaming.add_argument("--stream", nargs="?", const="", metavar="HOST:PORT",
                           help="the car streams its signals while awake, to this receiver "
                                "(or where POST /stream points it); with --carwatch, to "
                                "carwatch's own, on a free port (needs --fleet)")
    streaming.add_argument("--stream-certs", metavar="DIR",
                           help="the car's certificates, made by gen-car-certs.sh (default: "
                                "made in the car/ folder of --certs)")
    streaming.add_argument("--stream-fields", metavar="NAME=SECONDS,...",
                           help="the fields the car streams and the car seconds between two "
                                "sends of each (default: the set carwatch configures)")
    fleet = parser.add_argument_group("Fleet API")
    fleet.add_argument("--fleet", action="store_true", help="play the Fleet API, not the owner API")
    fleet.add_argument("--client-id", default="carwatch-" + secrets.token_hex(8),
                       help="the application's client ID")
    fleet.add_argument("--client-secret", default="",
                       help="the application's client secret; the code exchange needs it when set")
    fleet.add_argument("--redirect-uri", default="https://carwatch.example/callback",
                       help="the application's registered redirect URI")
    fleet.add_argument("--region", choices=("na", "eu"), default="na",
                       help="the account's region (default na: the \"owner\" listener)")
    fleet.add_argument("--app-domain", default="carwatch.example",
                       help="the application's domain, whose key the \"domain\" listener serves")
    args = parser.parse_args()
    if args.time_scale <= 0:
        parser.error("--time-scale must be positive")
    if not 0 <= args.faults <= 1:
        parser.error("--faults must lie between 0 and 1")
    if args.fault_kinds is not None and set(args.fault_kinds) - set(FAULT_KINDS):
        parser.error("--fault-kinds: known kinds are " + ", ".join(FAULT_KINDS))
    if args.carwatch and not (args.workdir and args.log):
        parser.error("--carwatch needs --workdir and --log")
    if args.stream is not None:
        try:
            stream.parse_fields(args.stream_fields)
        except ValueError as e:
            parser.error("--stream-fields: %s" % e)
        if args.carwatch and not args.fleet:
            parser.error("--stream with --carwatch needs --fleet: carwatch streams on the Fleet "
                         "API road only")
        if args.stream and args.carwatch:
            parser.error("--stream with --carwatch takes no HOST:PORT: carwatch's is used")
        args.stream_certs = stream.car_certs(args.certs, args.stream_certs)

    script = fake_server.Script()
    sim = (FleetSimulator if args.fleet else Simulator)(args, script)
    tls = fake_server.tls_context(args.certs, args.server_cert)
    listeners = ("owner", "auth", "bot") + (("eu", "authorize", "domain") if args.fleet else ())
    servers = {name: fake_server.Server(name, fake_server.FakeHandler, script, args.verbose, tls)
               for name in listeners}
    for name in listeners:
        servers[name].compress = True
    servers["control"] = fake_server.Server("control", FleetControl if args.fleet else Control,
                                            script, args.verbose)
    servers["control"].sim = sim
    for name in ("owner", "auth") + (("eu",) if args.fleet else ()):
        servers[name].handshake_stall = lambda name=name: sim.handshake_stall(name)
        servers[name].handshake_stalled = \
            lambda start, end, name=name: sim.handshake_stalled(name, start, end)
    stop = fake_server.serve(servers, watch_stdin=not args.interactive)
    ports = fake_server.ports(servers)
    urls = {name: "https://127.0.0.1:%d" % port for name, port in ports.items()}
    if args.fleet:
        sim.set_hosts(urls)

    # A hangup ends the run as the end of the input does, and so does Ctrl-C at the terminal: the
    # carwatch started here has a session of its own and hears neither, so it is stopped below.
    signal.signal(signal.SIGHUP, stop.on_signal)
    if not args.interactive:
        print(json.dumps(ports), flush=True)
    else:
        signal.signal(signal.SIGINT, stop.on_signal)
        print("Simulated services on 127.0.0.1: owner API :%d, authentication :%d, Bot API :%d, "
              "control :%d." % (ports["owner"], ports["auth"], ports["bot"], ports["control"]))
        print("The car's clock runs %gx. Every text the bot sends appears below; type a line to "
              "write to it as the owner, !help for more." % args.time_scale, flush=True)
        threading.Thread(target=read_terminal, args=(sim, stop), daemon=True).start()

    child = None
    broker = reader = None
    mqtt_settings = {}
    if args.mqtt and args.carwatch:
        broker, reader = start_broker(sim, args)
        mqtt_settings = broker.settings()
    telemetry = {}
    if args.stream is not None and args.carwatch:
        args.stream = "127.0.0.1:%d" % stream.free_port()
        telemetry = stream.carwatch_settings(args.certs, args.stream_certs, args.stream)
    if args.carwatch:
        # carwatch runs elsewhere: every path it is given must hold from there. It has a session
        # of its own: Ctrl-C at the terminal is the simulator's to handle, which then stops it.
        child = processes.Carwatch(
            os.path.abspath(args.carwatch), os.path.abspath(args.workdir),
            os.path.abspath(args.log),
            dict((processes.fleet_settings if args.fleet else processes.carwatch_settings)(
                urls, os.path.abspath(os.path.join(args.certs, "ca.pem")), sim.bot_token,
                sim.refresh_token, sim.clock.scale if sim.clock.scale != 1 else None,
                **({"client_id": args.client_id, "client_secret": args.client_secret,
                    "redirect_uri": args.redirect_uri} if args.fleet else {})),
                **({"NOTICES": args.notices} if args.notices is not None else {}),
                **({"AWAKE_READ_MINUTES": str(args.awake_read_minutes)}
                   if args.awake_read_minutes is not None else {}), **mqtt_settings,
                **telemetry),
            clean_env=False, append=True, new_session=True)
        print("carwatch runs in %s; its log: %s" % (args.workdir, args.log), flush=True)
    if args.greet:
        sim.terminal.show("you", args.greet)
        sim.chat.message(args.greet)
    start_life(sim, args, stop)
    stream.start(sim, args, stop, os.path.join(args.certs, "ca.pem"))
    if args.day:
        threading.Thread(target=Day(sim, stop).run, daemon=True).start()

    status = 0
    try:
        while not stop.wait(0.2):
            if child is not None and not child.alive():
                say("carwatch ended with status %d; its log: %s" % (child.proc.returncode,
                                                                    child.output_path))
                status = 1
                break
    finally:
        if child is not None:
            child.stop(timeout=5)
        if broker is not None:
            reader.stop()
            broker.stop()
    fake_server.close(servers)
    os._exit(status)


def start_broker(sim, args):
    """mosquitto on a free port, and a reader that shows each value and event carwatch
    publishes; the discovery configurations as one line each."""
    import broker as mqtt
    broker = mqtt.Broker(os.path.abspath(args.mqtt), os.path.abspath(args.certs),
                         secrets.token_urlsafe(12))

    def show(message):
        topic, payload = message["topic"], message["payload"]
        if topic.endswith("/config"):
            topic = "discovery " + topic.rsplit("/", 2)[1]
            payload = ""
        sim.terminal.show("mqtt", "%s %s" % (topic, payload) if payload else topic)
    print("An MQTT broker listens on 127.0.0.1:%d (user %s, password %s); what carwatch "
          "publishes appears below as [mqtt] lines." % (broker.port, mqtt.USER, broker.password),
          flush=True)
    return broker, mqtt.Reader(broker, on_message=show)


if __name__ == "__main__":
    main()
