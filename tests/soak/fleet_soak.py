"""Fleet mode of the fault soak (soak.py --fleet): the refresh-token chain through stops, kills
and the token service's troubles.

The simulator's token service rotates: every refresh token works once. carwatch runs in Fleet
mode against it, and at random moments the soak does one of:
  - SIGTERM, then a restart (carwatch must first finish and keep a refresh in flight);
  - SIGKILL, then a restart;
  - a lost token answer: the next rotation happens at the server and its answer is dropped;
  - a 503 spell on the token host, a few seconds long;
  - a full disk for a while: the working directory is a small tmpfs (mounted in a user and
    mount namespace of the soak's own, where the sandbox allows one), filled up and freed again;
  - a new delay of the token answer (0 to 2 real seconds), so that stops land in a refresh.
A restart comes at once; so the token is refreshed at every start, besides every 7 car-hours.
Half the starts are judged at once; for the other half the next action comes within 0.8 s of
the start's token request, so that stops land in a refresh on its way.

The verdict, after every restart: carwatch gets a token that works (its refresh is answered 200),
unless the token it holds was spent by a rotation whose new token it could never have kept:
  - "lost": the server rotated and the answer was dropped (no client can recover it);
  - "killed": the run that sent it was SIGKILLed after the rotation, before the new token was
    in the file (no save can be one step with the answer's arrival);
  - "unsaveable": the new token could not be written (the disk was full) and that run ended.
Each of those is counted, and the owner must have been told (the refusal notice, at the start
that found the token spent). Any other refused token is a stranding, and fails the run.
After a refused start the soak signs in again (puts a live token in the token file) and goes on.
Also: every SIGTERM ends carwatch with status 0 within the stop's limit, no token is in any of
carwatch's output, and the simulator found no request wrong.
"""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above

CLIENT_ID = "carwatch-soak-client"
TOKEN_FILE = "fleetToken.json"
REGISTERED = "텔레그램 등록 완료"
REFUSED_START = "토큰 갱신이 거부되었습니다."
NOT_SAVED_START = "새 리프레시 토큰을 파일에 저장하지 못했습니다."
NOT_SAVED_LINE = "Error: the new refresh token could not be saved"
DEADLINE = 60.0           # real seconds for any one wait
TMPFS_KIB = 256
ACTIONS = {"sigterm": 4, "sigkill": 3, "lose": 1, "unavailable": 1, "full_disk": 1, "delay": 2}
NAMESPACE_FLAG = "CARWATCH_SOAK_IN_NAMESPACE"


def in_own_namespace(argv):
    """Re-runs the soak in a user and mount namespace of its own, where a tmpfs can be mounted
    unprivileged; None when that is impossible here (the full disk is then left out)."""
    if os.environ.get(NAMESPACE_FLAG) or not shutil.which("unshare"):
        return None
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    env = dict(os.environ, **{NAMESPACE_FLAG: "1"})
    return subprocess.run(["unshare", "-rm", sys.executable] + argv, env=env).returncode


def mount_tmpfs(path):
    if not os.environ.get(NAMESPACE_FLAG):
        return False
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % TMPFS_KIB,
                           "carwatch-soak", path], capture_output=True).returncode == 0


class FleetSoak:
    def __init__(self, args, base):
        self.args = args
        self.rng = random.Random(args.seed)
        self.base = base
        self.workdir = os.path.join(base, "run")
        os.makedirs(self.workdir, exist_ok=True)
        self.tmpfs = mount_tmpfs(self.workdir)
        self.certs = os.path.join(base, "certs")
        os.makedirs(self.certs, exist_ok=True)
        processes.gen_certs(self.certs, quiet=True)
        self.bot_token = "7012345678:AA" + os.urandom(18).hex()
        self.configured = "NA_" + os.urandom(24).hex()
        self.sim = processes.Simulator(
            self.certs, args.time_scale, self.bot_token, self.configured,
            os.path.join(base, "simulator.err"),
            args=["--fleet", "--client-id", CLIENT_ID, "--redirect-uri",
                  "https://carwatch.example/callback"],
            ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.settings = self.sim.fleet_settings(client_id=CLIENT_ID)
        self.runs = []           # [{"proc", "end": how it ended, "told": [...], ...}]
        self.counts = {k: 0 for k in ACTIONS}
        self.counts.update(restarts=0, lost=0, killed=0, unsaveable=0, strandings=0,
                           resigned=0)
        self.failures = []
        self.disk_full = False

    # carwatch's runs.

    def start(self):
        n = len(self.runs)
        # Counted before the process starts: on a busy machine its first token request can come
        # before a count taken after it, and the run would then wait for one more.
        sent_from = len(self.sim.call("GET", "/sent"))
        token_requests = len(self.token_requests())
        started_at = time.time()
        proc = processes.Carwatch(self.args.carwatch, self.workdir,
                                  os.path.join(self.base, "carwatch-%d.out" % n), self.settings)
        run = {"proc": proc, "n": n, "end": None, "judged": False, "started_at": started_at,
               "sent_from": sent_from, "token_requests": token_requests}
        self.runs.append(run)
        return run

    def token_requests(self):
        return [dict(r, form=dict(p.split("=", 1) for p in r["body"].split("&") if "=" in p))
                for r in self.sim.call("GET", "/requests") if r["listener"] == "auth"]

    def texts(self, since=0):
        return [e["text"] for e in self.sim.call("GET", "/sent?since=%d" % since)]

    @staticmethod
    def outcome(run):
        """The run's first token answer other than a 503 ("ok" or "refused"), "dead" when it
        ended by itself before one, or None."""
        lines = run["proc"].lines()
        for line in lines:
            if line.startswith("New Access Token: "):
                return "ok"
            if re.match(r"Failed to refresh access token\. Status code: 40[01]", line):
                return "refused"
        if run["end"] is None and not run["proc"].alive():
            return "dead"
        return None

    def first_refresh(self, run):
        return processes.wait_for("run %d's first token answer" % run["n"],
                                  lambda: self.outcome(run), DEADLINE,
                                  lambda: "; its output ends:\n" + run["proc"].output()[-1500:])

    def run_at(self, moment):
        return next((r for r in self.runs if r["started_at"] <= moment <= r.get("ended_at",
                                                                                 float("inf"))),
                    None)

    def stop(self, run, sig):
        run["end"] = sig
        run["ended_at"] = time.time()
        if sig == "sigterm":
            run["proc"].proc.send_signal(processes.signal.SIGTERM)
            # The stop's limit is 30 car seconds, then the loop ends.
            try:
                status = run["proc"].proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.failures.append("run %d did not end within %g s of SIGTERM" %
                                     (run["n"], DEADLINE))
                run["proc"].proc.kill()
                status = run["proc"].proc.wait()
            if status != 0:
                self.failures.append("run %d ended with status %s on SIGTERM" % (run["n"], status))
        else:
            run["proc"].proc.kill()
            run["proc"].proc.wait()
        run["proc"].stop()

    # The faults.

    def fill_disk(self, full):
        filler = os.path.join(self.workdir, "filler")
        if full:
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                for size in (65536, 4096, 512, 1):
                    try:
                        while True:
                            os.write(fd, b"\0" * size)
                    except OSError:
                        pass
            finally:
                os.close(fd)
        elif os.path.exists(filler):
            os.unlink(filler)
        self.disk_full = full

    def restart(self, sig):
        run = self.runs[-1]
        if not run["judged"] and self.outcome(run) is not None:
            self.judge_start(run)
            if run["end"] is not None:
                return      # stopped and started again by the sign-in
        self.stop(run, sig)
        self.counts["restarts"] += 1
        run = self.start()
        # Half the starts are judged at once; the rest may be stopped in their first refresh,
        # and are judged when it has answered (a start stopped before that leaves the token
        # chain to the next start's judgement).
        if self.rng.random() < 0.5:
            self.judge_start(run)
        else:
            # The next action comes soon after its token request has gone out.
            processes.wait_for("run %d's token request" % run["n"], lambda: len(
                self.token_requests()) > run["token_requests"] or not run["proc"].alive(),
                DEADLINE)

    def judge_start(self, run):
        run["judged"] = True
        outcome = self.first_refresh(run)
        if outcome == "ok":
            return
        if outcome == "dead":
            self.failures.append("run %d ended by itself:\n%s" % (run["n"],
                                                                  run["proc"].output()[-1500:]))
            return
        requests = self.token_requests()[run["token_requests"]:]
        sent = next((r["form"].get("refresh_token") for r in requests
                     if r.get("status") in (400, 401)), None)
        tokens = self.sim.call("GET", "/fleet/tokens")
        successor = tokens["successors"].get(sent)
        # The run in which the rotation that spent it came.
        spending = next((r for r in self.token_requests()
                         if r["form"].get("refresh_token") == sent and r.get("status") == 200),
                        None)
        spender = spending and self.run_at(spending.get("time", 0))
        told = self.texts(spender["sent_from"]) if spender else []
        cause = None
        if successor in tokens["lost_rotations"]:
            cause = "lost"
        elif spender and spender["end"] == "sigkill":
            cause = "killed"
        elif spender and (any(t.startswith(NOT_SAVED_START) for t in told) or any(
                line.startswith(NOT_SAVED_LINE) for line in spender["proc"].lines())):
            # A stop right after the failed save may come before the notice is sent; the
            # refusal at the next start is told all the same.
            cause = "unsaveable"
        if cause is None:
            self.counts["strandings"] += 1
            self.failures.append("run %d stranded: its token was refused, and no lost answer, "
                                 "kill or failed save explains it (the rotation that spent it "
                                 "came in run %s, which ended by %s)" %
                                 (run["n"], spender and spender["n"], spender and spender["end"]))
        else:
            self.counts[cause] += 1
        # The owner must hear of it.
        try:
            processes.wait_for("the refusal notice", lambda: any(
                t.startswith(REFUSED_START) for t in self.texts(run["sent_from"])), DEADLINE)
        except processes.Timeout as e:
            self.failures.append("run %d: %s" % (run["n"], e))
        self.sign_in_again(run, tokens)

    def sign_in_again(self, run, tokens):
        """What the owner does when told: a new sign-in, here a live token put in the file."""
        live = tokens["live_refresh"]
        if not live:
            self.failures.append("no live refresh token left to sign in with")
            return
        self.fill_disk(False)
        with open(os.path.join(self.workdir, TOKEN_FILE), "w") as f:
            json.dump({"refresh_token": live[-1], "configured_sha256": hashlib.sha256(
                self.configured.encode()).hexdigest(), "saved": ""}, f)
        self.counts["resigned"] += 1
        self.stop(run, "sigterm")
        self.judge_start(self.start())

    def act(self, action):
        self.counts[action] += 1
        if action in ("sigterm", "sigkill"):
            self.restart(action)
        elif action == "lose":
            self.sim.call("POST", "/fleet/token", {"lose": 1})
        elif action == "unavailable":
            self.sim.call("POST", "/fleet/token",
                          {"unavailable_for": self.rng.uniform(1, 6)})
        elif action == "delay":
            self.sim.call("POST", "/fleet/token",
                          {"delay": self.rng.choice((0, 0.2, 0.5, 1.0, 2.0))})
        elif action == "full_disk":
            if not self.tmpfs:
                self.counts[action] -= 1
                return
            self.fill_disk(not self.disk_full)

    def run(self):
        self.sim.call("POST", "/fleet/token", {"delay": 0.5})
        run = self.start()
        self.judge_start(run)
        self.sim.call("POST", "/message", {"text": "안녕"})
        processes.wait_for("the registration", lambda: REGISTERED in self.texts(), DEADLINE)
        end = time.monotonic() + self.args.minutes * 60
        while time.monotonic() < end:
            time.sleep(self.rng.uniform(0.2, 3.0) if self.runs[-1]["judged"] else
                       self.rng.uniform(0, 0.8))
            self.act(self.rng.choices(list(ACTIONS), list(ACTIONS.values()))[0])
        self.fill_disk(False)
        last = self.runs[-1]
        if not last["judged"]:
            self.judge_start(last)
        if self.runs[-1]["end"] is None:
            self.stop(self.runs[-1], "sigterm")
        self.final_checks()

    def final_checks(self):
        issued = self.sim.call("GET", "/info")["issued_tokens"]
        for run in self.runs:
            output = run["proc"].output()
            for token in [self.bot_token, self.configured] + issued:
                if token in output:
                    self.failures.append("a token in run %d's output" % run["n"])
                    break
        problems = [r["problem"] for r in self.sim.call("GET", "/problems")
                    if not r["problem"].startswith("a refresh token used before")]
        if problems:
            self.failures.append("requests the simulator found wrong: %r" % problems[:10])


def run(args, argv):
    status = in_own_namespace(argv)
    if status is not None:
        return status
    args.carwatch = os.path.abspath(args.carwatch)
    base = args.workdir or tempfile.mkdtemp(prefix="carwatch-fleet-soak-")
    os.makedirs(base, exist_ok=True)
    soak = None
    try:
        soak = FleetSoak(args, base)
        soak.run()
    finally:
        if soak is not None:
            for r in soak.runs:
                if r["proc"].alive():
                    r["proc"].proc.kill()
                    r["proc"].stop()
            soak.sim.stop()
            if soak.tmpfs:
                subprocess.run(["umount", soak.workdir], capture_output=True)
    result = {"counts": soak.counts, "full_disk": soak.tmpfs, "failures": soak.failures}
    with open(os.path.join(base, "soak-result.json"), "w") as f:
        json.dump(result, f, indent=2, ensure_ascii=False)
    print(json.dumps(result["counts"]))
    if not soak.tmpfs:
        print("full disk: not injected (no tmpfs could be mounted here)")
    for failure in soak.failures:
        print("FAIL: " + failure)
    print("fleet soak: %s" % ("FAILED" if soak.failures else "passed"))
    if not args.workdir:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if soak.failures else 0
