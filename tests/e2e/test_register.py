#!/usr/bin/env python3
"""End-to-end tests of `carwatch register`: the built binary against the simulator's Fleet API
(its partner token, partner accounts in two regions, and the application's domain serving the
public key), over real HTTPS with a throwaway CA.

    python3 tests/e2e/test_register.py --carwatch build/carwatch [-v] [unittest names]

A registration runs to its end by itself, so every test waits only for the process. After each
test: neither the client secret, nor a partner token, nor the private key in anything printed,
and the simulator found no request wrong."""

import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import processes  # noqa: E402 - found through the line above
import test_e2e  # noqa: E402 - the binary and the throwaway CA, from the shared main

DEADLINE = 60.0     # real seconds for one run; each request has its own 30-second limit
CLIENT_ID = "carwatch-register-client"
DOMAIN = "carwatch.example"
KEY_URL = "https://%s/.well-known/appspecific/com.tesla.3p.public-key.pem" % DOMAIN
CLOSED = "https://127.0.0.1:9"  # the discard port: nothing listens there
AGAIN = "then run 'carwatch register' again"
DONE = "Done. Next: run 'carwatch login' to sign in with the Tesla account of the car."


class Register(unittest.TestCase):
    expected_problem = None   # requests the simulator may find wrong, made wrong on purpose

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="carwatch-register-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workdir = os.path.join(self.dir, "run")
        os.mkdir(self.workdir)
        self.secret = "secret-" + secrets.token_hex(16)
        self.sim = processes.Simulator(
            test_e2e.CERTS, 1, "7012345678:AA" + secrets.token_urlsafe(24),
            "NA_" + secrets.token_hex(24), os.path.join(self.dir, "simulator.err"),
            args=["--fleet", "--client-id", CLIENT_ID, "--client-secret", self.secret,
                  "--app-domain", DOMAIN],
            ready_timeout=DEADLINE, call_timeout=DEADLINE)
        self.addCleanup(self.sim.stop)
        self.na, self.eu = self.sim.url("owner"), self.sim.url("eu")
        self.outputs = []

    def register(self, **override):
        """`carwatch register` in the working directory: (status, stdout lines, stderr lines)."""
        env = {k: v for k, v in os.environ.items()
               if k not in processes.SETTINGS + ("APP_DOMAIN", "APP_DOMAIN_URL",
                                                 "REGISTER_REGIONS")}
        env.update({"CLIENT_ID": CLIENT_ID, "CLIENT_SECRET": self.secret, "APP_DOMAIN": DOMAIN,
                    "APP_DOMAIN_URL": self.sim.url("domain"), "AUTH_URL": self.sim.url("auth"),
                    "REGISTER_REGIONS": self.na,
                    "SSL_CERT_FILE": os.path.join(test_e2e.CERTS, "ca.pem")})
        env.update(override)
        env = {k: v for k, v in env.items() if v is not None}
        proc = subprocess.run([test_e2e.CARWATCH, "register"], cwd=self.workdir, env=env,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
        out, err = proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")
        self.outputs.append(out + err)
        return proc.returncode, out.splitlines(), err.splitlines()

    def path(self, name):
        return os.path.join(self.workdir, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def publish(self, serve="key"):
        body = {"serve": serve}
        if serve == "key":
            body["pem"] = self.read("com.tesla.3p.public-key.pem")
        self.sim.call("POST", "/fleet/published", body)

    def partner(self):
        return self.sim.call("GET", "/fleet/partner")

    def tearDown(self):
        secrets_seen = [self.secret] + self.partner()["partner_tokens"]
        if os.path.exists(self.path("private-key.pem")):
            key = self.read("private-key.pem")
            secrets_seen += [line for line in key.splitlines() if not line.startswith("-----")]
        for output in self.outputs:
            for secret in secrets_seen:
                self.assertNotIn(secret, output, "a secret in the output")
        problems = [(r["listener"], r["problem"]) for r in self.sim.call("GET", "/problems")
                    if not (self.expected_problem and re.search(self.expected_problem,
                                                                r["problem"]))]
        self.assertEqual(problems, [], "requests the simulator found wrong")

    def test_a_first_run_makes_the_key_and_stops_until_it_is_published(self):
        status, out, err = self.register()
        self.assertEqual(status, 1, "\n".join(out + err))
        self.assertEqual(out[0], "Key: made a new key pair; the private key is in private-key.pem "
                                 "(readable by this user only): keep it secret and back it up.")
        self.assertEqual(out[1], "Public key (also in com.tesla.3p.public-key.pem), to be "
                                 "published at %s:" % KEY_URL)
        public = self.read("com.tesla.3p.public-key.pem")
        self.assertEqual("\n".join(out[2:]) + "\n", public)
        self.assertRegex(public, r"^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+"
                                 r"-----END PUBLIC KEY-----\n$")
        self.assertEqual(err, ["carwatch register: %s answers HTTP 404, nothing is published "
                               "there: publish com.tesla.3p.public-key.pem at that address, %s"
                               % (KEY_URL, AGAIN)])
        self.assertEqual(stat.S_IMODE(os.stat(self.path("private-key.pem")).st_mode), 0o600)
        self.assertIn("-----BEGIN PRIVATE KEY-----", self.read("private-key.pem"))
        self.assertEqual(self.partner()["partner_tokens"], [])
        self.assertEqual(sorted(os.listdir(self.workdir)),
                         ["com.tesla.3p.public-key.pem", "private-key.pem"])

    def test_a_published_key_registers_and_a_second_run_says_all_is_done(self):
        self.register()
        key = self.read("private-key.pem")
        self.publish()
        status, out, err = self.register()
        self.assertEqual((status, err), (0, []), "\n".join(out + err))
        self.assertEqual(out[0], "Key: private-key.pem is there already; it is kept.")
        self.assertEqual(out[-3:], ["Published: %s serves this key." % KEY_URL,
                                    "Region %s: registered %s." % (self.na, DOMAIN), DONE])
        status, out, err = self.register()
        self.assertEqual((status, err), (0, []), "\n".join(out + err))
        self.assertEqual(out[-2:], ["Region %s: %s is registered already, with this key."
                                    % (self.na, DOMAIN), DONE])
        # The second run looked, and registered nothing again; the key is the first one.
        self.assertEqual(self.partner()["registrations"], {"na": 1})
        self.assertEqual(self.read("private-key.pem"), key)

    def test_a_published_key_that_is_not_this_one_stops_before_any_region(self):
        self.register()
        self.publish("other")
        status, out, err = self.register()
        self.assertEqual(status, 1, "\n".join(out + err))
        self.assertEqual(err, ["carwatch register: %s serves another key than private-key.pem's: "
                               "publish com.tesla.3p.public-key.pem there (or put the private key "
                               "of the published one in private-key.pem), %s" % (KEY_URL, AGAIN)])
        self.assertEqual(self.partner()["partner_tokens"], [])

    def test_a_key_address_that_cannot_be_reached_says_so(self):
        status, out, err = self.register(APP_DOMAIN_URL=CLOSED)
        self.assertEqual(status, 1, "\n".join(out + err))
        self.assertEqual(len(err), 1, err)
        self.assertRegex(err[0], r"^carwatch register: %s cannot be fetched \(.+\): publish "
                                 r"com\.tesla\.3p\.public-key\.pem at that address, %s$"
                         % (re.escape(KEY_URL), re.escape(AGAIN)))

    def test_a_region_that_refuses_fails_alone_and_a_later_run_finishes_the_other(self):
        self.register()
        self.publish()
        refusal = "Validation failed: Public key hash has already been taken"
        self.sim.call("POST", "/fleet/partner", {"refuse": {"eu": {"status": 422,
                                                                  "error": refusal}}})
        both = self.na + "," + self.eu
        status, out, err = self.register(REGISTER_REGIONS=both)
        self.assertEqual(status, 1, "\n".join(out + err))
        self.assertEqual(out[-1], "Region %s: registered %s." % (self.na, DOMAIN))
        self.assertEqual(err, ["carwatch register: region %s refused to register %s (HTTP 422: %s)"
                               ": check the application on developer.tesla.com (its allowed "
                               "origin and client ID), %s" % (self.eu, DOMAIN, refusal, AGAIN)])
        self.sim.call("POST", "/fleet/partner", {"refuse": {"eu": None}})
        status, out, err = self.register(REGISTER_REGIONS=both)
        self.assertEqual((status, err), (0, []), "\n".join(out + err))
        self.assertEqual(out[-3:], ["Region %s: %s is registered already, with this key."
                                    % (self.na, DOMAIN),
                                    "Region %s: registered %s." % (self.eu, DOMAIN), DONE])
        self.assertEqual(self.partner()["registrations"], {"na": 1, "eu": 1})

    def test_a_wrong_client_secret_is_one_line_for_all_regions(self):
        self.expected_problem = r"^not the application's client_secret$"
        self.register()
        self.publish()
        status, out, err = self.register(CLIENT_SECRET="not-the-secret-0123",
                                         REGISTER_REGIONS=self.na + "," + self.eu)
        self.assertEqual(status, 1, "\n".join(out + err))
        self.assertEqual(err, ["carwatch register: region %s: the partner token was refused "
                               "(HTTP 401: invalid_client (We don't recognize this client_id and "
                               "client_secret combination)): check CLIENT_ID and CLIENT_SECRET "
                               "against the application on developer.tesla.com, %s"
                               % (self.na, AGAIN)])
        self.assertEqual(self.partner()["registrations"], {})
        self.assertNotIn("not-the-secret-0123", "\n".join(out + err))

    def test_settings_that_allow_no_registration_are_one_line_and_status_2(self):
        cases = [
            ({"CLIENT_ID": None}, "registering is for the Fleet API: set CLIENT_ID to your "
                                  "application's client ID"),
            ({"CLIENT_SECRET": None}, "set CLIENT_SECRET to your application's client secret "
                                      "(developer.tesla.com)"),
            ({"APP_DOMAIN": None}, "set APP_DOMAIN to your application's domain, the root of its "
                                   "allowed origin (such as carwatch.example.com)"),
        ]
        for override, line in cases:
            with self.subTest(override=override):
                status, out, err = self.register(**override)
                self.assertEqual((status, out, err), (2, [], ["carwatch register: " + line]))
        status, out, err = self.register(APP_DOMAIN="https://" + DOMAIN + "/")
        self.assertEqual((status, out), (2, []))
        self.assertEqual(err, ["carwatch: APP_DOMAIN must be your application's domain alone, "
                               "such as carwatch.example.com (no https://, port or path)"])
        self.assertEqual(os.listdir(self.workdir), [])


if __name__ == "__main__":
    sys.argv[0] = __file__
    # The shared main runs the tests of the module it finds as __main__: this one.
    test_e2e.main()
