#!/usr/bin/env python3
"""The carwatch binary's start-up, run as a person would: settings sources, the settings lines,
the exit message, and the report for an unusable config.json. No network is reached: every
case ends before the first request, or points the services at a closed local port."""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

CARWATCH = None
EXIT_MESSAGE = "환결설정 파일 'config.json'이 없고 설정된 환경변수도 없습니다. 프로그램을 종료 합니다."
CLOSED = "https://127.0.0.1:9"  # the discard port: nothing listens there
# The version kept in CMakeLists.txt and the git revision built from (12 hex digits, "-dirty" for
# a tree with changes), or "unknown" outside git.
VERSION_LINE = r"^carwatch \d+\.\d+\.\d+ \(git ([0-9a-f]{12}(-dirty)?|unknown)\)$"


def run(env_extra=None, config=None, timeout=5, args=()):
    """Runs carwatch in a fresh directory; returns (status, stdout, stderr). A process still
    running at the time limit is stopped and reported with status None."""
    with tempfile.TemporaryDirectory() as work:
        if config is not None:
            with open(os.path.join(work, "config.json"), "wb") as f:
                f.write(config.encode("utf-8") if isinstance(config, str) else config)
        env = {k: v for k, v in os.environ.items()
               if k not in ("TELE_KEY", "REFRESH_TOKEN", "12V_MODE", "NOTICES")}
        env.update(env_extra or {})
        proc = subprocess.Popen([CARWATCH, *args], cwd=work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            out, err = proc.communicate(timeout=timeout)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            proc.terminate()
            out, err = proc.communicate()
            status = None
        return status, out.decode("utf-8"), err.decode("utf-8")


class StartUp(unittest.TestCase):
    def test_no_settings_prints_the_exit_message_only(self):
        for env in ({}, {"TELE_KEY": "bot-token-123456"}, {"REFRESH_TOKEN": "refresh-123456"}):
            status, out, err = run(env)
            self.assertEqual(status, 0, env)
            self.assertEqual(out, EXIT_MESSAGE + "\n", env)

    def test_unusable_config_is_reported_on_stderr_only(self):
        good_env = {"TELE_KEY": "bot-token-123456", "REFRESH_TOKEN": "refresh-123456"}
        for config in ("", "{", "[]", '{"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":"true"}',
                       '{"REFRESH_TOKEN":"r","12V_MODE":true}', b'{"TELE_KEY":"\xff"}'):
            status, out, err = run(good_env, config)
            self.assertNotIn(status, (0, None), config)
            self.assertEqual(out, "", config)
            self.assertIn("config.json", err, config)

    def test_version_names_the_release_and_the_revision(self):
        status, out, err = run(args=["--version"])
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out.rstrip("\n"), VERSION_LINE)
        self.assertEqual(out.count("\n"), 1)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            kept = re.search(r"project\(carwatch VERSION (\S+)", f.read()).group(1)
        self.assertTrue(out.startswith("carwatch %s (" % kept), out)

    def test_help_prints_the_usage_and_starts_nothing(self):
        # Settings that would start the service, so that a start could not pass for a help.
        env = {"TELE_KEY": "bot-token-123456", "REFRESH_TOKEN": "refresh-123456",
               "OWNER_API_URL": CLOSED, "AUTH_URL": CLOSED, "BOT_API_URL": CLOSED}
        for flag in ("--help", "-h"):
            status, out, err = run(env, args=[flag])
            self.assertEqual((status, err), (0, ""), flag)
            self.assertTrue(out.startswith("Usage: carwatch"), out)
            for word in ("check", "login", "register", "--version", "config.json", "README"):
                self.assertIn(word, out, (flag, word))
            self.assertNotIn("REFRESH_TOKEN: ", out)

    def test_an_unknown_option_is_an_error_with_the_usage_on_stderr(self):
        env = {"TELE_KEY": "bot-token-123456", "REFRESH_TOKEN": "refresh-123456",
               "OWNER_API_URL": CLOSED, "AUTH_URL": CLOSED, "BOT_API_URL": CLOSED}
        for flag in ("--verison", "-v", "--help=all", "-"):
            status, out, err = run(env, args=[flag])
            self.assertEqual((status, out), (2, ""), flag)
            self.assertIn("unknown option '%s'" % flag, err)
            self.assertIn("Usage: carwatch", err)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the directory to another user")
    def test_check_login_and_register_refuse_another_users_directory_before_any_request(self):
        env = {"TELE_KEY": "bot-token-123456", "REFRESH_TOKEN": "refresh-123456",
               "OWNER_API_URL": CLOSED, "AUTH_URL": CLOSED, "BOT_API_URL": CLOSED,
               "CLIENT_ID": "client-id", "CLIENT_SECRET": "client-secret",
               "REDIRECT_URI": "https://carwatch.example.com/callback",
               "APP_DOMAIN": "carwatch.example.com", "REGION_URL": CLOSED}
        for command in ("check", "login", "register"):
            with tempfile.TemporaryDirectory() as work:
                os.chown(work, 65534, 65534)
                proc = subprocess.run([CARWATCH, command], cwd=work, env=dict(os.environ, **env),
                                      capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                err = proc.stderr.decode("utf-8")
                self.assertEqual((proc.returncode, proc.stdout), (2, b""), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn("Run it as ", err)
                self.assertTrue(err.rstrip("\n").endswith(" carwatch " + command), err)
                self.assertEqual(os.listdir(work), [])

    def test_a_pinned_chat_that_is_no_chat_id_is_unusable(self):
        good = {"TELE_KEY": "bot-token-123456", "REFRESH_TOKEN": "refresh-123456"}
        for value in ("0", "me", ""):
            status, out, err = run(dict(good, OWNER_CHAT_ID=value))
            self.assertEqual(status, 2, value)
            self.assertEqual(out, "", value)
            self.assertIn("OWNER_CHAT_ID", err, value)

    def test_settings_lines_mask_the_tokens(self):
        bot, refresh = "123456:bot-token-secret-value", "refresh-token-secret-value"
        services = {"OWNER_API_URL": CLOSED, "AUTH_URL": CLOSED, "BOT_API_URL": CLOSED}
        cases = [
            (dict(services, TELE_KEY=bot, REFRESH_TOKEN=refresh, **{"12V_MODE": "TRUE"}), None,
             "true"),
            (dict(services, TELE_KEY="env", REFRESH_TOKEN="env"),
             json.dumps(dict(services, TELE_KEY=bot, REFRESH_TOKEN=refresh, **{"12V_MODE": False})),
             "false"),
        ]
        for env, config, mode in cases:
            # The bot's identity check fails against the closed port, which ends the process.
            status, out, err = run(env, config, timeout=60)
            lines = out.splitlines()
            # The three settings lines come first, whatever else start-up has to say.
            self.assertEqual(lines[0:3], ["REFRESH_TOKEN: ****(%d chars)" % len(refresh),
                                          "TELE_KEY: ****(%d chars)" % len(bot),
                                          "12V_MODE: " + mode])
            self.assertRegex(lines[3], VERSION_LINE)  # no optional settings lines here
            self.assertFalse([line for line in lines if line.startswith("NOTICES")])
            self.assertEqual(status, 1)
            self.assertNotIn(bot, out + err)
            self.assertNotIn(refresh, out + err)
            self.assertNotIn("bot-token-secret", out + err)

    def test_notices_are_a_settings_line_and_an_unknown_name_is_unusable(self):
        services = {"OWNER_API_URL": CLOSED, "AUTH_URL": CLOSED, "BOT_API_URL": CLOSED}
        tokens = {"TELE_KEY": "123456:bot", "REFRESH_TOKEN": "refresh"}
        def after_12v_mode(out):
            lines = out.splitlines()
            return lines[[i for i, line in enumerate(lines) if line.startswith("12V_MODE: ")][0] + 1]
        status, out, _ = run(dict(services, NOTICES="health, all", **tokens), timeout=60)
        self.assertEqual(after_12v_mode(out), "NOTICES: parked,tyres,update,charging,health,plugin")
        config = json.dumps(dict(tokens, NOTICES=["tyres", "charging"], **{"12V_MODE": False}))
        status, out, _ = run(services, config, timeout=60)
        self.assertEqual(after_12v_mode(out), "NOTICES: tyres,charging")
        for env, config in ((dict(NOTICES="parked,tyre", **tokens), None),
                            ({}, json.dumps(dict(tokens, NOTICES="all", **{"12V_MODE": True})))):
            status, out, err = run(env, config)
            self.assertEqual(status, 2, err)
            self.assertEqual(out, "")
            self.assertIn("NOTICES", err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--carwatch", required=True)
    args, rest = parser.parse_known_args()
    CARWATCH = os.path.abspath(args.carwatch)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
