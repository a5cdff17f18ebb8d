#!/usr/bin/env python3
"""What publishing to MQTT costs in memory: the carwatch binary against the simulator twice, the
same short day each time (a wake, a drive, a charge, with every alert on), once without MQTT and
once publishing to Debian's mosquitto with Home Assistant's discovery; prints each run's
resident memory (VmRSS, the median of the samples after the day's first reading) and the rise.

    python3 bench/mqtt_memory.py --carwatch build/carwatch [--rounds 3]

A benchmark, not a test: the figure goes to docs/MEASURED.md. Exit status 0 when the rise is
under 1 MiB.
"""

import argparse
import os
import secrets
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))
import broker as mqtt  # noqa: E402 - found through the line above
import processes  # noqa: E402

SCALE = 30
REGISTERED = "텔레그램 등록 완료"
LIMIT_KIB = 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_run(binary, certs, work, with_mqtt):
    sim = processes.Simulator(certs, SCALE, "7012345678:AA" + secrets.token_urlsafe(24),
                              "NA_" + secrets.token_hex(24), os.path.join(work, "sim.err"),
                              ready_timeout=60, call_timeout=60)
    broker = None
    try:
        settings = dict(sim.carwatch_settings(), NOTICES="all")
        if with_mqtt:
            broker = mqtt.Broker(work, certs, secrets.token_urlsafe(12))
            settings.update(broker.settings())
        run = processes.Carwatch(binary, os.path.join(work, "run"),
                                 os.path.join(work, "carwatch.out"), settings)
        sent = lambda: [e["text"] for e in sim.call("GET", "/sent")]  # noqa: E731
        processes.wait_for("a token", lambda: any(l.startswith("New Access Token: ")
                                                    for l in run.lines()), 60)
        sim.call("POST", "/message", {"text": "안녕"})
        processes.wait_for("registration", lambda: REGISTERED in sent(), 60)
        sim.call("POST", "/car", {"phase": "driving", "state": "online", "battery_level": 80})
        processes.wait_for("the drive", lambda: any(t.startswith("운행이 시작") for t in sent()), 60)
        samples = []
        # Through the drive, a parking with the charger in and the charge: samples every
        # tenth of a second for 20 real seconds (10 car minutes).
        sim.call("POST", "/car", {"phase": "parked", "battery_level": 74,
                                  "next": {"phase": "charging"}})
        end = time.time() + 20
        while time.time() < end:
            samples.append(rss_kib(run.pid))
            time.sleep(0.1)
        status = run.stop(30)
        if status != 0:
            raise SystemExit("carwatch ended with status %d:\n%s" % (status, run.output()[-2000:]))
        if with_mqtt and "MQTT: connected to the broker" not in run.output():
            raise SystemExit("carwatch never connected to the broker:\n" + run.output()[-2000:])
        return statistics.median(samples)
    finally:
        sim.stop()
        if broker:
            broker.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--carwatch", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.abspath(args.carwatch)
    top = tempfile.mkdtemp(prefix="carwatch-bench-mqtt-")
    try:
        certs = os.path.join(top, "certs")
        processes.gen_certs(certs, quiet=True)
        without, with_ = [], []
        for r in range(args.rounds):
            for flag, into in ((False, without), (True, with_)):
                work = os.path.join(top, "%d-%s" % (r, "mqtt" if flag else "plain"))
                os.makedirs(work)
                into.append(one_run(binary, certs, work, flag))
        plain, published = statistics.median(without), statistics.median(with_)
        rise = published - plain
        print("| run | VmRSS (median of %d rounds) |" % args.rounds)
        print("|---|---|")
        print("| without MQTT | %d KiB |" % plain)
        print("| publishing to MQTT, with discovery | %d KiB |" % published)
        print("| rise | %+d KiB (target: under %d KiB) |" % (rise, LIMIT_KIB))
        return 0 if rise < LIMIT_KIB else 1
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
