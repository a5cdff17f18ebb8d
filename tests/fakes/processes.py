"""The simulator and carwatch as child processes: started, read, waited on and stopped.

Shared by the end-to-end tests, the fault soak and the simulator's own --carwatch child. Every
wait here polls for an event (a line, an answer, a process gone) and gives up at a deadline;
none sleeps for a fixed time and hopes.
"""

import base64
import json
import os
import select
import signal
import subprocess
import sys
import time
import urllib.request

FAKES = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(FAKES, "simulator.py")
GEN_CERTS = os.path.join(FAKES, "gen-certs.sh")

# The environment variables carwatch reads its settings from.
SETTINGS = ("TELE_KEY", "REFRESH_TOKEN", "12V_MODE", "OWNER_API_URL", "AUTH_URL", "BOT_API_URL",
            "SSL_CERT_FILE", "CARWATCH_TIME_SCALE", "CLIENT_ID", "CLIENT_SECRET", "ACCESS_TOKEN",
            "REDIRECT_URI", "REGION_URL", "AUTHORIZE_URL", "OWNER_CHAT_ID", "LOGBOOK",
            "KWH_PRICE", "NOTICES", "VIN", "CARWATCH_DRAW", "AWAKE_READ_MINUTES", "MQTT_URL",
            "MQTT_USER", "MQTT_PASSWORD", "MQTT_CA", "MQTT_TOPIC", "MQTT_DISCOVERY",
            "MQTT_LOCATION", "TELEMETRY_LISTEN", "TELEMETRY_CERT", "TELEMETRY_KEY",
            "TELEMETRY_CAR_CA", "TELEMETRY_SILENT_MINUTES", "CARWATCH_STREAM")


class Timeout(AssertionError):
    """A wait reached its deadline. An AssertionError, so a test that waits fails with it."""


def poll(probe, until, check=None, interval=0.05):
    """Calls `probe` until it gives something true and returns that, or None once time.monotonic()
    passes `until`. `check`, when given, runs before every probe and may raise to break off."""
    while True:
        if check is not None:
            check()
        value = probe()
        if value:
            return value
        if time.monotonic() > until:
            return None
        time.sleep(interval)


def wait_for(what, probe, timeout, describe=lambda: "", check=None):
    """`probe`'s first true value within `timeout` seconds; Timeout naming `what` otherwise."""
    value = poll(probe, time.monotonic() + timeout, check)
    if not value:
        raise Timeout("no %s within %g s%s" % (what, timeout, describe()))
    return value


def gen_certs(directory, quiet=False):
    """The throwaway CA and server certificates (gen-certs.sh) in `directory`."""
    out = subprocess.DEVNULL if quiet else None
    subprocess.run(["sh", GEN_CERTS, directory], check=True, stdout=out, stderr=out)


def gone(pid):
    """The process has ended (a zombie counts: it runs no more)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def resumption_problems(handshakes, car_host="owner"):
    """What is wrong with a run's TLS handshakes (Simulator.handshakes()), as a list of texts.
    Every connection is fresh, but after the first to the car's host and to the Bot API most
    resume their session; the token requests always make a full handshake. The share is not
    held to the 9 in 10 that scripts/bench-wire measures over a day: two connections to a host
    that start together both offer the one ticket kept, the second sometimes gets a full
    handshake, and how often two meet depends on the machine's load, which a test must not."""
    problems = []
    if True in handshakes.get("auth", []):
        problems.append("a token request resumed a session: %r" % handshakes["auth"])
    for host in (car_host, "bot"):
        later = handshakes.get(host, [])[1:]
        if not later or later.count(True) < 0.75 * len(later):
            problems.append("%s: fewer than 3 in 4 handshakes after the first resumed: %r"
                            % (host, handshakes.get(host)))
    return problems


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_chain(folder, name, days=365, with_root=True):
    """A root CA and a leaf for `name` signed by it (EC P-256): chain.pem is the leaf followed by
    the root (unless `with_root` is false), leaf.key its key. Returns (chain path, root PEM)."""
    os.makedirs(folder, exist_ok=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "root.key", "-out", "root.pem", "-days", "3650", "-subj", "/CN=Owner Root",
            cwd=folder)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=" + name, cwd=folder)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:%s\n" % name)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key",
            "-CAcreateserial", "-out", "leaf.pem", "-days", str(days), "-extfile", "ext.cnf",
            cwd=folder)
    with open(os.path.join(folder, "leaf.pem")) as f:
        leaf = f.read()
    with open(os.path.join(folder, "root.pem")) as f:
        root = f.read()
    path = os.path.join(folder, "chain.pem")
    with open(path, "w") as f:
        f.write(leaf + (root if with_root else ""))
    return path, root


APP_DOMAIN = "carwatch.example"        # the simulator's application domain unless told another
TELEMETRY_HOST = "car.carwatch.example"


def set_up_stream(sim, binary, workdir, logdir, settings, car_certs, app_domain=APP_DOMAIN,
                  host=TELEMETRY_HOST):
    """The owner's steps to the car's stream against the simulator's Fleet API (started with
    --fleet, a client secret and --stream): a certificate chain for `host` up to its root,
    carwatch's receiver on a free port, `carwatch register` (the key published on the
    application's domain between its two runs), then `carwatch stream` with the car awake, which
    must end synced. The commands' output goes to commands.log in `logdir`. Returns the settings
    to add to `settings` for the service; RuntimeError when a step fails."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    chain, _ = make_chain(os.path.join(logdir, "pki"), host)
    added = {"APP_DOMAIN": app_domain, "APP_DOMAIN_URL": sim.url("domain"),
             "REGISTER_REGIONS": sim.url("owner"), "TELEMETRY_HOST": host,
             "TELEMETRY_LISTEN": "127.0.0.1:%d" % port, "TELEMETRY_CERT": chain,
             "TELEMETRY_KEY": os.path.join(logdir, "pki", "leaf.key"),
             "TELEMETRY_CAR_CA": os.path.join(car_certs, "car-ca.pem")}
    env = {k: v for k, v in os.environ.items()
           if k not in SETTINGS and not k.startswith(("TELEMETRY_", "APP_"))}
    env.update(settings)
    env.update(added)

    def command(name, must):
        proc = subprocess.run([binary, name], cwd=workdir, env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        out = (proc.stdout + proc.stderr).decode("utf-8", "replace")
        with open(os.path.join(logdir, "commands.log"), "a") as f:
            f.write("$ carwatch %s (status %d)\n%s\n" % (name, proc.returncode, out))
        if must and proc.returncode != 0:
            raise RuntimeError("carwatch %s ended with status %d: %s" %
                               (name, proc.returncode, out[-500:]))
        return out

    os.makedirs(workdir, exist_ok=True)
    command("register", False)
    with open(os.path.join(workdir, "com.tesla.3p.public-key.pem")) as f:
        sim.call("POST", "/fleet/published", {"serve": "key", "pem": f.read()})
    command("register", True)
    sim.call("POST", "/car", {"state": "online"})
    lines = command("stream", True).splitlines()
    if not lines or not lines[-1].startswith("Synced"):
        raise RuntimeError("carwatch stream did not end synced: " + "\n".join(lines[-5:]))
    return added


class Simulator:
    """tests/fakes/simulator.py as a child: its ports, its control API, its end.

    It ends when its stdin closes, so a driver that dies leaves nothing behind."""

    def __init__(self, certs, time_scale, bot_token, refresh_token, stderr_path, args=(),
                 ready_timeout=30.0, call_timeout=30.0):
        self.scale = time_scale
        # The files the bot uploads land beside the simulator's error output.
        self.uploads_dir = os.path.join(os.path.dirname(os.path.abspath(stderr_path)), "uploads")
        self.bot_token = bot_token
        self.refresh_token = refresh_token
        self.certs = certs
        self.call_timeout = call_timeout
        self._stderr = open(stderr_path, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, SIMULATOR, "--certs", certs, "--time-scale", "%g" % time_scale,
             "--bot-token", bot_token, "--refresh-token", refresh_token,
             "--uploads", self.uploads_dir, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr)
        ready, _, _ = select.select([self.proc.stdout], [], [], ready_timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.stop()
            raise RuntimeError("the simulator named no ports")
        self.ports = json.loads(line)

    def url(self, name):
        return "https://127.0.0.1:%d" % self.ports[name]

    def urls(self):
        """Every HTTPS listener's base URL: owner, auth, bot (and in Fleet mode eu, authorize)."""
        return {name: self.url(name) for name in self.ports if name != "control"}

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.ports["control"], path),
                                         data=data, method=method)
        with urllib.request.urlopen(request, timeout=self.call_timeout) as answer:
            return json.loads(answer.read())

    def uploads(self, since=0):
        """The files the bot uploaded, as GET /uploads lists them."""
        return self.call("GET", "/uploads?since=%d" % since)

    def wait_uploads(self, count, since=0, timeout=30.0):
        """The first `count` uploads from `since` on, once that many have arrived."""
        def arrived():
            uploads = self.uploads(since)
            return uploads[:count] if len(uploads) >= count else None
        return wait_for("%d upload(s)" % count, arrived, timeout,
                        lambda: ": %s" % [u["file_name"] for u in self.uploads(since)])

    def upload_bytes(self, n):
        """The bytes of upload `n` (its "n" in uploads())."""
        return base64.b64decode(self.call("GET", "/upload?n=%d" % n)["b64"])

    def carwatch_settings(self):
        """The environment that points carwatch at this simulator."""
        return carwatch_settings(self.urls(), os.path.join(self.certs, "ca.pem"), self.bot_token,
                                 self.refresh_token, self.scale)

    def fleet_settings(self, **fleet):
        """The environment that points carwatch in Fleet mode at this simulator (started with
        --fleet); `fleet` as fleet_settings takes it."""
        return fleet_settings(self.urls(), os.path.join(self.certs, "ca.pem"), self.bot_token,
                              self.refresh_token, self.scale, **fleet)

    def handshakes(self):
        """{listener: [whether each request's TLS handshake resumed a session, in arrival
        order]}, from the request log."""
        by_listener = {}
        for r in self.call("GET", "/requests"):
            by_listener.setdefault(r["listener"], []).append(r["resumed"])
        return by_listener

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


def carwatch_settings(urls, ca_file, bot_token, refresh_token, time_scale=None):
    """carwatch's settings for simulated services at `urls` ({"owner", "auth", "bot"}); no
    CARWATCH_TIME_SCALE when `time_scale` is None."""
    env = {"TELE_KEY": bot_token, "REFRESH_TOKEN": refresh_token,
           "OWNER_API_URL": urls["owner"], "AUTH_URL": urls["auth"], "BOT_API_URL": urls["bot"],
           "SSL_CERT_FILE": ca_file}
    if time_scale is not None:
        env["CARWATCH_TIME_SCALE"] = "%g" % time_scale
    return env


def fleet_settings(urls, ca_file, bot_token, refresh_token, time_scale=None, client_id=None,
                   client_secret="", redirect_uri=""):
    """carwatch's settings for the simulator's Fleet mode: the client ID, the token and sign-in
    hosts, and REGION_URL at the North America host with no OWNER_API_URL, so that carwatch looks
    its regional host up; no REFRESH_TOKEN when `refresh_token` is None."""
    if not client_id:
        raise ValueError("Fleet mode needs the client ID the simulator was given")
    env = {"TELE_KEY": bot_token, "CLIENT_ID": client_id, "AUTH_URL": urls["auth"],
           "AUTHORIZE_URL": urls["authorize"], "REGION_URL": urls["owner"],
           "BOT_API_URL": urls["bot"], "SSL_CERT_FILE": ca_file}
    if refresh_token is not None:
        env["REFRESH_TOKEN"] = refresh_token
    if client_secret:
        env["CLIENT_SECRET"] = client_secret
    if redirect_uri:
        env["REDIRECT_URI"] = redirect_uri
    if time_scale is not None:
        env["CARWATCH_TIME_SCALE"] = "%g" % time_scale
    return env


class Carwatch:
    """The carwatch binary in a working directory of its own, its output in a file.

    `settings` are its environment variables over the inherited environment; with `clean_env`
    every setting the caller did not give is taken out first (a test's run must not pick up the
    caller's 12V_MODE, say). `new_session` puts it in a session of its own, out of reach of the
    terminal's Ctrl-C and hangup: whoever starts it that way must stop it."""

    def __init__(self, binary, workdir, output_path, settings, clean_env=True, append=False,
                 new_session=False):
        env = {k: v for k, v in os.environ.items() if not (clean_env and k in SETTINGS)}
        env.update(settings)
        os.makedirs(workdir, exist_ok=True)
        self.workdir = workdir
        self.output_path = output_path
        self._out = open(output_path, "ab" if append else "wb")
        self.proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT,
                                     start_new_session=new_session)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def lines(self):
        return self.output().splitlines()

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=30.0):
        """SIGTERM, then its exit status (a sanitizer's report at exit makes it non-zero); killed
        when it has not ended within `timeout` seconds."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode
