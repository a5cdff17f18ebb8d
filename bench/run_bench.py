#!/usr/bin/env python3
"""Runs carwatch's benchmarks against a local HTTPS server and prints a Markdown table.

Called by scripts/bench after it has built the programs; see that script for the options.
Everything talks to 127.0.0.1 only, every run has a bounded number of requests and a time
limit, and the server ends when this script does.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


class Server:
    """bench_https_server as a child; it exits when our end of its stdin closes."""

    def __init__(self, binary, certs, max_seconds, extra=()):
        self.proc = subprocess.Popen(
            [binary, "--certs", certs, "--max-seconds", str(max_seconds), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            fail("the HTTPS server did not start: " + self.proc.stderr.read())
        self.url = "https://127.0.0.1:" + line.strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.stderr.read().strip()


def run_json(cmd, env, timeout, label):
    try:
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{label}: no result within {timeout} s")
    lines = [l for l in done.stdout.splitlines() if l.startswith("{")]
    if not lines:
        fail(f"{label}: no result (exit {done.returncode}); stderr:\n{done.stderr}")
    result = json.loads(lines[-1])
    if done.returncode != 0:
        fail(f"{label}: exit {done.returncode}: {lines[-1]}\nstderr:\n{done.stderr[-2000:]}")
    return result


def callgrind_total(cmd, env, timeout, label, workdir):
    """Instructions executed by `cmd` under callgrind (all threads)."""
    out = os.path.join(workdir, "callgrind.out")
    full = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd
    run_json(full, env, timeout, label)
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                return int(m.group(1))
    fail(f"{label}: no totals in the callgrind output")


def fmt(value, unit, digits=2):
    if value is None:
        return "n/a"
    return f"{value:.{digits}f} {unit}".strip()


def ratio(a, b):
    return a / b if a is not None and b else None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--command", default="scripts/bench")
    p.add_argument("--cpu-requests", type=int, default=400)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--memory-requests", type=int, default=10_000)
    p.add_argument("--ticks", type=int, default=200_000)
    p.add_argument("--stream-records", type=int, default=20_000)
    p.add_argument("--callgrind", action=argparse.BooleanOptionalAction, default=True)
    p.add_argument("--json-out")
    a = p.parse_args()

    bench = os.path.join(a.build, "bench")
    carwatch = os.path.join(bench, "carwatch_bench")
    floor = os.path.join(bench, "bench_floor")
    server_bin = os.path.join(bench, "bench_https_server")
    stream_bin = os.path.join(bench, "bench_stream_memory")
    for b in (carwatch, floor, server_bin, stream_bin):
        if not os.access(b, os.X_OK):
            fail("missing " + b + " (build with -DCARWATCH_BENCH=ON)")
    use_callgrind = a.callgrind and shutil.which("valgrind") is not None

    work = tempfile.mkdtemp(prefix="carwatch-bench-")
    server = None
    try:
        certs = os.path.join(work, "certs")
        subprocess.run(["/bin/sh", os.path.join(a.repo, "tests/fakes/gen-certs.sh"), certs],
                       check=True)
        # A bundle of the size production loads (the system's CAs) plus the throwaway CA that
        # signed the local server's certificate: the cost of parsing it is what caching saves.
        bundle = os.path.join(work, "bundle.pem")
        with open(bundle, "w") as out:
            if os.path.exists(SYSTEM_BUNDLE):
                with open(SYSTEM_BUNDLE) as f:
                    out.write(f.read())
            with open(os.path.join(certs, "ca.pem")) as f:
                out.write(f.read())
        with open(bundle) as f:
            bundle_certs = f.read().count("BEGIN CERTIFICATE")

        # The whole run is bounded: the server stops by itself after this long.
        budget = 600 + a.rounds * 4 * a.cpu_requests * 0.1 + 2 * a.memory_requests * 0.1
        server = Server(server_bin, certs, int(budget))
        env = dict(os.environ, SSL_CERT_FILE=bundle)

        def req_cmd(client, kind, n, warmup=20, samples=20, extra=(), max_seconds=None):
            if client == "carwatch":
                cmd = [carwatch, kind]
            else:
                cmd = [floor, kind, "--ca", bundle]
            return cmd + ["--url", server.url, "--requests", str(n), "--warmup", str(warmup),
                          "--samples", str(samples),
                          "--max-seconds", str(max_seconds or int(60 + n * 0.1))] \
                + list(extra)

        results = {"cpu": {}, "instructions": {}, "ticks": {}, "memory": {}, "scale": {},
                   "stream": []}
        t0 = time.monotonic()

        # CPU per request: interleaved rounds, median of the rounds.
        for kind in ("owner-api", "long-poll"):
            for client in ("carwatch", "floor"):
                results["cpu"][(client, kind)] = []
        for r in range(a.rounds):
            for kind in ("owner-api", "long-poll"):
                for client in ("carwatch", "floor"):
                    res = run_json(req_cmd(client, kind, a.cpu_requests), env,
                                   120 + a.cpu_requests * 0.1, f"{client} {kind} round {r + 1}")
                    results["cpu"][(client, kind)].append(res)
            print(f"bench: CPU round {r + 1}/{a.rounds} done", file=sys.stderr)

        # Instructions per request: the difference of two runs that differ only in their
        # number of measured requests, so start-up, the warm-up and the CA load cancel out.
        if use_callgrind:
            small, large = 5, 25
            for kind in ("owner-api", "long-poll"):
                for client in ("carwatch", "floor"):
                    totals = [callgrind_total(req_cmd(client, kind, n, warmup=3, samples=0,
                                                      max_seconds=500), env,
                                              600, f"callgrind {client} {kind} {n}", work)
                              for n in (small, large)]
                    results["instructions"][(client, kind)] = (totals[1] - totals[0]) / (large - small)
            for kind in ("drive-tick", "sleep-tick"):
                totals = [callgrind_total([carwatch, kind, "--ticks", str(n), "--warmup", "100"],
                                          env, 600, f"callgrind {kind} {n}", work)
                          for n in (1000, 11000)]
                results["instructions"][("carwatch", kind)] = (totals[1] - totals[0]) / 10000
            print("bench: callgrind runs done", file=sys.stderr)

        for kind in ("drive-tick", "sleep-tick"):
            runs = [run_json([carwatch, kind, "--ticks", str(a.ticks)], env, 600, kind)
                    for _ in range(3)]
            results["ticks"][kind] = runs

        # For scale: the floor with the bundle parsed for every connection.
        results["scale"]["reload"] = run_json(
            req_cmd("floor", "owner-api", 20, warmup=2, extra=("--ca-mode", "reload")), env, 600,
            "floor owner-api, CA reloaded")

        # Memory: one long run each.
        for client in ("carwatch", "floor"):
            results["memory"][client] = run_json(
                req_cmd(client, "owner-api", a.memory_requests, samples=20), env,
                120 + a.memory_requests * 0.1, f"{client} memory run")
            print(f"bench: {client} memory run done", file=sys.stderr)
        # The same with the logbook on: every answer followed by a reading it keeps.
        results["memory"]["logbook"] = run_json(
            req_cmd("carwatch", "owner-api", a.memory_requests, samples=20,
                    extra=("--logbook", os.path.join(work, "carwatch.db"))), env,
            120 + a.memory_requests * 0.1, "carwatch memory run with the logbook")
        results["memory"]["logbook"]["db_bytes"] = sum(
            os.path.getsize(os.path.join(work, f)) for f in os.listdir(work)
            if f.startswith("carwatch.db"))
        print("bench: carwatch memory run with the logbook done", file=sys.stderr)

        # The stream receiver, with a car sending records over mutual TLS, and its floor: three
        # runs, for the CPU time's spread.
        results["stream"] = [run_json([stream_bin, str(a.stream_records)], env,
                                      120 + a.stream_records * 0.02,
                                      f"carwatch-stream run {r + 1}") for r in range(3)]
        print("bench: carwatch-stream runs done", file=sys.stderr)
        elapsed = time.monotonic() - t0
    finally:
        server_note = server.stop() if server else ""
        shutil.rmtree(work, ignore_errors=True)

    # ---- The table -----------------------------------------------------------------------
    rows = []

    def row(metric, cw, fl, rt, target, met):
        rows.append((metric, cw, fl, rt, target, met))

    def check(value, limit):
        if value is None:
            return "n/a"
        return "yes" if value <= limit else "**no**"

    def median_of(runs, key):
        return statistics.median(r[key] for r in runs)

    for kind, name, call in (("owner-api", "owner-API request", "TeslaApi::getVehicleData"),
                             ("long-poll", "long-poll round trip", "TelegramBot::getUpdates")):
        cw = median_of(results["cpu"][("carwatch", kind)], "cpu_ms_per_request")
        fl = median_of(results["cpu"][("floor", kind)], "cpu_ms_per_request")
        rt = ratio(cw, fl)

        def spread(client):
            v = [r["cpu_ms_per_request"] for r in results["cpu"][(client, kind)]]
            return f" ({min(v):.2f}–{max(v):.2f})" if len(v) > 1 else ""

        row(f"CPU per {name} ({call}, TLS handshake included): median (min–max)",
            fmt(cw, "ms", 3) + spread("carwatch"), fmt(fl, "ms", 3) + spread("floor"),
            fmt(rt, "", 2), "≤ 1.25×", check(rt, 1.25))
        if use_callgrind:
            cw_i = results["instructions"][("carwatch", kind)]
            fl_i = results["instructions"][("floor", kind)]
            rt = ratio(cw_i, fl_i)
            row(f"Instructions per {name} (callgrind)", fmt(cw_i / 1e6, "M", 3),
                fmt(fl_i / 1e6, "M", 3), fmt(rt, "", 3), "≤ 1.25×", check(rt, 1.25))

    n_mem = a.memory_requests
    mc, mf = results["memory"]["carwatch"], results["memory"]["floor"]
    for key, label in (("rss_kib_start", "VmRSS at start (before the first request)"),
                       ("rss_kib_after_warmup", "VmRSS after the 20-request warm-up"),
                       ("rss_kib_end", f"VmRSS after {n_mem:,} more requests"),
                       ("hwm_kib", f"VmHWM after {n_mem:,} more requests")):
        rt = ratio(mc[key], mf[key])
        row(label, fmt(mc[key] / 1024, "MiB", 2), fmt(mf[key] / 1024, "MiB", 2), fmt(rt, "", 2),
            "≤ 1.25×", check(rt, 1.25))

    ml = results["memory"]["logbook"]
    rt = ratio(ml["hwm_kib"], mf["hwm_kib"])
    row(f"VmHWM with the logbook on ({n_mem:,} readings kept)", fmt(ml["hwm_kib"] / 1024, "MiB", 2),
        fmt(mf["hwm_kib"] / 1024, "MiB", 2), fmt(rt, "", 2), "≤ 1.35×", check(rt, 1.35))

    # No growth: the second half of the run adds nothing lasting. A steady leak of even
    # 3 bytes a request over 50,000 requests would exceed the limit.
    def half_growth(res, key):
        s = res[key]
        return s[-1] - s[len(s) // 2 - 1]

    limit_kib = 128
    g_cw, g_fl = half_growth(mc, "rss_samples_kib"), half_growth(mf, "rss_samples_kib")
    row(f"VmRSS growth over the second half of the {n_mem:,} requests", f"{g_cw:+d} KiB",
        f"{g_fl:+d} KiB", "—", f"≤ {limit_kib} KiB", check(g_cw, limit_kib))
    h_cw, h_fl = half_growth(mc, "heap_samples_bytes"), half_growth(mf, "heap_samples_bytes")
    row("Heap in use growth over the second half (mallinfo2)", f"{h_cw:+,d} B", f"{h_fl:+,d} B",
        "—", f"≤ {limit_kib} KiB", check(h_cw, limit_kib * 1024))
    w_cw = mc["rss_kib_end"] - mc["rss_kib_after_warmup"]
    w_fl = mf["rss_kib_end"] - mf["rss_kib_after_warmup"]
    row(f"VmRSS growth from the warm-up to the end", f"{w_cw:+d} KiB", f"{w_fl:+d} KiB", "—",
        "(information)", "—")
    row(f"Requests that opened the CA bundle (of {n_mem:,} measured)",
        str(mc["ca_opening_requests"]), str(mf["ca_opening_requests"]), "—", "0",
        "yes" if mc["ca_opening_requests"] == 0 and mc["ca_watched"] else "**no**")

    for kind, name in (("drive-tick", "checkDriveState"), ("sleep-tick", "checkSleepState")):
        cw = median_of(results["ticks"][kind], "cpu_us_per_tick")
        row(f"CPU per watcher tick: {name} (fakes, no network)", fmt(cw, "µs", 2), "—", "—", "—",
            "—")
        if use_callgrind:
            row(f"Instructions per watcher tick: {name}",
                f"{results['instructions'][('carwatch', kind)]:,.0f}", "—", "—", "—", "—")

    rl = results["scale"]["reload"]
    fl_cpu = median_of(results["cpu"][("floor", "owner-api")], "cpu_ms_per_request")
    row(f"For scale: the floor with the CA bundle parsed per request "
        f"({rl['ca_opening_requests']} of {rl['requests']} opened it)", "—",
        fmt(rl["cpu_ms_per_request"], "ms", 1), fmt(ratio(rl["cpu_ms_per_request"], fl_cpu), "", 1),
        "—", "—")

    # The receiver beside the service: its resident memory against a program with its libraries
    # and its TLS context only, and its CPU time per signal received; medians of the runs.
    runs = results["stream"]
    st = {k: statistics.median(r[k] for r in runs) for k, v in runs[0].items()
          if isinstance(v, (int, float))}
    n_rec = runs[0]["records"]
    stream_limit_kib = 8 * 1024
    for key, label, floor_key in (
            ("vmrss_idle_kib", "idle (listening)", "floor_vmrss_kib"),
            ("vmrss_connected_kib", "with a car connected (mutual TLS, WebSocket)", None),
            ("after_vmrss_kib", f"after {n_rec:,} records from the car, each acked", None)):
        fl = st[floor_key] if floor_key else None
        row(f"carwatch-stream: VmRSS {label}", fmt(st[key] / 1024, "MiB", 2),
            fmt(fl / 1024, "MiB", 2) if fl else "—", fmt(ratio(st[key], fl), "", 2) if fl else "—",
            "≤ 8 MiB", check(st[key], stream_limit_kib))
    for key, label in (("pss_kib", "proportional share (Pss)"),
                       ("private_kib", "pages no other process maps")):
        row(f"carwatch-stream: {label} after {n_rec:,} records", fmt(st["after_" + key] / 1024, "MiB", 2),
            fmt(st["floor_" + key] / 1024, "MiB", 2),
            fmt(ratio(st["after_" + key], st["floor_" + key]), "", 2), "(information)", "—")
    cpu = [r["cpu_ms_per_1000_signals"] for r in runs]
    row(f"carwatch-stream: CPU (user+sys) per 1,000 signals ({n_rec:,} records of "
        f"{runs[0]['signals_per_record']}, each acked): median (min–max)",
        fmt(st["cpu_ms_per_1000_signals"], "ms", 1) + f" ({min(cpu):.1f}–{max(cpu):.1f})", "—",
        "—", "—", "—")

    print()
    print("| metric | carwatch | floor | ratio | target | met? |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    curl_v = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout
    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu_model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")),
                             "")
    except OSError:
        pass
    print(f"Command: `{a.command}`  ")
    print(f"CPU per request: median of {a.rounds} interleaved runs of {a.cpu_requests:,} requests "
          f"after a 20-request warm-up, getrusage(RUSAGE_SELF) user+sys.  ")
    if use_callgrind:
        print("Instructions: callgrind, (run of 25 requests − run of 5) / 20; ticks: "
              "(11,000 − 1,000) / 10,000.  ")
    else:
        print("Instructions: not measured (valgrind not installed or --no-callgrind).  ")
    print(f"Memory: one run of {n_mem:,} requests after the warm-up, per client.  ")
    print(f"CA bundle: {bundle_certs} certificates (the system bundle plus the throwaway test CA), "
          "given to carwatch as SSL_CERT_FILE and to the floor as CURLOPT_CAINFO.  ")
    print(f"Machine: {os.cpu_count()} cores, {cpu_model}; load average at the end "
          f"{os.getloadavg()[0]:.1f}; {curl_v.splitlines()[0] if curl_v else ''}.  ")
    print(f"carwatch-stream: bench_stream_memory, median of {len(runs)} runs of {n_rec:,} records "
          "(Release); its floor is a program with the same libraries (libssl, libcrypto, "
          "protobuf's lite runtime, libstdc++) and the same TLS server context, idle. VmRSS per "
          "mapping after the records (last run): "
          + ", ".join(f"{k} {v:,}" for k, v in runs[-1]["after_rss_by_mapping_kib"].items())
          + " KiB; the floor's: "
          + ", ".join(f"{k} {v:,}" for k, v in runs[-1]["floor_rss_by_mapping_kib"].items())
          + " KiB.  ")
    print(f"Server: {server_note}; the whole run took {elapsed:.0f} s.")

    if a.json_out:
        flat = {k: {" ".join(kk) if isinstance(kk, tuple) else kk: vv for kk, vv in v.items()}
                if isinstance(v, dict) else v for k, v in results.items()}
        with open(a.json_out, "w") as f:
            json.dump(flat, f, indent=1)
        print(f"Raw results: {a.json_out}")


if __name__ == "__main__":
    main()
