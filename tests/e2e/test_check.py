#!/usr/bin/env python3
"""End-to-end tests of `carwatch check`: the built binary against the simulator (owner API and
Fleet API), over real HTTPS with a throwaway CA.

    python3 tests/e2e/test_check.py --carwatch build/carwatch [-v] [unittest names]

A check runs to its end by itself, so every test waits only for the process. After each test:
no token and no full VIN in what the check printed, the car was never woken, no chat message
was sent and no update was taken from the bot, and the simulator found no request wrong."""

import argparse
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above

DEADLINE = 60.0     # real seconds for one check; each request has its own 30-second limit
CLIENT_ID = "carwatch-check-client"
VIN = "5YJ3E7EB0KF000000"   # the simulator's car
CLOSED = "https://127.0.0.1:9"  # the discard port: nothing listens there

CARWATCH = None
CERTS = None


class Check(unittest.TestCase):
    fleet = False
    expected_problem = None   # requests the simulator may find wrong, made wrong on purpose

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="carwatch-check-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workdir = os.path.join(self.dir, "run")
        os.mkdir(self.workdir)
        self.bot_token = "7012345678:AA" + secrets.token_urlsafe(24)
        self.refresh_token = "NA_" + secrets.token_hex(24)
        args = ["--fleet", "--client-id", CLIENT_ID] if self.fleet else []
        self.sim = processes.Simulator(CERTS, 1, self.bot_token, self.refresh_token,
                                       os.path.join(self.dir, "simulator.err"), args=args,
                                       ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.addCleanup(self.sim.stop)
        self.outputs = []

    def settings(self):
        if self.fleet:
            return self.sim.fleet_settings(client_id=CLIENT_ID)
        return self.sim.carwatch_settings()

    def check(self, **override):
        """`carwatch check` in the working directory: (status, its lines)."""
        env = {k: v for k, v in os.environ.items()
               if k not in processes.SETTINGS}
        env.update(self.settings())
        # The owner's zone; a UTC clock is a warning of its own (see the warnings' test).
        env["TZ"] = "Asia/Seoul"
        env.update(override)
        env = {k: v for k, v in env.items() if v is not None}
        proc = subprocess.run([CARWATCH, "check"], cwd=self.workdir, env=env,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
        out = proc.stdout.decode("utf-8")
        self.outputs.append(out + proc.stderr.decode("utf-8", errors="replace"))
        return proc.returncode, out.splitlines()

    def line(self, lines, what):
        """The one line of check `what`."""
        found = [l for l in lines if re.match(r"^\[(?: OK |FAIL| -- )\] %s: " % what, l)]
        self.assertEqual(len(found), 1, "one %s line in:\n%s" % (what, "\n".join(lines)))
        return found[0]

    def tearDown(self):
        issued = self.sim.call("GET", "/info")["issued_tokens"]
        for output in self.outputs:
            for secret in [self.bot_token, self.bot_token.split(":", 1)[1], self.refresh_token,
                           VIN] + issued:
                self.assertNotIn(secret, output, "a token or the full VIN in the output")
        requests = self.sim.call("GET", "/requests")
        self.assertEqual([r["path"] for r in requests
                          if re.search(r"/(wake_up|sendMessage|getUpdates)$",
                                       r["path"].split("?")[0])], [])
        problems = [(r["listener"], r["problem"]) for r in self.sim.call("GET", "/problems")
                    if not (self.expected_problem and re.search(self.expected_problem,
                                                                r["problem"]))]
        self.assertEqual(problems, [], "requests the simulator found wrong")


class TwoCars:
    """An account with two cars, the simulator's listed second: VIN picks it."""

    def test_vin_picks_the_car_and_one_not_listed_fails_the_cars_line(self):
        self.sim.call("POST", "/account", {"another_car_first": True})
        self.sim.call("POST", "/car", {"state": "online"})
        status, lines = self.check(VIN=VIN.lower())
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual(self.line(lines, "cars"),
                         "[ OK ] cars: 2 cars; the one with VIN …0000, Model 3, is online")
        self.assertRegex(self.line(lines, "reading"), r"^\[ OK \] reading: battery \d+%$")
        status, lines = self.check()
        self.assertEqual(self.line(lines, "cars"),
                         "[ OK ] cars: 2 cars; the first, Model Y, is asleep, VIN …0002")
        status, lines = self.check(VIN="5YJ3E7EB0KF009999")
        self.assertEqual(status, 1)
        self.assertEqual(self.line(lines, "cars"),
                         "[FAIL] cars: no car with VIN …9999 on this account (it lists …0002, "
                         "…0000); set VIN to one of them, or leave it out to watch the first")
        status, lines = self.check(VIN="not a vin")
        self.assertEqual(status, 2)


class OwnerApi(TwoCars, Check):
    def test_armed_protection_is_told_with_what_it_costs(self):
        status, lines = self.check(**{"12V_MODE": "true"})
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertIn("; 12V_MODE true; ", lines[0])
        self.assertEqual(lines[1], "[ -- ] 12V_MODE: battery protection is armed: no drive or "
                                   "charge is told until it has run once after each start (the "
                                   "car's next deep sleep, then 10 + 3 minutes); 12V_MODE false "
                                   "tells them from the first wake")

    def test_a_bare_check_passes_and_reads_the_car_only_when_it_is_online(self):
        for state, reading in (("asleep", r"\[ -- \] reading: the car is asleep; a check never "
                                          r"wakes it"),
                               ("online", r"\[ OK \] reading: battery \d+%")):
            self.sim.call("POST", "/car", {"state": state})
            status, lines = self.check()
            self.assertEqual(status, 0, "\n".join(lines))
            self.assertRegex(lines[0], r"^\[ OK \] settings: the environment; road owner API; "
                                       r"12V_MODE false; time zone .+, next 22:00 reminder "
                                       r"\d{4}-\d\d-\d\d 22:00, in \d+ h \d+ min$")
            self.assertRegex(lines[1], r"^\[ OK \] bot: @carwatch_sim_bot; no chat registered "
                                       r"yet")
            self.assertEqual(lines[2], "[ OK ] token: refreshed with the configured "
                                       "REFRESH_TOKEN")
            self.assertEqual(lines[3], "[ OK ] cars: 1 car; the first, Model 3, is %s, VIN …%s"
                             % (state, VIN[-4:]))
            self.assertRegex(lines[4], reading)
            self.assertEqual(len(lines), 5)
        self.assertEqual([r.get("route") for r in self.sim.call("GET", "/requests")
                          ].count("vehicle_data"), 1)

    def test_the_chat_shown_is_the_registered_or_the_pinned_one_and_the_file_stays(self):
        with open(os.path.join(self.workdir, "teleKey.txt"), "w") as f:
            f.write("-42\n")
        cases = (({}, "registered chat -42 (teleKey.txt); set OWNER_CHAT_ID=-42 to pin it"),
                 ({"OWNER_CHAT_ID": "7345120001"},
                  "owner chat 7345120001 pinned by OWNER_CHAT_ID"))
        for override, chat in cases:
            status, lines = self.check(**override)
            self.assertEqual(status, 0, "\n".join(lines))
            self.assertEqual(self.line(lines, "bot"), "[ OK ] bot: @carwatch_sim_bot; " + chat)
        with open(os.path.join(self.workdir, "teleKey.txt")) as f:
            self.assertEqual(f.read(), "-42\n")

    def test_each_failure_has_its_own_line_and_says_what_to_do(self):
        no_car = {"method": "GET", "path": "/api/1/products",
                  "responses": [{"status": 200, "body": '{"response": [], "count": 0}'}]}
        cases = [
            ("a bad bot token", {"TELE_KEY": "7012345678:AAwrong-token-0123456789"}, None,
             {"bot": r"^\[FAIL\] bot: Telegram refused the bot token \(40[14] .*\); put the token "
                     r"BotFather gave you in TELE_KEY$"}),
            ("a refused refresh token", {"REFRESH_TOKEN": "NA_" + "0" * 48}, None,
             {"token": r"^\[FAIL\] token: the refresh token was refused \(Failed to refresh "
                       r"access token\. Status code: 401\): it has expired or was revoked; put a "
                       r"new REFRESH_TOKEN in the settings$",
              "cars": r"^\[ -- \] cars: not asked without an access token$"}),
            ("no car", {}, no_car,
             {"cars": r"^\[FAIL\] cars: the account has no car; use the tokens of the account "
                      r"that owns the car$"}),
            ("the network unreachable",
             {"BOT_API_URL": CLOSED, "AUTH_URL": CLOSED, "OWNER_API_URL": CLOSED}, None,
             {"bot": r"^\[FAIL\] bot: no answer from https://127\.0\.0\.1:9 \(.*[Cc]onnect.*\); "
                     r"check the network, DNS and BOT_API_URL$",
              "token": r"^\[FAIL\] token: no usable answer from https://127\.0\.0\.1:9 \(.*\); "
                       r"check the network and AUTH_URL, or try again later$"}),
        ]
        self.expected_problem = r"bot token|refresh token"
        for what, override, script, expected in cases:
            if script:
                self.sim.call("POST", "/script", script)
            status, lines = self.check(**override)
            self.assertEqual(status, 1, what + ":\n" + "\n".join(lines))
            self.assertTrue(lines[0].startswith("[ OK ] settings: "), what)
            for check, pattern in expected.items():
                self.assertRegex(self.line(lines, check), pattern, what)
            others = [l for l in lines if l.startswith("[FAIL]")
                      and l.split("]", 1)[1].split(":")[0].strip() not in expected]
            self.assertEqual(others, [], what)

    def test_warnings_name_unknown_keys_files_others_read_and_a_utc_clock_and_fail_nothing(self):
        config = {"TELE_KEY": self.bot_token, "REFRESH_TOKEN": self.refresh_token,
                  "12V_MODE": False, "NOTICE": ["all"], "COMMENT": "mine"}
        env = self.sim.carwatch_settings()
        config.update({k: env[k] for k in ("OWNER_API_URL", "AUTH_URL", "BOT_API_URL")})
        path = os.path.join(self.workdir, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        os.chmod(path, 0o644)
        status, lines = self.check(TZ="UTC", TELE_KEY=None, REFRESH_TOKEN=None)
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertRegex(lines[0], r"^\[ OK \] settings: config\.json; road owner API; .*time zone "
                                   r"UTC \+0000, next 22:00 reminder ")
        self.assertEqual(lines[1:5], [
            "[WARN] settings: config.json: NOTICE: did you mean NOTICES? (ignored)",
            "[WARN] settings: config.json: COMMENT: no setting has this name (ignored)",
            "[WARN] files: config.json holds the bot token and other users can read it (mode "
            "0644): chmod 600 config.json",
            "[WARN] time zone: the time zone is UTC, but the chat speaks Korean and tells the "
            "time, and its 22:00 reminder comes, by the local clock: set TZ=Asia/Seoul (under "
            "systemd: Environment=TZ=Asia/Seoul in the unit)"])
        self.assertRegex(lines[5], r"^\[ OK \] bot: ")
        # Mended, the check says nothing more than the bare one.
        del config["NOTICE"], config["COMMENT"]
        with open(path, "w") as f:
            json.dump(config, f)
        os.chmod(path, 0o600)
        status, lines = self.check(TELE_KEY=None, REFRESH_TOKEN=None)
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual([l for l in lines if l.startswith("[WARN]")], [])

    def test_unusable_settings_end_the_check_with_status_2(self):
        with open(os.path.join(self.workdir, "config.json"), "w") as f:
            f.write('{"TELE_KEY": "t", "REFRESH_TOKEN": "r", "12V_MODE": "true"}')
        status, lines = self.check()
        self.assertEqual(status, 2)
        self.assertEqual(lines, ["[FAIL] settings: config.json: 12V_MODE must be true or false; "
                                 "mend config.json"])
        os.remove(os.path.join(self.workdir, "config.json"))
        status, lines = self.check(TELE_KEY=None, REFRESH_TOKEN=None)
        self.assertEqual(status, 2)
        self.assertRegex(lines[0], r"^\[FAIL\] settings: no config.json here")
        self.assertEqual(self.sim.call("GET", "/requests"), [])


class FleetApi(TwoCars, Check):
    fleet = True

    def billing(self):
        return self.sim.call("GET", "/fleet/billing")["calls"]

    def test_a_bare_check_keeps_the_rotated_token_and_counts_its_billed_calls(self):
        self.sim.call("POST", "/car", {"state": "online"})
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertIn("road Fleet API (CLIENT_ID %s)" % CLIENT_ID, lines[0])
        self.assertEqual(lines[2], "[ OK ] token: refreshed with the configured REFRESH_TOKEN (no "
                                   "fleetToken.json yet); the new refresh token is kept in "
                                   "fleetToken.json, as the service keeps it")
        self.assertEqual(lines[3], "[ OK ] region: na, host " + self.sim.url("owner"))
        self.assertRegex(lines[5], r"^\[ OK \] reading: battery \d+%$")
        # The region lookup is billed as data, like the reading.
        self.assertEqual(lines[6], "Billed Fleet API calls made by this check: 3 (vehicle list "
                                   "1, vehicle data 2, wake-ups 0)")
        self.assertEqual(self.billing(), {"list": 1, "data": 2, "wake": 0, "command": 0})
        newest = self.sim.call("GET", "/info")["issued_tokens"][-1]
        with open(os.path.join(self.workdir, "fleetToken.json")) as f:
            self.assertEqual(json.load(f)["refresh_token"], newest)

        # The configured token is spent now; the next check (or the service) goes on with the
        # file's, and an asleep car costs one call less.
        self.sim.call("POST", "/car", {"state": "asleep"})
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertRegex(lines[2], r"^\[ OK \] token: refreshed with fleetToken\.json's, saved .*, "
                                   r"the newest since the configured REFRESH_TOKEN; the new ")
        self.assertEqual(lines[-1], "Billed Fleet API calls made by this check: 2 (vehicle list "
                                    "1, vehicle data 1, wake-ups 0)")

    def test_a_host_of_another_region_fails_the_region_line(self):
        self.expected_problem = r"^a eu-region host for an account in region na$"
        status, lines = self.check(OWNER_API_URL=self.sim.url("eu"))
        self.assertEqual(status, 1, "\n".join(lines))
        self.assertEqual(self.line(lines, "region"),
                         "[FAIL] region: %s is not this account's region (412); leave "
                         "OWNER_API_URL unset so that carwatch looks the region up, or set it to "
                         "the host that /api/1/users/region names" % self.sim.url("eu"))
        self.assertEqual(self.line(lines, "cars"),
                         "[ -- ] cars: not asked at the account's region")
        self.assertEqual(lines[-1], "Billed Fleet API calls made by this check: 1 (vehicle list "
                                    "1, vehicle data 0, wake-ups 0)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--carwatch", required=True)
    args, rest = parser.parse_known_args()
    CARWATCH = os.path.abspath(args.carwatch)
    with tempfile.TemporaryDirectory(prefix="carwatch-check-certs-") as certs:
        processes.gen_certs(certs, quiet=True)
        CERTS = certs
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
