#!/usr/bin/env python3
"""End-to-end tests of Fleet mode: the built carwatch process against the simulator's Fleet API
(tests/fakes/simulator.py --fleet), over real HTTPS with a throwaway CA, in a time
CARWATCH_TIME_SCALE times faster.

    python3 tests/e2e/test_fleet.py --carwatch build/carwatch [-v] [unittest names]

Every test waits for what carwatch does (texts at the simulator, lines in its output, requests
the simulator recorded, files) with a deadline; none waits for a fixed time. After each test:
every carwatch run ended cleanly on SIGTERM, no token the run knew of is in any of its output,
and the simulator found no request wrong.
"""

import argparse
import hashlib
import http.client
import json
import os
import re
import secrets
import select
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above

SCALE = 60          # the car list every second, a reading every 1.25 s
DEADLINE = 30.0     # real seconds; generous for a loaded machine and the sanitizer build
CLIENT_ID = "carwatch-e2e-client"
REDIRECT_URI = "https://carwatch.example/callback"
TOKEN_FILE = "fleetToken.json"

REGISTERED = "텔레그램 등록 완료"
WAKE = "online 딥슬립 상태에서 깨어났습니다."
FALL = "offline 딥슬립 상태로 바뀌었습니다."
REFUSED = ("토큰 갱신이 거부되었습니다. 리프레시 토큰이 만료되었거나 취소되었으니 새 토큰을 넣고 "
           "다시 시작해 주세요.")
NOT_SAVED = ("새 리프레시 토큰을 파일에 저장하지 못했습니다. 지금은 계속 동작하지만, 다시 시작하기 "
             "전에 로그를 확인해 주세요.")
SAVED = "새 리프레시 토큰을 파일에 저장했습니다. 이제 다시 시작해도 됩니다."
FLEET_ROUTES = {"region", "vehicles", "vehicle_data", "wake_up"}

CARWATCH = None     # set from the command line
CERTS = None        # made once for the run


def wait_for(what, probe, timeout=DEADLINE, describe=lambda: ""):
    return processes.wait_for(what, probe, timeout, describe)


class Simulator(processes.Simulator):
    def __init__(self, workdir, bot_token, refresh_token, client_secret):
        super().__init__(CERTS, SCALE, bot_token, refresh_token,
                         os.path.join(workdir, "simulator.err"),
                         args=["--fleet", "--client-id", CLIENT_ID, "--client-secret",
                               client_secret, "--redirect-uri", REDIRECT_URI],
                         ready_timeout=DEADLINE, call_timeout=DEADLINE)

    def car(self, **change):
        return self.call("POST", "/car", change)

    def message(self, text):
        return self.call("POST", "/message", {"text": text})["update_id"]

    def texts(self, since=0):
        return [e["text"] for e in self.call("GET", "/sent?since=%d" % since)]

    def wait_sent(self, text, since=0):
        return wait_for("text %r" % text, lambda: text in self.texts(since),
                        describe=lambda: "; texts sent: %r" % self.texts())

    def requests(self, listeners=("owner", "eu"), route=None):
        return [r for r in self.call("GET", "/requests")
                if r["listener"] in listeners and (route is None or r.get("route") == route)]

    def token_requests(self):
        return [dict(r, form=dict(urllib.parse.parse_qsl(r["body"])))
                for r in self.requests(("auth",))]

    def wait_requests(self, route, count):
        return wait_for("%d %s requests" % (count, route),
                        lambda: len(self.requests(route=route)) >= count)

    def wait_answered(self, route, count):
        """Until the first `count` requests of `route` have been answered: what they read of
        the car is fixed, and the car may change."""
        def answered():
            first = self.requests(route=route)[:count]
            return len(first) == count and all(r.get("end") for r in first)
        return wait_for("answers to %d %s requests" % (count, route), answered)


class Carwatch(processes.Carwatch):
    def wait_line(self, line):
        return wait_for("line %r from carwatch" % line, lambda: line in self.lines(),
                        describe=lambda: "; its output ends:\n" + self.output()[-2000:])

    def stop(self):
        return super().stop(DEADLINE)


def https_get(url):
    """One GET through the test CA, redirects not followed: (status, headers)."""
    parts = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))
    connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context,
                                             timeout=DEADLINE)
    try:
        connection.request("GET", parts.path + "?" + parts.query)
        answer = connection.getresponse()
        answer.read()
        return answer.status, dict(answer.getheaders())
    finally:
        connection.close()


def https_post_form(url, fields):
    """One form POST through the test CA: (status, JSON answer)."""
    parts = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))
    connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context,
                                             timeout=DEADLINE)
    try:
        connection.request("POST", parts.path, urllib.parse.urlencode(fields),
                           {"Content-Type": "application/x-www-form-urlencoded"})
        answer = connection.getresponse()
        return answer.status, json.loads(answer.read())
    finally:
        connection.close()


class Fleet(unittest.TestCase):
    # Requests the simulator may find wrong in a test that makes them on purpose.
    expected_problem = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="carwatch-fleet-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workdir = os.path.join(self.dir, "run")
        os.mkdir(self.workdir)
        self.bot_token = "7012345678:AA" + secrets.token_urlsafe(24)
        self.refresh_token = "NA_" + secrets.token_hex(24)
        self.client_secret = "ta-secret." + secrets.token_hex(12)
        self.sim = Simulator(self.dir, self.bot_token, self.refresh_token, self.client_secret)
        self.addCleanup(self.sim.stop)
        self.runs = []
        self.outputs = []   # what other processes (carwatch login) printed
        self.secrets = [self.bot_token, self.bot_token.split(":", 1)[1], self.refresh_token,
                        self.client_secret]
        self.owner = self.sim.call("GET", "/info")["owner_chat"]

    def settings(self, **override):
        env = self.sim.fleet_settings(client_id=CLIENT_ID, client_secret=self.client_secret,
                                      redirect_uri=REDIRECT_URI)
        env.update(override)
        return {k: v for k, v in env.items() if v is not None}

    def start(self, workdir=None, **override):
        output = os.path.join(self.dir, "carwatch-%d.out" % len(self.runs))
        run = Carwatch(CARWATCH, workdir or self.workdir, output, self.settings(**override))
        self.runs.append(run)
        return run

    def tearDown(self):
        for run in self.runs:
            status = run.stop()
            self.assertEqual(status, 0, "carwatch did not end cleanly on SIGTERM:\n" +
                             run.output()[-3000:])
        issued = self.sim.call("GET", "/info")["issued_tokens"]
        for output in [run.output() for run in self.runs] + self.outputs:
            for token in self.secrets + issued:
                self.assertNotIn(token, output, "a token in carwatch's output")
        problems = [(r["listener"], r["method"], r["path"].replace(self.bot_token, "<token>"),
                     r["problem"]) for r in self.sim.call("GET", "/problems")
                    if not (self.expected_problem and re.search(self.expected_problem,
                                                                r["problem"]))]
        self.assertEqual(problems, [], "requests the simulator found wrong")

    # Steps the tests share.

    def wait_started(self, run):
        """Until carwatch holds an access token: its command handler is registered then."""
        wait_for("an access token", lambda: any(
            line.startswith("New Access Token: ") for line in run.lines()),
            describe=lambda: "; its output:\n" + run.output()[-2000:])

    def start_registered(self, **override):
        run = self.start(**override)
        self.wait_started(run)
        self.sim.message("안녕")
        self.sim.wait_sent(REGISTERED)
        return run

    def token_file(self, workdir=None):
        with open(os.path.join(workdir or self.workdir, TOKEN_FILE)) as f:
            return json.load(f)

    def wait_token_file(self, refresh_token, workdir=None):
        """Until the token file holds `refresh_token`; returns its content."""
        path = os.path.join(workdir or self.workdir, TOKEN_FILE)

        def holds():
            try:
                content = self.token_file(workdir)
            except (OSError, ValueError):
                return None
            return content if content.get("refresh_token") == refresh_token else None
        return wait_for("%s holding the newest refresh token" % path, holds)

    def newest_refresh_token(self):
        """The refresh token of the last token answer (the last issued of the pairs)."""
        return self.sim.call("GET", "/info")["issued_tokens"][-1]


class FleetDay(Fleet):
    def test_a_day_of_wake_drive_charge_and_wake_up_on_the_fleet_roads_only(self):
        run = self.start_registered()
        # The owner gets in as the car wakes: the wake's own reading is a drive.
        self.sim.car(phase="driving", state="offline", battery_level=80)
        self.sim.wait_requests("vehicles", 2)
        self.sim.car(state="online")
        self.sim.wait_sent(WAKE)
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        # Parked, and plugged in once a reading has shown it parked: within the reading that
        # follows a drive's end.
        self.sim.car(phase="parked", battery_level=74, next={"phase": "charging"})
        self.sim.wait_sent("운행이 종료 되었습니다.\r\n현재 배터리는 74% 입니다.")
        self.sim.wait_sent("충전 시작.\r\n현재 배터리는 74% 입니다. \r\n ")
        run.wait_line("드라이브 체크 타이머 0")
        # The closing tick logs its line before it asks: once every tick's reading is answered,
        # a change to the car is one no reading of this window sees.
        ticks = [line for line in run.lines() if line.startswith("드라이브 체크 타이머 ")]
        self.sim.wait_answered("vehicle_data", len(ticks))
        # The charge ends unseen; the car sleeps; the owner wakes it from the chat, and the wake's
        # reading tells the charge's end.
        self.sim.car(phase="complete", battery_level=90, charge_energy_added=12.5)
        self.sim.car(state="offline")
        self.sim.wait_sent(FALL)
        since = len(self.sim.texts())
        self.sim.message("깨우기")
        self.sim.wait_sent("깨우기 요청 완료", since)
        self.sim.wait_sent("충전 종료.\r\n현재 배터리는 90% 입니다. 이번 충전량은 12.5kWh", since)
        wake = [t for t in self.sim.texts(since) if "깨어났습니다" in t]
        self.assertEqual(len(wake), 1, self.sim.texts(since))
        self.assertRegex(wake[0], r"^0시간 \d+분 만에 딥슬립 상태에서 깨어났습니다\. ")

        # Stopped, so that every request it made has been answered and billed.
        self.assertEqual(run.stop(), 0)
        wait_for("every request answered",
                 lambda: all(r.get("end") for r in self.sim.requests()))
        requests = self.sim.requests()
        # The region was looked up once, at the host REGION_URL names, before any car request;
        # every car request went to the host it named, on the Fleet API's paths.
        self.assertEqual([r["route"] for r in requests].count("region"), 1)
        self.assertEqual(requests[0]["route"], "region")
        self.assertEqual({r["listener"] for r in requests}, {"owner"})
        self.assertEqual({r["route"] for r in requests}, FLEET_ROUTES)
        wake_ups = [r for r in requests if r["route"] == "wake_up"]
        self.assertEqual([(r["method"], r["body"]) for r in wake_ups], [("POST", "")])
        # Every answer is billed by its kind, the vehicle data's 408s included.
        billing = self.sim.call("GET", "/fleet/billing")
        kinds = {"vehicles": "list", "vehicle_data": "data", "wake_up": "wake"}
        expected = {"list": 0, "data": 1, "wake": 0, "command": 0}  # data: the region call
        for r in requests:
            if r["route"] in kinds:
                expected[kinds[r["route"]]] += 1
        self.assertEqual(billing["calls"], expected)
        self.assertEqual(billing["region_lookups"], 1)
        self.assertEqual(processes.resumption_problems(self.sim.handshakes()), [])


class Standing(Fleet):
    """On the Fleet road too, a drive that ends standing still with no lock ends after ten
    minutes of readings, and the billed readings then stop."""
    notices = {}

    def drive_then_stand(self, level, **stand):
        """A drive, then the car standing as `stand` leaves it; returns the drive-end text's
        entry."""
        run = self.start_registered(**self.notices)
        self.sim.car(phase="driving", state="offline", battery_level=80)
        self.sim.wait_requests("vehicles", 2)
        self.sim.car(state="online")
        self.sim.wait_sent("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        stood = time.time()
        self.sim.car(battery_level=level, **stand)
        text = "운행이 종료 되었습니다.\r\n현재 배터리는 %d%% 입니다." % level
        self.sim.wait_sent(text)
        end = next(e for e in self.sim.call("GET", "/sent") if e["text"] == text)
        # Eight readings 75 s apart after the first that showed it standing: not before 10
        # minutes after it stopped, and within a reading or two (car minutes here are real
        # seconds: carwatch's one second of slack for a late timer is 17 ms real, which a
        # busy machine can exceed, and then the end comes a reading later).
        minutes = (end["time"] - stood) * SCALE / 60
        self.assertTrue(10 <= minutes < 13, minutes)
        # One reading after the end's, as after any drive end (the end's reading is the
        # window's first, as a wake's is); then none while the car list goes on.
        run.wait_line("드라이브 체크 타이머 0")
        # The closing tick logs its line before it asks: every tick's reading has come.
        ticks = [line for line in run.lines() if line.startswith("드라이브 체크 타이머 ")]
        self.sim.wait_requests("vehicle_data", len(ticks))
        readings = len(self.sim.requests(route="vehicle_data"))
        self.assertLessEqual(len([r for r in self.sim.requests(route="vehicle_data")
                                  if r["time"] > end["time"]]), 1)
        self.sim.wait_requests("vehicles", len(self.sim.requests(route="vehicles")) + 3)
        self.assertEqual(len(self.sim.requests(route="vehicle_data")), readings)
        return end


class StandingStill(Standing):
    def test_parked_unlocked_the_drive_ends_after_ten_minutes(self):
        end = self.drive_then_stand(74, phase="standing")
        self.assertEqual(self.sim.texts(end["n"] + 1), [])


class StandingStillWithAlerts(Standing):
    notices = {"NOTICES": "all"}

    def test_parked_in_p_and_locked_with_alerts_during_the_drive_and_at_its_end(self):
        self.sim.car(vehicle_state={
            "tpms_hard_warning_rl": True, "tpms_pressure_rl": 2.0,
            "software_update": {"status": "available", "version": "2026.50.3"}})
        end = self.drive_then_stand(73, phase="parked", drive_state={"shift_state": "P"},
                                    vehicle_state={"df": 1, "fp_window": 1})
        texts = self.sim.texts()
        start = texts.index("운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.")
        self.assertEqual(texts[start + 1:], [
            "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : 29",
            "소프트웨어 업데이트가 있습니다. 2026.50.3",
            end["text"],
            "열려 있습니다: 운전석 문, 조수석 창문"])


class Rotation(Fleet):
    expected_problem = r"^a refresh token used before"

    def test_a_restart_after_a_rotation_goes_on_with_the_stored_token(self):
        first = self.start()
        self.wait_started(first)
        stored = self.newest_refresh_token()
        content = self.wait_token_file(stored)
        self.assertEqual(content["configured_sha256"],
                         hashlib.sha256(self.refresh_token.encode()).hexdigest())
        mode = stat.S_IMODE(os.stat(os.path.join(self.workdir, TOKEN_FILE)).st_mode)
        self.assertEqual(mode, 0o600)
        self.assertEqual(first.stop(), 0)

        # The same configuration: the configured token was spent by the first run.
        second = self.start()
        second.wait_line("Refresh token: %s's, saved %s, the newest since the configured "
                         "REFRESH_TOKEN" % (TOKEN_FILE, content["saved"]))
        self.wait_started(second)
        sent = [(r["form"]["refresh_token"], r["status"]) for r in self.sim.token_requests()]
        self.assertEqual(sent, [(self.refresh_token, 200), (stored, 200)])
        self.wait_token_file(self.newest_refresh_token())
        self.assertNotIn(REFUSED, self.sim.texts())
        # The service would have refused the configured token.
        status, answer = https_post_form(self.sim.url("auth") + "/oauth2/v3/token", {
            "grant_type": "refresh_token", "client_id": CLIENT_ID,
            "refresh_token": self.refresh_token})
        self.assertEqual((status, answer["error"]), (400, "invalid_grant"))


class SignIn(Fleet):
    def login(self, workdir, paste):
        """`carwatch login` in `workdir`: the address it prints is opened at the simulator (the
        owner signs in there) and `paste` turns the address the browser was sent to into the
        line pasted back. Returns (status, stdout, stderr)."""
        os.makedirs(workdir, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k not in processes.SETTINGS}
        env.update(self.settings(REFRESH_TOKEN=None, TELE_KEY=None))
        proc = subprocess.Popen([CARWATCH, "login"], cwd=workdir, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            prefix = self.sim.url("authorize") + "/oauth2/v3/authorize?"
            printed = bytearray()

            def address():
                # Read unbuffered: a line held in a reader's buffer would not wake select.
                if select.select([proc.stdout], [], [], 0)[0]:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        raise AssertionError("carwatch login printed no address: %r" % printed)
                    printed.extend(chunk)
                for line in printed.decode("utf-8", errors="replace").splitlines(True):
                    if line.startswith(prefix) and line.endswith("\n"):
                        return line.strip()
                return None
            url = wait_for("the sign-in address", address)
            status, headers = https_get(url)
            self.assertEqual(status, 302, headers)
            out, err = proc.communicate(paste(headers["Location"]).encode("utf-8") + b"\n",
                                        timeout=DEADLINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out = printed.decode("utf-8") + out.decode("utf-8")
        err = err.decode("utf-8")
        self.outputs += [out, err]
        return proc.returncode, out, err

    def test_sign_in_writes_the_token_file_and_carwatch_starts_from_it(self):
        status, out, err = self.login(self.workdir, lambda location: location)
        self.assertEqual((status, err), (0, ""))
        issued = self.newest_refresh_token()
        content = self.token_file()
        self.assertEqual(content["refresh_token"], issued)
        self.assertEqual(content["configured_sha256"], "")
        self.assertIn("Signed in. Refresh token ", out)
        # The code exchange carried the PKCE verifier that matched (the simulator checks it).
        exchange = self.sim.token_requests()
        self.assertEqual([r["form"]["grant_type"] for r in exchange], ["authorization_code"])
        self.assertEqual(exchange[0]["status"], 200)

        # No REFRESH_TOKEN configured: carwatch starts from the file.
        run = self.start(REFRESH_TOKEN=None)
        run.wait_line("Refresh token: %s's, saved %s" % (TOKEN_FILE, content["saved"]))
        self.wait_started(run)
        self.assertEqual(self.sim.token_requests()[-1]["form"].get("refresh_token"), issued)
        self.wait_token_file(self.newest_refresh_token())

    def test_an_address_from_another_sign_in_writes_nothing(self):
        workdir = os.path.join(self.dir, "other")

        def other_state(location):
            parts = urllib.parse.urlsplit(location)
            query = [(k, "x" + v if k == "state" else v)
                     for k, v in urllib.parse.parse_qsl(parts.query)]
            return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))
        status, out, err = self.login(workdir, other_state)
        self.assertNotEqual(status, 0)
        self.assertIn("wrong state", err)
        self.assertFalse(os.path.exists(os.path.join(workdir, TOKEN_FILE)))
        self.assertEqual(self.sim.token_requests(), [])


class Limits(Fleet):
    LIMITED = ("Fleet API 계정이 사용 한도를 넘었거나 비활성화되었습니다. 15분 동안 차량 조회를 "
               "멈춥니다.")

    def list_calls(self):
        return self.sim.requests(route="vehicles")

    def wait_list_call_after(self, request):
        """The first vehicle-list call answered 200 after `request`."""
        return wait_for("a vehicle-list call after the pause", lambda: next(
            (r for r in self.list_calls() if r["time"] > request["time"] and
             r.get("status") == 200), None))

    def test_a_429_pauses_its_kind_and_an_account_over_its_limit_pauses_all(self):
        # The simulator records any call made before the pause it asked for is over.
        run = self.start_registered()
        self.sim.wait_requests("vehicles", 2)
        self.sim.call("POST", "/fleet/rate-limit", {"kind": "list", "reset": 120,
                                                    "retry_after": 90})
        run.wait_line("Error: product list: rate limited (429); no vehicle list call for 120 s")
        limited = next(r for r in self.list_calls() if r.get("status") == 429)
        after = self.wait_list_call_after(limited)
        self.assertGreaterEqual((after["time"] - limited["time"]) * SCALE, 119)

        # Over the limit for two of carwatch's 15-minute pauses: told once.
        self.sim.call("POST", "/fleet/account", {"limit": "exceeded"})
        self.sim.wait_sent(self.LIMITED)
        first = next(r for r in self.sim.requests() if r.get("status") == 403)
        wait_for("a second over-the-limit answer", lambda: len(
            [r for r in self.sim.requests() if r.get("status") == 403]) >= 2)
        self.sim.call("POST", "/fleet/account", {"limit": None})
        resumed = self.wait_list_call_after(first)
        self.assertGreaterEqual((resumed["time"] - first["time"]) * SCALE, 2 * 15 * 60 - 1)
        self.assertEqual(self.sim.texts().count(self.LIMITED), 1)

    def test_a_host_of_another_region_answers_412(self):
        self.expected_problem = r"^a eu-region host for an account in region na$"
        run = self.start(OWNER_API_URL=self.sim.url("eu"))
        run.wait_line("Error: product list: 412: %s is not this account's region; leave "
                      "OWNER_API_URL unset so that carwatch looks the region up, or set it to the "
                      "host that /api/1/users/region names" % self.sim.url("eu"))
        self.assertEqual(self.sim.requests(route="region"), [])


class TokenFileUnwritable(Fleet):
    def test_the_owner_is_told_carwatch_goes_on_and_the_token_is_saved_once_it_can_be(self):
        # A directory where the token file belongs: it can be neither read nor replaced.
        os.mkdir(os.path.join(self.workdir, TOKEN_FILE))
        with open(os.path.join(self.workdir, "teleKey.txt"), "w") as f:
            f.write(str(self.owner))
        run = self.start()
        self.sim.wait_sent(NOT_SAVED)
        lines = run.lines()
        self.assertTrue(any(re.fullmatch(r"Error: the new refresh token could not be saved "
                                         r"\(.+\); it is kept in memory, and saving it is "
                                         r"tried again every minute", line)
                            for line in lines), lines)
        self.assertTrue(os.path.isdir(os.path.join(self.workdir, TOKEN_FILE)))
        # Still at work with the new access token: a wake is noticed and told.
        self.sim.car(phase="parked")
        self.sim.wait_sent(WAKE)
        self.assertEqual(self.sim.texts().count(NOT_SAVED), 1)
        self.assertTrue(run.alive())
        # The way cleared, the next minute's try writes the token, and the owner hears so.
        os.rmdir(os.path.join(self.workdir, TOKEN_FILE))
        self.sim.wait_sent(SAVED)
        self.wait_token_file(self.newest_refresh_token())
        run.wait_line("The new refresh token is saved now")
        self.assertEqual(self.sim.texts().count(NOT_SAVED), 1)
        self.assertEqual(self.sim.texts().count(SAVED), 1)


class StopDuringRefresh(Fleet):
    """A stop while a token refresh is on its way: the server may already have rotated, and only
    the answer on its way holds the next token."""

    def start_slow_refresh(self, delay, **override):
        self.sim.call("POST", "/fleet/token", {"delay": delay})
        run = self.start(**override)
        wait_for("a token request", lambda: self.sim.token_requests())
        return run

    def ended(self, run):
        self.runs.remove(run)
        wait_for("carwatch's end", lambda: not run.alive(),
                 describe=lambda: "; its output ends:\n" + run.output()[-2000:])
        return run.stop()

    def assert_next_start_goes_on(self):
        stored = self.newest_refresh_token()
        self.wait_token_file(stored)
        self.sim.call("POST", "/fleet/token", {"delay": 0})
        before = len(self.sim.token_requests())
        self.wait_started(self.start())
        sent = [(r["form"]["refresh_token"], r.get("status"))
                for r in self.sim.token_requests()[before:]]
        self.assertEqual(sent, [(stored, 200)])

    def test_sigterm_during_the_first_refresh_ends_once_its_token_is_kept(self):
        # In real time, so that the stop's 30-second limit is far off.
        run = self.start_slow_refresh(2, CARWATCH_TIME_SCALE=None)
        run.proc.send_signal(processes.signal.SIGTERM)
        self.assertEqual(self.ended(run), 0)
        self.assertIn("New Refresh Token: ****(67 chars)", run.lines())
        self.assert_next_start_goes_on()

    def test_a_bot_that_cannot_start_ends_once_the_refresh_is_kept(self):
        # A revoked bot token: the identity check fails at every start.
        self.sim.call("POST", "/script", {
            "method": "GET", "path": "/bot%s/getMe" % self.bot_token, "responses": [{
                "status": 401, "headers": {"Content-Type": "application/json"}, "repeat": True,
                "body": json.dumps({"ok": False, "error_code": 401,
                                    "description": "Unauthorized"})}]})
        run = self.start_slow_refresh(2, CARWATCH_TIME_SCALE=None)
        self.assertEqual(self.ended(run), 2)
        lines = run.lines()
        self.assertIn("Error: bot identity check failed: Telegram refused the bot token "
                      "(401 Unauthorized); put the token BotFather gave you in TELE_KEY; "
                      "carwatch ends", lines)
        self.assertIn("New Refresh Token: ****(67 chars)", lines)
        self.sim.call("POST", "/reset", {})
        self.assert_next_start_goes_on()

    def test_a_second_signal_ends_it_at_once(self):
        run = self.start_slow_refresh(60, CARWATCH_TIME_SCALE=None)
        run.proc.send_signal(processes.signal.SIGTERM)
        run.proc.send_signal(processes.signal.SIGINT)
        self.assertEqual(self.ended(run), 0)
        self.assertNotIn("New Refresh Token: ****(67 chars)", run.lines())

    def test_a_refresh_that_never_ends_is_left_after_30_seconds(self):
        # 30 car seconds are half a second here.
        run = self.start_slow_refresh(60)
        run.proc.send_signal(processes.signal.SIGTERM)
        self.assertEqual(self.ended(run), 0)
        self.assertIn("Error: the token refresh did not finish within 30 s of the stop",
                      run.lines())


class OneProcessPerDirectory(Fleet):
    def test_a_second_service_or_sign_in_in_the_same_directory_exits_at_once(self):
        first = self.start()
        self.wait_started(first)
        second = processes.Carwatch(CARWATCH, self.workdir, os.path.join(self.dir, "second.out"),
                                    self.settings())
        wait_for("the second carwatch's end", lambda: not second.alive())
        self.assertEqual(second.stop(), 2)
        self.assertEqual(second.lines(), [
            "carwatch: another carwatch (the service or carwatch login) is running in this "
            "directory; stop it first"])
        env = {k: v for k, v in os.environ.items() if k not in processes.SETTINGS}
        env.update(self.settings())
        login = subprocess.run([CARWATCH, "login"], cwd=self.workdir, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=DEADLINE)
        self.outputs.append(login.stdout + login.stderr)
        self.assertEqual((login.returncode, login.stdout, login.stderr), (2, "", (
            "carwatch login: another carwatch (the service or carwatch login) is running in "
            "this directory; stop it first\n")))
        # The first went on alone: one token request, no refusal.
        self.assertEqual([r.get("status") for r in self.sim.token_requests()], [200])
        self.assertTrue(first.alive())
        self.assertNotIn(REFUSED, self.sim.texts())


class Redirects(Fleet):
    def test_the_token_request_follows_no_redirect(self):
        elsewhere = self.sim.url("eu") + "/oauth2/v3/token"
        self.sim.call("POST", "/script", {"method": "POST", "path": "/oauth2/v3/token",
                                          "responses": [
                                              {"status": status, "headers": {"Location": elsewhere}}
                                              for status in (307, 308)]})
        run = self.start()
        self.wait_started(run)
        self.assertEqual([r.get("status") for r in self.sim.token_requests()][-1], 200)
        lines = run.lines()
        for status in (307, 308):
            self.assertIn("Failed to refresh access token. Status code: %d" % status, lines)
        self.assertEqual(self.sim.requests(("eu",)), [])
        self.wait_token_file(self.newest_refresh_token())

    def test_a_regional_host_elsewhere_gets_no_access_token(self):
        # Another host than the one asked (localhost is no name of 127.0.0.1 to carwatch).
        elsewhere = self.sim.url("eu").replace("127.0.0.1", "localhost")
        self.sim.call("POST", "/script", {"method": "GET", "path": "/api/1/users/region",
                                          "responses": [{"status": 200, "body": json.dumps({
                                              "response": {"region": "eu",
                                                           "fleet_api_base_url": elsewhere}})}]})
        run = self.start()
        run.wait_line("Error: region lookup: fleet_api_base_url %s is neither the maker's host "
                      "nor REGION_URL's" % elsewhere)
        # The next lookup, a minute later, names the simulator's own host and is taken.
        wait_for("a vehicle list call", lambda: self.sim.requests(route="vehicles"))
        self.assertEqual(self.sim.requests(("eu",)), [])


def main():
    global CARWATCH, CERTS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--carwatch", required=True)
    args, rest = parser.parse_known_args()
    CARWATCH = os.path.abspath(args.carwatch)
    certs = tempfile.mkdtemp(prefix="carwatch-fleet-certs-")
    try:
        processes.gen_certs(certs, quiet=True)
        CERTS = certs
        unittest.main(argv=[sys.argv[0]] + rest)
    finally:
        shutil.rmtree(certs, ignore_errors=True)


if __name__ == "__main__":
    main()
