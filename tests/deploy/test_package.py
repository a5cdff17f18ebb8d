#!/usr/bin/env python3
"""The Debian package, built by scripts/package as an owner's machine would get it: its control
fields, its contents, its copyright and changelog, lintian (no errors; warnings and the rest are
printed), the systemd units verified inside a temporary root the package was extracted into,
and its maintainer scripts through a whole life (install, upgrades, the administrator's
disable, removal, purge, a new install) in a throwaway root: an overlay of this machine's own
file system in a mount namespace of the test's, which nothing outside sees. That part needs
root and overlayfs, and is skipped without them.

    python3 tests/deploy/test_package.py --build-dir DIR [-v]
    python3 tests/deploy/test_package.py --arch arm64 --deb PACKAGE --build-dir DIR \
        --emulator "qemu-aarch64-static -L /usr/aarch64-linux-gnu" [--same-depends-as DEB] [-v]

The second form judges a package built for another architecture (scripts/package --arch, from
the tree DIR) without building it: the same checks, its programs run through the emulator, and
its dependencies' names the same as the native package's; its maintainer scripts are the
native package's, whose life the native run plays.

Exits 77 (skipped) when a tool it needs (dpkg-deb, lintian, systemd-analyze) is missing and
everything else passed; scripts/install-deps.sh test installs them all."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = None
TOOLS = ("dpkg-deb", "dpkg-shlibdeps", "lintian", "systemd-analyze")
MISSING = [t for t in TOOLS if shutil.which(t) is None]
PACKAGE = None      # the .deb, built once for the run (or given)
WORK = None
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                        text=True).stdout.strip()
ARCH = NATIVE
EMULATOR = []       # what runs a foreign package's programs here
SAME_DEPENDS_AS = None


def kept_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(carwatch VERSION (\S+)", f.read()).group(1)


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kw).stdout


@unittest.skipIf(MISSING, "missing " + ", ".join(MISSING))
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global PACKAGE
        if PACKAGE is None and ARCH != NATIVE:
            raise unittest.SkipTest("no package for %s given (--deb)" % ARCH)
        if PACKAGE is None:
            out = run(os.path.join(ROOT, "scripts", "package"), "--build-dir", BUILD_DIR,
                      "--out", WORK)
            PACKAGE = out.strip().splitlines()[-1]

    def field(self, name):
        return run("dpkg-deb", "--field", PACKAGE, name).strip()

    def test_name_and_control_fields(self):
        arch = ARCH
        self.assertEqual(os.path.basename(PACKAGE), "carwatch_%s_%s.deb" % (kept_version(), arch))
        self.assertEqual(self.field("Package"), "carwatch")
        self.assertEqual(self.field("Version"), kept_version())
        self.assertEqual(self.field("Architecture"), arch)
        self.assertRegex(self.field("Maintainer"), r"^.+ <.+@.+>$")
        self.assertIn("carwatch check", self.field("Description"))
        # The runtime libraries come from dpkg-shlibdeps, with its versions; adduser from the
        # maintainer scripts; ca-certificates because libcurl only recommends the bundle that
        # every request is verified with.
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends}
        for library in ("libc6", "libcurl4", "libssl3", "libstdc++6", "libgcc-s1", "adduser",
                        "ca-certificates"):
            self.assertIn(library, names, depends)
        self.assertTrue(all(re.search(r"\(>= [^)]+\)", d) for d in depends
                            if d.startswith("lib")), depends)
        # The picture's Korean labels need a font, but carwatch runs without one.
        self.assertEqual(self.field("Recommends"), "fonts-nanum")
        if SAME_DEPENDS_AS:
            native = run("dpkg-deb", "--field", SAME_DEPENDS_AS, "Depends").split(",")
            self.assertEqual(names, {re.match(r"[a-z0-9.+-]+", d.strip()).group(0)
                                     for d in native})

    def test_the_programs_are_built_for_the_architecture_and_hardened(self):
        root = self.extracted()
        machine = {"amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64"}[ARCH]
        multiarch = run("dpkg-architecture", "-a", ARCH, "-q", "DEB_HOST_MULTIARCH").strip()
        for name in ("carwatch", "carwatch-draw", "carwatch-stream"):
            with self.subTest(name):
                path = os.path.join(root, "usr", "bin", name)
                header = run("readelf", "--file-header", "--wide", path)
                self.assertRegex(header, r"Machine:\s+%s\n" % re.escape(machine))
                # PIE: a shared object's type, flagged as an executable.
                self.assertRegex(header, r"Type:\s+DYN ")
                dynamic = run("readelf", "--dynamic", "--wide", path)
                self.assertRegex(dynamic, r"\(FLAGS_1\).*\bPIE\b")
                self.assertRegex(dynamic, r"\(FLAGS\).*\bBIND_NOW\b")
                self.assertIn("GNU_RELRO", run("readelf", "--program-headers", "--wide", path))
                # Every library it needs is one of the architecture's, where Debian keeps them.
                for lib in re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic):
                    self.assertTrue(any(os.path.exists(os.path.join(d, multiarch, lib))
                                        for d in ("/lib", "/usr/lib")), (lib, multiarch))

    def test_contents(self):
        listing = {}
        for line in run("dpkg-deb", "--contents", PACKAGE).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path.split(" -> ")[0]] = (mode, owner)
        expected = {
            "./usr/bin/carwatch": "-rwxr-xr-x",
            "./usr/bin/carwatch-draw": "-rwxr-xr-x",
            "./usr/bin/carwatch-stream": "-rwxr-xr-x",
            "./usr/share/man/man1/carwatch-stream.1.gz": "lrwxrwxrwx",
            "./usr/share/carwatch/maker-product-ca.pem": "-rw-r--r--",
            "./lib/systemd/system/carwatch.service": "-rw-r--r--",
            "./lib/systemd/system/carwatch@.service": "-rw-r--r--",
            "./usr/share/doc/carwatch/README.md": "-rw-r--r--",
            "./usr/share/doc/carwatch/copyright": "-rw-r--r--",
            "./usr/share/doc/carwatch/changelog.gz": "-rw-r--r--",
            "./usr/share/man/man1/carwatch.1.gz": "-rw-r--r--",
            "./usr/share/lintian/overrides/carwatch": "-rw-r--r--",
        }
        # The README's links into docs/ lead somewhere in the package too.
        for name in os.listdir(os.path.join(ROOT, "docs")):
            if name.endswith((".md", ".png")):
                expected["./usr/share/doc/carwatch/docs/" + name] = "-rw-r--r--"
        # The drawing helper, where the tree builds one, beside carwatch with its manual.
        if subprocess.run(["ninja", "-C", BUILD_DIR, "-t", "query", "carwatch-draw"],
                          capture_output=True).returncode == 0:
            expected["./usr/bin/carwatch-draw"] = "-rwxr-xr-x"
            expected["./usr/share/man/man1/carwatch-draw.1.gz"] = "lrwxrwxrwx"
        for path, mode in expected.items():
            self.assertIn(path, listing)
            self.assertEqual(listing[path], (mode, "root/root"), path)
        files = sorted(p for p, (m, _) in listing.items() if not m.startswith("d"))
        self.assertEqual(files, sorted(expected))

    def test_the_makers_product_cas_are_where_telemetry_car_ca_points(self):
        root = self.extracted()
        path = "/usr/share/carwatch/maker-product-ca.pem"
        with open(os.path.join(root, path.lstrip("/")), "rb") as f:
            packaged = f.read()
        with open(os.path.join(ROOT, "deploy", "maker-product-ca.pem"), "rb") as f:
            self.assertEqual(packaged, f.read())
        self.assertEqual(packaged.count(b"-----BEGIN CERTIFICATE-----"), 14)
        # The packaged carwatch names that file as its default (the settings' tests hold it to
        # being TELEMETRY_CAR_CA's).
        with open(os.path.join(root, "usr", "bin", "carwatch"), "rb") as f:
            self.assertIn(path.encode() + b"\0", f.read())

    def test_copyright_is_machine_readable_and_matches_the_licence(self):
        root = self.extracted()
        with open(os.path.join(root, "usr", "share", "doc", "carwatch", "copyright")) as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        fields = [dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", p, re.M)) for p in paragraphs]
        self.assertEqual(fields[0]["Upstream-Name"], "carwatch")
        ours = [f for f in fields if f.get("Files") == "*"]
        self.assertEqual(len(ours), 1)
        with open(os.path.join(ROOT, "LICENSE")) as f:
            licence = f.read()
        holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M).group(1)
        self.assertEqual(ours[0]["Copyright"], holder)
        self.assertEqual(ours[0]["License"], "Expat")
        # Every licence named has its text, once: in the paragraph or a stand-alone one.
        named = {f["License"] for f in fields if "License" in f}
        texts = {}
        for p in paragraphs:
            m = re.search(r"^License: (\S+)\n((?: .*\n?)+)", p, re.M)
            if m:
                texts[m.group(1)] = m.group(2)
        self.assertEqual(named, set(texts))
        # The Expat text is the LICENSE file's, word for word.
        unfolded = " ".join(line.strip() for line in texts["Expat"].splitlines()
                            if line.strip() != ".")
        body = licence.split(holder, 1)[1]
        self.assertEqual(unfolded.split(), body.split())

    def test_changelog_says_what_each_version_brought(self):
        root = self.extracted()
        changelog = run("gzip", "-dc", os.path.join(root, "usr", "share", "doc", "carwatch",
                                                    "changelog.gz"))
        entries = re.findall(r"^carwatch \(([^)]+)\) \S+; urgency=\w+\n\n((?:  .*\n)+)\n -- ",
                             changelog, re.M)
        self.assertGreaterEqual(len(entries), 2, changelog)
        versions = [v for v, _ in entries]
        self.assertEqual(versions[0], kept_version(),
                         "the newest entry must be the version CMakeLists.txt keeps")
        for newer, older in zip(versions, versions[1:]):
            subprocess.run(["dpkg", "--compare-versions", newer, "gt", older], check=True)
        for version, body in entries:
            self.assertRegex(body, r"^  \* \S", version)
        self.assertEqual(len(re.findall(r"^ -- .+ <.+>  \w{3}, \d\d \w{3} \d{4} ", changelog,
                                        re.M)), len(entries))

    def test_maintainer_scripts_are_executable_shell(self):
        control = os.path.join(WORK, "control")
        shutil.rmtree(control, ignore_errors=True)
        run("dpkg-deb", "--control", PACKAGE, control)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o755", script)
            run("sh", "-n", path)

    def test_lintian_finds_no_error(self):
        proc = subprocess.run(["lintian", "--display-info", PACKAGE],
                              capture_output=True, text=True)
        report = (proc.stdout + proc.stderr).strip()
        print("\nlintian:\n" + (report or "(nothing)"))
        errors = [l for l in report.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])

    def extracted(self):
        root = os.path.join(WORK, "root")
        if not os.path.isdir(root):
            run("dpkg-deb", "--extract", PACKAGE, root)
        return root

    def test_the_extracted_units_verify_and_run_the_packaged_binary(self):
        root = os.path.join(WORK, "root")
        shutil.rmtree(root, ignore_errors=True)
        root = self.extracted()
        version = run(*EMULATOR, os.path.join(root, "usr", "bin", "carwatch"), "--version")
        self.assertRegex(version, r"^carwatch %s \(git \S+\)\n$" % re.escape(kept_version()))
        # The root holds the package and, beside its unit, the machine's own units, which the
        # unit's dependencies (network-online.target, the default sysinit.target) name.
        units = os.path.join(root, "lib", "systemd", "system")
        for name in os.listdir("/lib/systemd/system"):
            if not os.path.lexists(os.path.join(units, name)):
                source = os.path.join("/lib/systemd/system", name)
                if os.path.islink(source):
                    os.symlink(os.readlink(source), os.path.join(units, name))
                elif os.path.isfile(source):
                    shutil.copy(source, units)
        # An instance of the template is verified as the name an administrator enables.
        shutil.copy(os.path.join(units, "carwatch@.service"),
                    os.path.join(units, "carwatch@car2.service"))
        for unit in ("carwatch.service", "carwatch@car2.service"):
            self.assertEqual(self.verify(root, unit), [], unit)
        # Verify looks inside the root: without the packaged binary there it complains.
        binary = os.path.join(root, "usr", "bin", "carwatch")
        os.rename(binary, binary + ".away")
        try:
            self.assertNotEqual(self.verify(root, "carwatch.service"), [])
        finally:
            os.rename(binary + ".away", binary)
            os.remove(os.path.join(units, "carwatch@car2.service"))

    def verify(self, root, unit):
        """What `systemd-analyze --root verify` says about one of the package's units, and its
        status when not 0."""
        env = dict(os.environ, SYSTEMD_LOG_COLOR="0", SYSTEMD_COLORS="0", LC_ALL="C")
        proc = subprocess.run(["systemd-analyze", "--root=" + root, "verify",
                               "/lib/systemd/system/" + unit],
                              capture_output=True, text=True, env=env, timeout=120)
        found = [l for l in (proc.stdout + proc.stderr).splitlines() if "carwatch" in l]
        if proc.returncode != 0:
            found.append("systemd-analyze verify exited with status %d" % proc.returncode)
        return found


# One life of the package on one machine, in the throwaway root: each step, then the state it
# leaves, as `key=value` lines under `== step`.
LIFE = r"""
set -u
deb=/root/carwatch.deb
STATE=/var/lib/carwatch
WANTS=/etc/systemd/system/multi-user.target.wants
DSH=/var/lib/systemd/deb-systemd-helper-enabled
state() {
  getent passwd carwatch >/dev/null && echo user=yes || echo user=no
  getent group carwatch >/dev/null && echo group=yes || echo group=no
  if [ -d $STATE ]; then echo "state=$(stat -c '%a %U:%G' $STATE)"; else echo state=none; fi
  if [ -e $STATE/config.json ]; then echo config=kept; else echo config=none; fi
  [ -L $WANTS/carwatch.service ] && echo enabled=yes || echo enabled=no
  [ -L /etc/systemd/system/carwatch.service ] && echo masked=yes || echo masked=no
  [ -L $WANTS/carwatch@car2.service ] && echo instance=yes || echo instance=no
}
step() {
  echo "== $1"; shift
  if "$@" >/tmp/step.log 2>&1; then echo ok=yes; else echo ok=no; sed 's/^/| /' /tmp/step.log; fi
  grep -q 'rm -rf /var/lib/carwatch' /tmp/step.log && echo told=how-to-delete
  grep -q 'crontab' /tmp/step.log && echo noise=crontab
  state
}
# No manual database rebuilt at every step: it only costs time here.
rm -f /var/lib/man-db/auto-update
# The throwaway root is this machine's own: where carwatch is installed or was configured here,
# everything of it goes first (from the overlay alone), so the life starts as on a machine that
# never had it, and the test says so when that fails.
if dpkg-query -W -f='${Status}' carwatch 2>/dev/null | grep -qv not-installed; then
  dpkg --purge --force-all carwatch >/dev/null 2>&1 ||
    { sed -i '/^Package: carwatch$/,/^$/d' /var/lib/dpkg/status; rm -f /var/lib/dpkg/info/carwatch.*; }
fi
rm -rf $STATE /etc/systemd/system/carwatch.service /etc/systemd/system/carwatch@*.service \
  /etc/systemd/system/*.wants/carwatch.service /etc/systemd/system/*.wants/carwatch@*.service \
  $DSH/carwatch.service.dsh-also $DSH/carwatch@*.service.dsh-also $DSH/*/carwatch.service \
  $DSH/*/carwatch@*.service /var/lib/systemd/deb-systemd-user-helper-enabled/carwatch*
getent passwd carwatch >/dev/null && userdel carwatch >/dev/null 2>&1
getent group carwatch >/dev/null && groupdel carwatch >/dev/null 2>&1
echo "== before"; state
step install dpkg -i $deb
# The administrator's own choices, and the owner's settings.
chmod 0750 $STATE
install -m 600 -o carwatch -g carwatch /dev/null $STATE/config.json
step upgrade dpkg -i $deb
systemctl disable carwatch.service >/dev/null 2>&1
step upgrade-disabled dpkg -i $deb
# As after an older package that left enabling to the administrator, who left it off.
rm -f $DSH/carwatch.service.dsh-also $DSH/multi-user.target.wants/carwatch.service
step upgrade-from-older dpkg -i $deb
systemctl enable carwatch.service carwatch@car2.service >/dev/null 2>&1
echo "== enabled"; echo ok=yes; state
step remove dpkg -r carwatch
step purge dpkg -P carwatch
step install-again dpkg -i $deb
"""

# Each step's state: the keys it must show, the rest as after the step before.
LIFE_EXPECTED = [
    ("install", dict(ok="yes", user="yes", group="yes", state="700 carwatch:carwatch",
                     config="none", enabled="yes", masked="no", instance="no")),
    ("upgrade", dict(state="750 carwatch:carwatch", config="kept")),
    ("upgrade-disabled", dict(enabled="no")),
    ("upgrade-from-older", dict(enabled="no")),
    ("enabled", dict(enabled="yes", instance="yes")),
    # The links stay (masked while the unit is gone), and so does everything of the owner's.
    ("remove", dict(masked="yes")),
    # The links and the user go; the data stays, root's alone, and the admin is told.
    ("purge", dict(user="no", group="no", state="700 root:root", enabled="no", masked="no",
                   instance="no", told="how-to-delete")),
    # A new install: a new user, who gets the kept data back, and the unit enabled again.
    ("install-again", dict(user="yes", group="yes", state="700 carwatch:carwatch",
                           enabled="yes")),
]


def throwaway_root_problem():
    """Why the life cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    if shutil.which("unshare") is None:
        return "no unshare"
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read():
            return "no overlayfs"
    return None


class Life(unittest.TestCase):
    @unittest.skipIf(MISSING, "missing " + ", ".join(MISSING))
    def test_install_upgrades_removal_and_purge(self):
        if ARCH != NATIVE:
            self.skipTest("the maintainer scripts are the %s package's, whose run plays them"
                          % NATIVE)
        problem = throwaway_root_problem()
        if problem:
            self.skipTest(problem)
        if PACKAGE is None:
            Package.setUpClass()
        work = os.path.join(WORK, "life")
        os.makedirs(work)
        with open(os.path.join(work, "life.sh"), "w") as f:
            f.write(LIFE)
        # The overlay's upper layer lives on a tmpfs of the namespace, so it cannot overlap
        # the lower one (the machine's root) and goes with the namespace.
        setup = r"""
set -e
w=$1
mount -t tmpfs tmpfs "$w/ovl"
mkdir "$w/ovl/upper" "$w/ovl/work" "$w/ovl/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$w/ovl/upper,workdir=$w/ovl/work" "$w/ovl/root"
r="$w/ovl/root"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
# No running systemd in there: the scripts leave starting and stopping alone.
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"
cp "$2" "$r/root/carwatch.deb"
cp "$w/life.sh" "$r/root/life.sh"
exec chroot "$r" /bin/sh /root/life.sh
"""
        os.mkdir(os.path.join(work, "ovl"))
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               setup, "sh", work, PACKAGE],
                              capture_output=True, text=True, timeout=1200)
        if proc.returncode != 0 and "== install" not in proc.stdout:
            self.skipTest("no throwaway root here: " + proc.stderr.strip()[-300:])
        states, current, notes = {}, None, []
        for line in proc.stdout.splitlines():
            if line.startswith("== "):
                current = states.setdefault(line[3:], {})
            elif line.startswith("| "):
                notes.append(line)
            elif "=" in line and current is not None:
                key, value = line.split("=", 1)
                current[key] = value
        print("\n" + proc.stdout)
        # The root starts without carwatch, whatever this machine has of it.
        before = dict(user="no", group="no", state="none", config="none", enabled="no",
                      masked="no", instance="no")
        got = {k: states.get("before", {}).get(k) for k in before}
        if got != before:
            self.skipTest("this machine's own carwatch could not be cleared from the throwaway "
                          "root, so its life cannot start empty: %s" % got)
        expected = {}
        for step, changes in LIFE_EXPECTED:
            # Being told is the purge's alone.
            # deluser's word about a crontab it skipped, where there is no cron, never shows.
            expected = {**expected, "told": None, "noise": None, "ok": "yes", **changes}
            with self.subTest(step):
                self.assertIn(step, states, proc.stdout + proc.stderr)
                got = {k: states[step].get(k) for k in expected}
                self.assertEqual(got, expected, "\n".join(notes))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, help="where scripts/package builds")
    parser.add_argument("--arch", default=NATIVE)
    parser.add_argument("--deb", help="the package, already built from --build-dir")
    parser.add_argument("--emulator", default="", help="what runs the package's programs here")
    parser.add_argument("--same-depends-as", help="a package whose Depends names must be these")
    args, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(args.build_dir)
    ARCH, EMULATOR, SAME_DEPENDS_AS = args.arch, args.emulator.split(), args.same_depends_as
    if args.deb:
        PACKAGE = os.path.abspath(args.deb)
        if not os.path.exists(PACKAGE):
            sys.exit("no %s: scripts/package --arch %s --build-dir %s --out %s builds it"
                     % (PACKAGE, ARCH, BUILD_DIR, os.path.dirname(PACKAGE)))
    with tempfile.TemporaryDirectory(prefix="carwatch-package-") as work:
        WORK = work
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    if not program.result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if MISSING else 0)
