#!/usr/bin/env python3
"""End-to-end tests of `carwatch stream`: the built binary against the simulator's Fleet API,
whose streaming-configuration endpoints check each signed configuration with a verifier of their
own (tests/fakes/sim/jws.py) against the key `carwatch register` registered.

    python3 tests/e2e/test_stream_setup.py --carwatch build/carwatch [-v] [unittest names]

Each test registers the application (key made, published, registered), makes a throwaway server
certificate chain for the streaming name, and runs the command to its end."""

import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above
import test_e2e  # noqa: E402 - the binary and the throwaway CA, from the shared main
from processes import make_chain  # noqa: E402

DEADLINE = 60.0
CLIENT_ID = "carwatch-stream-client"
DOMAIN = "carwatch.example"
HOST = "car.carwatch.example"
VIN_TAIL = "…0000"
PAIRING = ("the application's key is not paired with the car; open https://tesla.com/_ak/%s on "
           "the phone that has the car's key, approve it in the Tesla app, then run this again"
           % DOMAIN)


class StreamSetup(unittest.TestCase):
    expected_problem = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="carwatch-stream-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workdir = os.path.join(self.dir, "run")
        os.mkdir(self.workdir)
        self.secret = "secret-" + secrets.token_hex(16)
        self.bot_token = "7012345678:AA" + secrets.token_urlsafe(24)
        self.refresh_token = "NA_" + secrets.token_hex(24)
        self.sim = processes.Simulator(
            test_e2e.CERTS, 1, self.bot_token, self.refresh_token,
            os.path.join(self.dir, "simulator.err"),
            args=["--fleet", "--client-id", CLIENT_ID, "--client-secret", self.secret,
                  "--app-domain", DOMAIN],
            ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.addCleanup(self.sim.stop)
        self.outputs = []
        self.chain, self.root = make_chain(os.path.join(self.dir, "pki"), HOST)
        self.chain_key = os.path.join(self.dir, "pki", "leaf.key")
        self.register()

    def env(self, **override):
        env = {k: v for k, v in os.environ.items()
               if k not in processes.SETTINGS and not k.startswith(("TELEMETRY_", "APP_DOMAIN"))}
        env.update(self.sim.fleet_settings(client_id=CLIENT_ID, client_secret=self.secret))
        env.update({"APP_DOMAIN": DOMAIN, "APP_DOMAIN_URL": self.sim.url("domain"),
                    "REGISTER_REGIONS": self.sim.url("owner"), "TELEMETRY_HOST": HOST,
                    "TELEMETRY_LISTEN": "127.0.0.1:8443", "TELEMETRY_CERT": self.chain,
                    "TELEMETRY_KEY": self.chain_key})
        env.update(override)
        return {k: v for k, v in env.items() if v is not None}

    def run_carwatch(self, *args, **override):
        proc = subprocess.run([test_e2e.CARWATCH, *args], cwd=self.workdir, env=self.env(**override),
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
        out, err = proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")
        self.outputs.append(out + err)
        return proc.returncode, out.splitlines(), err.splitlines()

    def register(self):
        self.run_carwatch("register")
        with open(os.path.join(self.workdir, "com.tesla.3p.public-key.pem")) as f:
            self.sim.call("POST", "/fleet/published", {"serve": "key", "pem": f.read()})
        status, out, err = self.run_carwatch("register")
        self.assertEqual(status, 0, "\n".join(out + err))

    def stream(self, *args, **override):
        return self.run_carwatch("stream", *args, **override)

    def telemetry(self, **set_):
        if set_:
            return self.sim.call("POST", "/fleet/telemetry", set_)
        return self.sim.call("GET", "/fleet/telemetry")

    def tearDown(self):
        issued = self.sim.call("GET", "/info")["issued_tokens"]
        with open(os.path.join(self.workdir, "private-key.pem")) as f:
            key_lines = [l for l in f.read().splitlines() if not l.startswith("-----")]
        for output in self.outputs:
            for secret in [self.secret, self.refresh_token, processes_vin()] + issued + key_lines:
                self.assertNotIn(secret, output, "a secret or the full VIN in the output")
        problems = [(r["listener"], r["problem"]) for r in self.sim.call("GET", "/problems")
                    if not (self.expected_problem and re.search(self.expected_problem,
                                                                r["problem"]))]
        self.assertEqual(problems, [], "requests the simulator found wrong")

    def test_an_awake_car_takes_the_signed_configuration_and_a_second_run_changes_nothing(self):
        self.sim.call("POST", "/car", {"state": "online"})
        status, out, err = self.stream()
        self.assertEqual((status, err), (0, []), "\n".join(out + err))
        self.assertEqual(out[0], "Sent: the car %s is to stream to %s:8443." % (VIN_TAIL, HOST))
        self.assertEqual(out[-1], "Synced: the car streams to %s:8443 while it is awake." % HOST)
        held = self.telemetry()
        self.assertEqual(held["refusals"], [])
        config = held["configs"][processes_vin()]["config"]
        self.assertEqual((config["hostname"], config["port"]), (HOST, 8443))
        self.assertEqual(config["ca"].strip(), self.root.strip())   # the chain after the leaf
        self.assertEqual(config["aud"], "com.tesla.fleet.TelemetryClient")
        self.assertEqual(config["fields"]["Gear"], {"interval_seconds": 1,
                                                    "resend_interval_seconds": 300})
        self.assertEqual(config["delivery_policy"], "latest")

        status, out, err = self.stream()
        self.assertEqual((status, out, err), (0, ["Nothing changed: the car %s streams to %s:8443 "
                                                  "as configured." % (VIN_TAIL, HOST)], []))
        self.assertEqual(self.telemetry()["created"], 1)
        status, out, _ = self.stream("--status")
        self.assertEqual(status, 0)
        self.assertRegex(out[0], r"^Synced: %s:8443, \d+ signals, valid until \d{4}-\d\d-\d\d\.$"
                         % re.escape(HOST))
        # `carwatch check` says so too, with what the running service noted of the stream.
        _, out, _ = self.run_carwatch("check")
        self.assertIn("[ OK ] car stream: synced, to %s:8443; no record has come yet" % HOST, out)
        with open(os.path.join(self.workdir, "stream-state.json"), "w") as f:
            f.write('{"last_record": %d}\n' % int(time.time()))
        _, out, _ = self.run_carwatch("check")
        self.assertIn("[ OK ] car stream: synced, to %s:8443; the last record came at " % HOST,
                      "\n".join(out))
        _, out, _ = self.run_carwatch("check", TELEMETRY_PORT="443")
        self.assertIn("[FAIL] car stream: the car is told to stream to %s:8443, not to %s:443 "
                      "(TELEMETRY_HOST, TELEMETRY_PORT); run 'carwatch stream'" % (HOST, HOST), out)
        status, out, err = self.stream("--remove")
        self.assertEqual((status, out, err), (0, ["Removed: the car %s streams no more." % VIN_TAIL],
                                              []))
        self.assertEqual(self.telemetry()["configs"], {})

    def test_an_asleep_car_takes_it_at_its_next_wake(self):
        self.sim.call("POST", "/car", {"state": "asleep"})
        status, out, err = self.stream()
        self.assertEqual((status, err), (0, []), "\n".join(out + err))
        self.assertEqual(out[-1], "The car is asleep: it takes the configuration at its next wake "
                                  "(which may take hours); 'carwatch stream --status' tells when "
                                  "it has.")
        status, out, _ = self.stream("--status")
        self.assertRegex(out[0], r"^Sent, not synced yet: ")

    def test_each_refusal_is_one_line_with_what_to_do(self):
        self.sim.call("POST", "/car", {"state": "online"})
        cases = [
            ({"key_paired": False}, PAIRING),
            ({"key_paired": True, "firmware": "2024.20.9 0a1b2c"},
             "the car's software 2024.20.9 0a1b2c is too old to stream (2024.26 or later is "
             "needed); install the car's updates, then run this again"),
            ({"firmware": "2025.2.6 abc", "limit_reached": True},
             "the car holds as many streaming configurations as it can (limit reached); remove "
             "another application's from the car, then run this again"),
        ]
        for control, line in cases:
            with self.subTest(line=line[:40]):
                self.telemetry(**control)
                status, out, err = self.stream()
                self.assertEqual((status, err), (1, ["carwatch stream: " + line]),
                                 "\n".join(out + err))

    def test_a_certificate_the_car_would_refuse_stops_before_any_request(self):
        other, _ = make_chain(os.path.join(self.dir, "other"), "elsewhere.example.org")
        no_root, _ = make_chain(os.path.join(self.dir, "noroot"), HOST, with_root=False)
        cases = [
            ({"TELEMETRY_CERT": other}, "the certificate in TELEMETRY_CERT is for "
             "elsewhere.example.org, not TELEMETRY_HOST %s; the car would refuse it: use a "
             "certificate for that name, or set TELEMETRY_HOST to one of its names" % HOST, 1),
            ({"TELEMETRY_CERT": no_root}, "TELEMETRY_CERT holds no root certificate after the "
             "server's own; the car is told the chain up to its root: append the issuing CA's "
             "certificates, root last", 1),
            ({"TELEMETRY_HOST": None}, "TELEMETRY_HOST is not set; set it to the public name the "
             "car connects to", 2),
            ({"TELEMETRY_LISTEN": None, "TELEMETRY_CERT": None, "TELEMETRY_KEY": None},
             "TELEMETRY_LISTEN is not set; set it and TELEMETRY_CERT, TELEMETRY_KEY for the "
             "receiver the car is to stream to", 2),
        ]
        before = len(self.sim.call("GET", "/requests"))
        for override, line, code in cases:
            with self.subTest(line=line[:40]):
                status, out, err = self.stream(**override)
                self.assertEqual((status, out, err), (code, [], ["carwatch stream: " + line]))
        self.assertEqual(len(self.sim.call("GET", "/requests")), before)

    def test_a_certificate_near_its_end_is_warned_of_and_a_foreign_name_refused(self):
        self.sim.call("POST", "/car", {"state": "online"})
        soon, _ = make_chain(os.path.join(self.dir, "soon"), HOST, days=10)
        status, out, err = self.stream(TELEMETRY_CERT=soon)
        self.assertEqual(status, 0, "\n".join(out + err))
        self.assertRegex(out[0], r"^Warning: the certificate expires on \d{4}-\d\d-\d\d, in less "
                                 r"than 30 days; renew it soon")
        # A name outside the application's domain: the Fleet API refuses the configuration.
        foreign, _ = make_chain(os.path.join(self.dir, "foreign"), "car.elsewhere.org")
        status, out, err = self.stream(TELEMETRY_CERT=foreign, TELEMETRY_HOST="car.elsewhere.org")
        self.assertEqual(status, 1, "\n".join(out + err))
        self.assertEqual(err, ["carwatch stream: the configuration was refused (HTTP 400: "
                               "invalid_config (hostname domain does not match with partner "
                               "account)); TELEMETRY_HOST must be a name under the application's "
                               "domain (APP_DOMAIN)"])

    def test_the_owner_api_has_no_streaming(self):
        status, out, err = self.stream(CLIENT_ID=None, REFRESH_TOKEN=self.refresh_token,
                                       TELEMETRY_LISTEN=None)
        self.assertEqual((status, out), (2, []))
        self.assertEqual(err, ["carwatch stream: streaming needs the Fleet API (CLIENT_ID); the "
                               "owner API has no streaming"])


def processes_vin():
    from sim.car import VIN
    return VIN


if __name__ == "__main__":
    sys.argv[0] = __file__
    test_e2e.main()
