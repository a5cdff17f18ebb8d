#!/usr/bin/env python3
"""The systemd units in deploy/ (carwatch.service, and carwatch@.service for one instance per
car) as systemd reads them: `systemd-analyze verify` on a copy whose ExecStart names the built
binary (verify insists on an executable there), judged by its output as well as its status,
since it reports unknown directives and refused assignments as warnings and still exits 0; and
`systemd-analyze security` must rate their exposure 2.5 or less. The template differs from the
plain unit only where an instance needs its own directory, so the two stay hardened alike.

The hardening must not break what carwatch does: the logbook's end-to-end tests (a day with
drives, charges, restarts, the picture and the CSV files), a day streamed by the car to the
receiver carwatch starts (binding its port, accepting the car, reading its certificate, key and
car CA bundle) and a `carwatch check` whose name lookups go through the resolver's thread run
under strace as an unprivileged user, and every system call, socket family and bound port of
carwatch and its helpers must pass the unit's filters (the port with the README's drop-in for
it), and nothing may be written outside the working directory (tests/deploy/syscalls.py reads
the trace). The README's drop-ins (another port; a port under 1024, with the one capability it
needs) verify on both units and keep them within the exposure; the low port's really binds with
the credentials it gives, and would not without its PrivateUsers=no (run as root only). Beside it, the unit's RestartPreventExitStatus must hold the status carwatch ends with
on an unusable config.json, or systemd would restart it every minute for ever.

Exits 77 (skipped) when the machine has no systemd-analyze and everything else passed."""

import argparse
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import syscalls  # noqa: E402 - the trace reader beside this file

README = os.path.join(ROOT, "README.md")
UNIT = os.path.join(ROOT, "deploy", "carwatch.service")
TEMPLATE = os.path.join(ROOT, "deploy", "carwatch@.service")
CARWATCH = None
SANITIZED = False
ANALYZE = shutil.which("systemd-analyze")
STRACE = shutil.which("strace")
MOST_EXPOSED = 2.5
# The lines by which an instance differs from the plain unit: its own directory, its name.
INSTANCE_LINES = ("Description=", "StateDirectory=", "WorkingDirectory=")
DEFAULT_PORT = 8443  # the stream's port that the units allow


def readme_dropins():
    """The drop-ins the README shows for the stream's port: {port: text}, from its `ini` blocks
    that set SocketBindAllow=."""
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```ini\n(.*?)^```", f.read(), re.M | re.S)
    found = {}
    for block in blocks:
        ports = re.findall(r"^SocketBindAllow=tcp:(\d+)$", block, re.M)
        if ports:
            found[int(ports[-1])] = block
    return found


def with_port(dropin, port):
    """A drop-in of the README's for another port."""
    return re.sub(r"^SocketBindAllow=tcp:\d+$", "SocketBindAllow=tcp:%d" % port, dropin,
                  flags=re.M)


def committed_unit(path=UNIT):
    with open(path, encoding="utf-8") as f:
        return f.read()


def runnable(unit, binary):
    """The unit with its one ExecStart pointed at `binary`."""
    lines = unit.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("ExecStart=")]
    assert len(starts) == 1, "the unit should have one ExecStart line, has %d" % len(starts)
    lines[starts[0]] = "ExecStart=%s\n" % binary
    return "".join(lines)


def saved(work, unit, name, dropin=None):
    """`unit` saved as `name` in `work`, with `dropin` in its drop-in directory; its path."""
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(unit)
    if dropin is not None:
        os.mkdir(path + ".d")
        with open(os.path.join(path + ".d", "override.conf"), "w", encoding="utf-8") as f:
            f.write(dropin)
    return path


def complaints(unit, name="carwatch.service", dropin=None):
    """What `systemd-analyze verify` says about `unit` (saved as `name`, with `dropin`): the
    lines that concern it, and its status when not 0. Lines about other units (a dependency's
    own file on this machine) are not the unit's fault and are left out."""
    with tempfile.TemporaryDirectory() as work:
        path = saved(work, unit, name, dropin)
        env = dict(os.environ, SYSTEMD_LOG_COLOR="0", SYSTEMD_COLORS="0", LC_ALL="C")
        proc = subprocess.run([ANALYZE, "verify", path], capture_output=True, text=True,
                              env=env, timeout=120)
        out = (proc.stdout + proc.stderr).splitlines()
        found = [line for line in out if work in line or name in line]
        if proc.returncode != 0:
            found.append("systemd-analyze verify exited with status %d" % proc.returncode)
        others = [line for line in out if line not in found]
        if others:
            print("systemd-analyze verify, about other units:\n  " + "\n  ".join(others))
        return found


def exposure(unit, name="carwatch.service", dropin=None):
    """`systemd-analyze security --offline`'s overall exposure of `unit` (saved as `name`, with
    `dropin`)."""
    with tempfile.TemporaryDirectory() as work:
        path = saved(work, unit, name, dropin)
        env = dict(os.environ, SYSTEMD_LOG_COLOR="0", SYSTEMD_COLORS="0", LC_ALL="C")
        proc = subprocess.run([ANALYZE, "security", "--offline=true", "--no-pager", path],
                              capture_output=True, text=True, env=env, timeout=120)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", proc.stdout)
        if not m:
            raise AssertionError("no exposure in:\n" + proc.stdout + proc.stderr)
        return float(m.group(1))


UNITS = (("carwatch.service", UNIT, "carwatch.service"),
         ("carwatch@.service", TEMPLATE, "carwatch@second.service"))


@unittest.skipIf(ANALYZE is None, "no systemd-analyze on this machine")
class Verify(unittest.TestCase):
    def test_the_units_draw_no_complaint(self):
        for label, path, name in UNITS:
            unit = runnable(committed_unit(path), CARWATCH)
            # A directive left commented for the administrator to switch on
            # (`#Environment=TZ=...`) must be right as well.
            switched_on = re.sub(r"^#(?=[A-Za-z]+=)", "", unit, flags=re.M)
            self.assertNotEqual(switched_on, unit, "no commented directive found in " + label)
            for what, text in (("as committed", unit), ("commented directives on", switched_on)):
                self.assertEqual(complaints(text, name), [], "%s, %s" % (label, what))
            for port, dropin in readme_dropins().items():
                self.assertEqual(complaints(unit, name, dropin), [],
                                 "%s with the README's drop-in for port %d" % (label, port))

    def test_the_units_are_hardened(self):
        for label, path, name in UNITS:
            with self.subTest(label):
                figures = [("as committed", exposure(committed_unit(path), name))]
                for port, dropin in sorted(readme_dropins().items()):
                    figures.append(("with the README's drop-in for port %d" % port,
                                    exposure(committed_unit(path), name, dropin)))
                print("\n" + "\n".join("exposure of %s %s: %.1f" % (label, what, figure)
                                        for what, figure in figures))
                for what, figure in figures:
                    self.assertLessEqual(figure, MOST_EXPOSED, what)
        # The figure is read right: the unit without its hardening rates far worse.
        bare = re.sub(r"^(CapabilityBoundingSet|SystemCallFilter|PrivateUsers|Protect\w+|"
                      r"Restrict\w+|Private\w+)=.*\n", "", committed_unit(), flags=re.M)
        self.assertGreater(exposure(bare), MOST_EXPOSED)

    def test_the_filters_are_read_right(self):
        # Without this the traced run below could pass with a reader that refuses nothing.
        self.assertEqual(syscalls.refused_calls({"read", "mount", "setrlimit", "reboot"}, UNIT),
                         ["mount", "reboot", "setrlimit"])
        self.assertEqual(syscalls.refused_families({"AF_INET", "AF_NETLINK"}, UNIT),
                         ["AF_NETLINK"])

    def test_a_directory_change_split_by_strace_still_counts(self):
        # A busy machine splits calls in two; the child's directory is known all the same.
        trace = syscalls.parse([
            '100 clone3({flags=CLONE_VM|CLONE_VFORK}, 88) = 101',
            '101 chdir("/w/run" <unfinished ...>',
            '100 wait4(101, <unfinished ...>',
            '101 <... chdir resumed>) = 0',
            '101 execve("/x/carwatch", ["/x/carwatch"], 0x0 /* 1 vars */) = 0',
            '101 openat(AT_FDCWD, "carwatch.db", O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 3',
            '101 openat(AT_FDCWD, "/w/run/carwatch.db-wal", O_RDWR|O_CREAT, 0644) = 4',
            '101 openat(AT_FDCWD, "/etc/elsewhere", O_WRONLY|O_CREAT, 0644) = 5'])
        self.assertEqual(trace.written["carwatch"], {"/etc/elsewhere"})

    def test_a_socket_split_by_strace_still_names_its_protocol(self):
        # Its descriptor on the resumed half, the bind still knows it for TCP.
        trace = syscalls.parse([
            '101 execve("/x/carwatch-stream", ["/x/carwatch-stream"], 0x0 /* 1 vars */) = 0',
            '101 socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP <unfinished ...>',
            '102 futex(0x1, FUTEX_WAKE, 1) = 0',
            '101 <... socket resumed>) = 7',
            '101 socket(AF_INET6, SOCK_DGRAM|SOCK_CLOEXEC, IPPROTO_UDP) = 8',
            '101 bind(7, {sa_family=AF_INET, sin_port=htons(8443), sin_addr=inet_addr("0.0.0.0")}'
            ', 16) = 0',
            '101 bind(8, {sa_family=AF_INET6, sin6_port=htons(53), sin6_flowinfo=htonl(0)}'
            ', 28) = 0'])
        self.assertEqual(trace.bound["carwatch-stream"],
                         {("AF_INET", "tcp", 8443), ("AF_INET6", "udp", 53)})

    def test_a_broken_unit_is_caught(self):
        # Without this the check above could pass on a machine whose verify says nothing.
        breakages = {
            "unknown directive": "Frobnicate=yes",
            "a variable no process can receive": "Environment=12V_MODE=true",
        }
        unit = runnable(committed_unit(), CARWATCH)
        for what, line in breakages.items():
            broken = unit.replace("[Service]\n", "[Service]\n%s\n" % line, 1)
            self.assertNotEqual(complaints(broken), [], what)
        # ... nor one that reads no drop-in.
        self.assertNotEqual(complaints(unit, dropin="[Service]\nSocketBindAllow=tcp:99999\n"),
                            [], "a port out of range in a drop-in")


class Template(unittest.TestCase):
    def test_an_instance_differs_only_in_its_name_and_directory(self):
        def service_lines(text):
            return [line for line in text.splitlines()
                    if line and not line.startswith("#")]
        plain, template = service_lines(committed_unit()), service_lines(committed_unit(TEMPLATE))
        self.assertEqual([l for l in plain if not l.startswith(INSTANCE_LINES)],
                         [l for l in template if not l.startswith(INSTANCE_LINES)])
        changed = [l for l in template if l.startswith(INSTANCE_LINES)]
        self.assertEqual(len(changed), len(INSTANCE_LINES), changed)
        self.assertIn("StateDirectory=carwatch/%i", changed)
        self.assertIn("WorkingDirectory=/var/lib/carwatch/%i", changed)


class Binding(unittest.TestCase):
    """The ports a process of the unit may bind, as systemd reads SocketBindAllow= and
    SocketBindDeny= (the traced run below checks what carwatch binds against the same reading)."""

    def test_the_units_allow_the_streams_port_alone_and_the_readme_moves_it(self):
        dropins = readme_dropins()
        low = [p for p in dropins if p < 1024]
        other = [p for p in dropins if p >= 1024]
        self.assertEqual((len(low), len(other)), (1, 1), sorted(dropins))
        low, other = dropins[low[0]], dropins[other[0]]
        v4, v6 = "AF_INET", "AF_INET6"
        cases = [  # drop-in, bind, refused
            (None, (v4, "tcp", DEFAULT_PORT), False),
            (None, (v6, "tcp", DEFAULT_PORT), False),
            (None, (v4, "udp", DEFAULT_PORT), True),
            (None, (v4, "tcp", DEFAULT_PORT + 1), True),
            (None, (v6, "tcp", 443), True),
            (None, (v4, None, DEFAULT_PORT), True),
            (with_port(other, 9443), (v6, "tcp", 9443), False),
            (with_port(other, 9443), (v4, "tcp", DEFAULT_PORT), True),
            (low, (v4, "tcp", 443), False),
            (low, (v6, "tcp", 443), False),
            (low, (v4, "tcp", DEFAULT_PORT), True),
        ]
        for label, path, _ in UNITS:
            for dropin, bind, refused in cases:
                with self.subTest(label, dropin=bool(dropin), bind=bind):
                    texts = [committed_unit(path)] + ([dropin] if dropin else [])
                    self.assertEqual(syscalls.refused_binds({bind}, *texts),
                                     [bind] if refused else [])

    def test_the_low_ports_drop_in_grants_the_one_capability(self):
        dropin = next(t for p, t in readme_dropins().items() if p < 1024)
        texts = (committed_unit(), dropin)
        for key in ("AmbientCapabilities", "CapabilityBoundingSet"):
            self.assertEqual(syscalls.assignments(key, *texts), ["CAP_NET_BIND_SERVICE"], key)
        self.assertEqual(syscalls.assignments("PrivateUsers", *texts)[-1:], ["no"])
        self.assertEqual(syscalls.assignments("CapabilityBoundingSet", committed_unit()), [])


def credentials(texts):
    """What systemd gives the unit's processes (the user and the capabilities, the private user
    namespace), as a command line that starts a program so: setpriv to the unprivileged user
    with the ambient capabilities, then, with PrivateUsers=yes, a user namespace of its own in
    which it holds them (as root of that namespace)."""
    nobody = pwd.getpwnam("nobody")
    caps = [c.lower().replace("cap_", "") for c in syscalls.assignments("AmbientCapabilities",
                                                                        *texts)]
    bounding = [c.lower().replace("cap_", "")
                for c in syscalls.assignments("CapabilityBoundingSet", *texts)]
    granted = "".join(",+" + c for c in caps)
    command = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
               "--clear-groups", "--bounding-set=-all" + "".join(",+" + c for c in bounding),
               "--no-new-privs"]
    if caps:
        command += ["--inh-caps=-all" + granted, "--ambient-caps=-all" + granted]
    private = (syscalls.assignments("PrivateUsers", *texts) or ["no"])[-1]
    if private in ("yes", "true", "1", "on"):
        command += ["unshare", "--user", "--map-root-user"]
        if caps:
            command += ["setpriv", "--inh-caps=-all" + granted, "--ambient-caps=-all" + granted]
    return command


def free_low_port():
    for port in range(1023, 900, -1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    return None


def low_ports_testable():
    if os.geteuid() != 0:
        return "binding a low port with a capability given needs root"
    if not (shutil.which("setpriv") and shutil.which("unshare")):
        return "no setpriv or unshare here"
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True)
    if proc.returncode != 0:
        return "no user namespaces here"
    return None


@unittest.skipIf(low_ports_testable(), low_ports_testable())
class LowPort(unittest.TestCase):
    """The receiver binds a port under 1024 with the credentials the README's drop-in gives
    (CAP_NET_BIND_SERVICE, outside a private user namespace), and not with the unit's alone,
    nor with the capability held inside the private user namespace that PrivateUsers=yes
    makes: a capability there does not count for the host's network namespace."""

    def listens(self, texts, port, certs):
        # A copy beside the certificates: the unprivileged user may not enter the checkout
        # itself where it sits in a folder only its owner may enter (a `mktemp -d` one).
        receiver = os.path.join(certs, "carwatch-stream")
        command = credentials(texts) + [
            receiver, "--listen", "127.0.0.1:%d" % port,
            "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
            "--car-ca", os.path.join(certs, "ca.pem"), "--vin", "5YJ3E7EB0KF000000"]
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        first = proc.stdout.readline()
        proc.stdin.close()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        if '"listening"' in first:
            return True
        self.assertIn("cannot listen", err, " ".join(command))
        return False

    def test_the_drop_in_binds_a_low_port_and_nothing_less_would(self):
        dropin = next(t for p, t in readme_dropins().items() if p < 1024)
        keeps_private_users = re.sub(r"^PrivateUsers=.*\n", "", dropin, flags=re.M)
        with tempfile.TemporaryDirectory() as certs:
            os.chmod(certs, 0o755)
            subprocess.run(["sh", os.path.join(ROOT, "tests", "fakes", "gen-certs.sh"), certs],
                           check=True, capture_output=True)
            for name in os.listdir(certs):
                os.chmod(os.path.join(certs, name), 0o644)
            shutil.copy2(os.path.join(os.path.dirname(CARWATCH), "carwatch-stream"), certs)
            os.chmod(os.path.join(certs, "carwatch-stream"), 0o755)
            for what, texts, binds in (
                    ("the unit alone", [committed_unit()], False),
                    ("the README's drop-in", [committed_unit(), dropin], True),
                    ("the drop-in without PrivateUsers=no", [committed_unit(),
                                                             keeps_private_users], False)):
                port = free_low_port()
                if port is None:
                    self.skipTest("no free port under 1024 here")
                with self.subTest(what):
                    self.assertEqual(self.listens(texts, port, certs), binds)


def looked_up_name():
    """A name that only the resolver answers: libcurl answers `localhost` itself, so one from
    /etc/hosts when it has another loopback name, else one that no DNS server knows."""
    try:
        with open("/etc/hosts", encoding="utf-8") as f:
            for line in f:
                words = line.split("#")[0].split()
                if len(words) > 1 and words[0] in ("127.0.0.1", "127.0.1.1", "::1"):
                    for name in words[1:]:
                        if name != "localhost" and re.match(r"^[A-Za-z0-9.-]+$", name):
                            return name
    except OSError:
        pass
    return "carwatch.invalid"


def strace_works():
    if STRACE is None:
        return False
    proc = subprocess.run([STRACE, "-f", "-qq", "-o", os.devnull, "true"],
                          capture_output=True)
    return proc.returncode == 0


@unittest.skipIf(ANALYZE is None, "no systemd-analyze on this machine")
@unittest.skipUnless(strace_works(), "no strace here, or it may not trace")
class TracedRun(unittest.TestCase):
    """carwatch under strace, as the unit's user would run it: as root a program skips work
    that the service never does (SQLite hands its journal to the database's owner), so the run
    drops to an unprivileged user when it starts as root."""

    @staticmethod
    def readable_copy(work):
        """What the run needs, copied where the other user can read it: the e2e suite and the
        simulator, and carwatch with its drawing helper beside it (as installed). The checkout
        itself may sit in a folder that only its owner may enter (a `mktemp -d` one)."""
        for part in ("e2e", "fakes"):
            shutil.copytree(os.path.join(ROOT, "tests", part), os.path.join(work, "tests", part),
                            ignore=shutil.ignore_patterns("__pycache__"))
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        for name in ("carwatch", "carwatch-draw", "carwatch-stream"):
            source = os.path.join(os.path.dirname(CARWATCH), name)
            if os.path.exists(source):
                shutil.copy2(source, bin_dir)
        # Readable by all, and whatever its owner may run or enter (the folders, the programs,
        # the scripts) by all too.
        for top, dirs, files in os.walk(work):
            for name in dirs + files:
                path = os.path.join(top, name)
                mode = os.stat(path).st_mode
                os.chmod(path, mode | 0o444 | (0o111 if mode & 0o100 else 0))
        return os.path.join(work, "tests", "e2e", "test_logbook.py"), \
            os.path.join(bin_dir, os.path.basename(CARWATCH))

    def run_traced(self, work, trace, command, cwd=None, env=None, whole=False):
        """`command` under strace into `trace`; `whole` keeps strings whole enough for paths
        and command lines (slower, for the shorter runs)."""
        prefix = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(work, nobody.pw_uid, nobody.pw_gid)
            prefix = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                      "--clear-groups"]
        env = dict(os.environ, HOME=work, TMPDIR=work, **(env or {}))
        proc = subprocess.run([STRACE, "-f", "-qq", "-o", trace] + (["-s", "512"] if whole else [])
                              + prefix + command,
                              cwd=cwd or work, env=env, capture_output=True, text=True,
                              timeout=240)
        return proc

    def test_what_carwatch_does_passes_the_units_filters(self):
        if SANITIZED:
            # The unit runs the production build. A sanitizer's runtime makes calls of its own,
            # and a day of the logbook traced through it takes minutes on a busy machine.
            self.skipTest("a sanitizer build's calls are not the service's")
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        with tempfile.TemporaryDirectory(prefix="carwatch-traced-") as work:
            os.chmod(work, 0o755)
            suite, carwatch = self.readable_copy(work)
            lines = []
            # A day of the logbook: drives, charges, kills and restarts, the picture, the CSVs.
            trace = os.path.join(work, "e2e.trace")
            proc = self.run_traced(work, trace, [python, suite, "--carwatch", carwatch])
            # The e2e suite's own verdict is its ctest entry's: here it only has to have run.
            self.assertRegex(proc.stderr, r"Ran \d+ tests", proc.stdout + proc.stderr)
            if proc.returncode != 0:
                print("\nthe traced e2e run failed on its own (its ctest entry judges it):\n"
                      + proc.stderr[-3000:])
            with open(trace, encoding="utf-8", errors="replace") as f:
                lines += f.read().splitlines()
            # A day streamed: carwatch starts its receiver, which binds its port, reads its
            # certificate, key and car CA bundle and accepts the car's connection.
            stream_suite = os.path.join(os.path.dirname(suite), "test_stream.py")
            trace = os.path.join(work, "stream.trace")
            proc = self.run_traced(work, trace, [python, stream_suite, "--carwatch", carwatch,
                                                 "ADay"], whole=True)
            self.assertRegex(proc.stderr, r"Ran 1 test\b", proc.stdout + proc.stderr)
            if proc.returncode != 0:
                print("\nthe traced stream run failed on its own (its ctest entry judges it):\n"
                      + proc.stderr[-3000:])
            with open(trace, encoding="utf-8", errors="replace") as f:
                streamed = syscalls.parse(f.read().splitlines())
            # Host names go through the resolver's thread (the e2e tests name 127.0.0.1).
            check = os.path.join(work, "check")
            os.mkdir(check)
            os.chmod(check, 0o777)
            trace = os.path.join(work, "check.trace")
            closed = "https://%s:9" % looked_up_name()
            self.run_traced(work, trace, [carwatch, "check"], cwd=check, env={
                "TELE_KEY": "123456:bot-token", "REFRESH_TOKEN": "refresh-token-123456",
                "BOT_API_URL": closed, "OWNER_API_URL": closed, "AUTH_URL": closed})
            with open(trace, encoding="utf-8", errors="replace") as f:
                lines += f.read().splitlines()
        self.check_the_receiver(streamed)
        seen = syscalls.parse(lines)
        for program in syscalls.PROGRAMS:
            seen.calls[program].update(streamed.calls[program])
            seen.families[program] |= streamed.families[program]
            seen.written[program] |= streamed.written[program]
        calls = set().union(*seen.calls.values()) if seen.calls else set()
        # What the run must have done for its calls to stand for the service's: started,
        # taken its lock, replaced a file, written the logbook, looked a name up in a thread.
        self.assertIn("execve", calls, "no carwatch in the trace")
        for call, what in (("flock", "the directory's lock"), ("rename", "a file replaced"),
                           ("pwrite64", "the logbook written")):
            self.assertIn(call, calls, what)
        self.assertTrue(calls & {"clone3", "clone"}, "the resolver's thread never started")
        families = set().union(*seen.families.values())
        written = set().union(*seen.written.values())
        for label, path, _ in UNITS:
            with self.subTest(label):
                self.assertEqual(syscalls.refused_calls(calls, path), [])
                self.assertEqual(syscalls.refused_families(families, path), [])
        self.assertEqual(sorted(written), [])
        print("\ncarwatch's calls (%d): %s; families: %s" % (
            len(calls), " ".join(sorted(calls)), " ".join(sorted(families))))


    def check_the_receiver(self, trace):
        """What the receiver did in the streamed day: started by carwatch with its files, bound
        the one port it was told (which the unit allows with the README's drop-in for it, and
        with its own only when it is the default), listened, accepted the car, read its files."""
        self.assertTrue(trace.argv["carwatch-stream"], "carwatch started no receiver")
        argv = trace.argv["carwatch-stream"][0]
        option = {argv[i]: argv[i + 1] for i in range(1, len(argv) - 1, 2)}
        port = int(option["--listen"].rsplit(":", 1)[1])
        calls = trace.calls["carwatch-stream"]
        for call in ("bind", "listen"):
            self.assertIn(call, calls)
        self.assertTrue(set(calls) & {"accept", "accept4"}, "the car was never accepted")
        for name in ("--cert", "--key", "--car-ca"):
            self.assertIn(os.path.normpath(option[name]), trace.read["carwatch-stream"], name)
        binds = set().union(*trace.bound.values())
        self.assertEqual({(b[1], b[2]) for b in binds}, {("tcp", port)}, binds)
        other = next(t for p, t in readme_dropins().items() if p >= 1024)
        for label, path, _ in UNITS:
            with self.subTest(label):
                unit = committed_unit(path)
                self.assertEqual(syscalls.refused_binds(binds, unit, with_port(other, port)), [])
                if port != DEFAULT_PORT:
                    self.assertEqual(syscalls.refused_binds(binds, unit), sorted(binds))


class RestartPolicy(unittest.TestCase):
    def test_an_unusable_config_is_not_restarted(self):
        prevented = set()
        for match in re.finditer(r"^RestartPreventExitStatus=(.*)$", committed_unit(), re.M):
            prevented.update(match.group(1).split())
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "config.json"), "w") as f:
                f.write("{")
            proc = subprocess.run([CARWATCH], cwd=work, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(str(proc.returncode), prevented)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--carwatch", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    CARWATCH = os.path.abspath(args.carwatch)
    SANITIZED = args.sanitized
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if ANALYZE is None else 0)
