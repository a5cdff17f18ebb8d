#!/usr/bin/env python3
"""What carwatch costs on the wire over a typical owner's day, before and after TLS sessions were
resumed and answers compressed, on each road, in one run.

    python3 bench/wire_day.py --carwatch build-bench/carwatch [--time-scale 200] [--until HH:MM]
        [--roads owner,fleet] [--workdir DIR] [--json FILE]

For each road (the owner API, the Fleet API) two simulators and two carwatch processes play the
same typical day (tests/fakes/sim/typical_day.py) side by side, at the same moments: "before" is
the benchmarks' build with CARWATCH_BENCH_AS_BEFORE set (a full handshake on every connection,
plain answers), "after" the same binary as it ships. The simulators serve a certificate chain the
size of the real hosts' (tests/fakes/gen-chain.sh) and count, per request, whether its handshake
resumed a session and the bytes its connection carried on the wire below TLS (the TCP payload
both ways, from the kernel's counters at the server's socket).

A day's bytes: everything to the car's hosts and the token host as the day played, plus the Bot
API's. The Bot API's long poll holds for real seconds at any time scale, so its count in a
played day is far below a real day's: its bytes are the mean bytes of a played poll times the
2,880 polls of a real day (one per 30 s), plus the texts sent as played. CPU per request: the
carwatch process's user and system time over the day, divided by every request it made.

With --instructions it also counts, under callgrind, the instructions of one request after the
first to its host (carwatch_bench against bench_https_server --tickets serving the same chain:
the difference of a 25- and a 5-request run), before and after; the benchmarks' build must then
hold carwatch_bench and bench_https_server, and valgrind be installed.
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "tests", "fakes")
sys.path.insert(0, FAKES)
import processes  # noqa: E402 - found through the line above
from sim import typical_day  # noqa: E402
import run_bench  # noqa: E402 - beside this file

CLIENT_ID = "carwatch-wire-run"
REGISTERED = "텔레그램 등록 완료"
BOT_POLLS_A_DAY = 24 * 3600 // 30
VARIANTS = (("before", {"CARWATCH_BENCH_AS_BEFORE": "1"}), ("after", {}))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Run:
    """One road in one variant: its simulator, its carwatch, what the day cost."""

    def __init__(self, args, certs, road, variant, env):
        self.road, self.variant = road, variant
        self.name = "%s %s" % (road, variant)
        self.dir = os.path.join(args.workdir, road + "-" + variant)
        os.makedirs(self.dir, exist_ok=True)
        fleet = road == "fleet"
        self.sim = processes.Simulator(
            certs, args.time_scale, "7012345678:AA" + secrets.token_urlsafe(24),
            ("NA_" if fleet else "") + secrets.token_hex(24),
            os.path.join(self.dir, "simulator.err"),
            args=["--server-cert", "chain"] + (["--fleet", "--client-id", CLIENT_ID] if fleet
                                               else []))
        settings = (self.sim.fleet_settings(client_id=CLIENT_ID) if fleet
                    else self.sim.carwatch_settings())
        settings.update(env, SSL_CERT_FILE=os.path.join(certs, "chain-root.pem"))
        settings["12V_MODE"] = "false"
        self.carwatch = processes.Carwatch(args.carwatch, os.path.join(self.dir, "run"),
                                           os.path.join(self.dir, "carwatch.log"), settings)

    def alive(self):
        if not self.carwatch.alive():
            raise RuntimeError("%s: carwatch ended with status %s; its log: %s" % (
                self.name, self.carwatch.proc.returncode, self.carwatch.output_path))

    def register(self):
        processes.wait_for("%s: an access token" % self.name, lambda: any(
            line.startswith("New Access Token: ") for line in self.carwatch.lines()), 60,
            check=self.alive)
        self.sim.call("POST", "/message", {"text": "안녕"})
        processes.wait_for("%s: registration" % self.name, lambda: any(
            e["text"] == REGISTERED for e in self.sim.call("GET", "/sent")), 60, check=self.alive)

    def begin(self):
        pid = self.carwatch.pid
        self.start_wall = time.time()
        self.cpu = -cpu_seconds(pid)
        self.fds = [descriptors(pid)]

    def act(self, at, change, text, note):
        if change:
            self.sim.call("POST", "/car", change)
        if text:
            self.sim.call("POST", "/message", {"text": text})

    def end(self):
        pid = self.carwatch.pid
        self.cpu += cpu_seconds(pid)
        self.fds.append(descriptors(pid))
        self.peak_rss = status_kib(pid, "VmHWM")
        self.rss = status_kib(pid, "VmRSS")
        self.end_wall = time.time()
        self.requests = [r for r in self.sim.call("GET", "/requests")
                         if self.start_wall <= r["time"] <= self.end_wall]
        self.sent = self.sim.call("GET", "/sent")
        with open(os.path.join(self.dir, "requests.json"), "w") as f:
            json.dump(self.requests, f)

    def stop(self):
        status = self.carwatch.stop()
        self.sim.stop()
        return status

    def figures(self):
        """The day's figures, as report() prints them."""
        hosts = {}
        for r in self.requests:
            h = hosts.setdefault(r["listener"], {"requests": 0, "full": 0, "resumed": 0,
                                                 "received": 0, "sent": 0})
            h["requests"] += 1
            if r.get("resumed") is not None:
                h["resumed" if r["resumed"] else "full"] += 1
            received, sent = r.get("wire") or (0, 0)
            h["received"] += received
            h["sent"] += sent
        car = sum(h["received"] + h["sent"] for name, h in hosts.items() if name != "bot")
        polls = [sum(r["wire"]) for r in self.requests
                 if r.get("route") == "getUpdates" and r.get("wire")]
        others = sum(sum(r["wire"]) for r in self.requests
                     if r["listener"] == "bot" and r.get("route") != "getUpdates"
                     and r.get("wire"))
        poll_bytes = sum(polls) / len(polls) if polls else 0
        bot = poll_bytes * BOT_POLLS_A_DAY + others
        return {"hosts": hosts, "car_bytes": car, "bot_bytes": bot, "poll_bytes": poll_bytes,
                "day_bytes": car + bot, "requests": len(self.requests),
                "cpu_seconds": self.cpu,
                "cpu_ms_per_request": 1000 * self.cpu / max(1, len(self.requests)),
                "peak_rss_kib": self.peak_rss, "rss_kib": self.rss, "fds": self.fds,
                "texts": len(self.sent)}


def mib(n):
    return "%.2f MB" % (n / 1e6)


def report(pairs, args):
    out = {"time_scale": args.time_scale, "until": args.until, "roads": {}}
    rows = []
    for road, (before, after) in pairs.items():
        b, a = before.figures(), after.figures()
        out["roads"][road] = {"before": b, "after": a}
        print("\n== %s road (time scale %g%s) ==" % (
            road, args.time_scale, "" if args.until_seconds >= typical_day.DAY_SECONDS
            else "; played only until " + args.until + ": not a whole day"))
        for name, f in (("before", b), ("after", a)):
            print("%s: %d requests, %d texts sent; CPU %.3f s (%.3f ms a request); peak RSS "
                  "%d KiB; descriptors %s" % (name, f["requests"], f["texts"], f["cpu_seconds"],
                                             f["cpu_ms_per_request"], f["peak_rss_kib"],
                                             " -> ".join(map(str, f["fds"]))))
            for host, h in sorted(f["hosts"].items()):
                print("  %-6s %5d requests  %5d full, %5d resumed handshakes  %s received, "
                      "%s sent" % (host, h["requests"], h["full"], h["resumed"],
                                   mib(h["received"]), mib(h["sent"])))
            print("  a day: %s to the car's and token hosts, %s to the Bot API (%.0f bytes a "
                  "poll x %d polls, and the texts): %s" % (
                      mib(f["car_bytes"]), mib(f["bot_bytes"]), f["poll_bytes"],
                      BOT_POLLS_A_DAY, mib(f["day_bytes"])))
        ratio = a["day_bytes"] / b["day_bytes"] if b["day_bytes"] else float("nan")
        cpu = (a["cpu_ms_per_request"] / b["cpu_ms_per_request"]
               if b["cpu_ms_per_request"] else float("nan"))
        print("after / before: bytes a day %.3f, CPU per request %.3f" % (ratio, cpu))
        rows.append((road, b, a, ratio, cpu))
    print("\n| road | bytes a day, before | after | ratio | handshakes resumed, before | after "
          "(car host / Bot API / token host) | CPU a request, before | after | ratio | peak RSS "
          "before / after | descriptors before / after |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for road, b, a, ratio, cpu in rows:
        def resumed(f):
            parts = []
            for host in ("owner", "bot", "auth"):
                h = f["hosts"].get(host, {"full": 0, "resumed": 0})
                parts.append("%d/%d" % (h["resumed"], h["full"] + h["resumed"]))
            return " / ".join(parts)
        print("| %s | %s | %s | %.2f | %s | %s | %.3f ms | %.3f ms | %.2f | %d / %d KiB | %s / %s |"
              % (road, mib(b["day_bytes"]), mib(a["day_bytes"]), ratio, resumed(b), resumed(a),
                 b["cpu_ms_per_request"], a["cpu_ms_per_request"], cpu, b["peak_rss_kib"],
                 a["peak_rss_kib"], "->".join(map(str, b["fds"])),
                 "->".join(map(str, a["fds"]))))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=2)


def instructions(args, certs):
    """{kind: {variant: instructions a request}} for owner-api and long-poll."""
    bench = os.path.join(os.path.dirname(args.carwatch), "bench")
    served = os.path.join(args.workdir, "served")  # the server reads server.pem and server.key
    os.makedirs(served, exist_ok=True)
    shutil.copy(os.path.join(certs, "chain.pem"), os.path.join(served, "server.pem"))
    shutil.copy(os.path.join(certs, "chain.key"), os.path.join(served, "server.key"))
    server = run_bench.Server(os.path.join(bench, "bench_https_server"), served, 3600,
                              ["--tickets"])
    small, large = 5, 25
    found = {}
    try:
        for kind in ("owner-api", "long-poll"):
            for variant, env in VARIANTS:
                run_env = {k: v for k, v in os.environ.items()
                           if k != "CARWATCH_BENCH_AS_BEFORE"}
                run_env.update(env, SSL_CERT_FILE=os.path.join(certs, "chain-root.pem"))
                totals = [run_bench.callgrind_total(
                    [os.path.join(bench, "carwatch_bench"), kind, "--url", server.url,
                     "--requests", str(n), "--warmup", "3", "--samples", "0",
                     "--max-seconds", "500"], run_env, 600,
                    "callgrind %s %s %d" % (kind, variant, n), args.workdir)
                    for n in (small, large)]
                found.setdefault(kind, {})[variant] = (totals[1] - totals[0]) / (large - small)
    finally:
        server.stop()
    print("\n| instructions a request (callgrind) | before | after | ratio |\n|---|---|---|---|")
    for kind, v in found.items():
        print("| %s | %.2f M | %.2f M | %.2f |" % (kind, v["before"] / 1e6, v["after"] / 1e6,
                                                  v["after"] / v["before"]))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--carwatch", required=True, help="the benchmarks' build of carwatch")
    parser.add_argument("--time-scale", type=float, default=200.0)
    parser.add_argument("--until", default="24:00", help="play the day until this car time")
    parser.add_argument("--roads", default="owner,fleet")
    parser.add_argument("--workdir", help="keep the runs' logs here")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions a request under callgrind")
    parser.add_argument("--no-day", action="store_true", help="play no day (with --instructions)")
    args = parser.parse_args()
    hours, minutes = map(int, args.until.split(":"))
    until = args.until_seconds = hours * 3600 + minutes * 60
    keep = args.workdir is not None
    args.workdir = os.path.abspath(args.workdir or tempfile.mkdtemp(prefix="carwatch-wire-"))
    args.carwatch = os.path.abspath(args.carwatch)
    certs = os.path.join(args.workdir, "certs")
    processes.gen_certs(certs, quiet=True)
    subprocess.run(["sh", os.path.join(FAKES, "gen-chain.sh"), certs], check=True)

    runs = []
    try:
        if args.instructions:
            instructions(args, certs)
        if args.no_day:
            return
        pairs = {}
        for road in args.roads.split(","):
            pairs[road] = [Run(args, certs, road, v, env) for v, env in VARIANTS]
            runs += pairs[road]
        for run in runs:
            run.register()
        # Every run plays the same step at the same moment, so that before and after meet the
        # same load on the machine.
        day_start = time.monotonic()
        for run in runs:
            run.begin()

        def act(*step):
            for run in runs:
                run.act(*step)

        def check():
            for run in runs:
                run.alive()

        typical_day.play(day_start, args.time_scale, until, act, check)
        day_end = day_start + min(until, typical_day.DAY_SECONDS) / args.time_scale
        while time.monotonic() < day_end:
            check()
            time.sleep(0.2)
        for run in runs:
            run.end()
        report(pairs, args)
    finally:
        for run in runs:
            run.stop()
        if not keep:
            shutil.rmtree(args.workdir, ignore_errors=True)
        else:
            print("\nlogs in " + args.workdir)


if __name__ == "__main__":
    main()
