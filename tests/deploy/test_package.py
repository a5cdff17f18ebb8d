#!/usr/bin/env python3
"""The Debian package, built by scripts/package as an owner's machine would get it, and judged
without installing it: its control fields, its contents, its maintainer scripts, lintian (no
errors; warnings and the rest are printed), and the systemd unit verified inside a temporary
root the package was extracted into.

    python3 tests/deploy/test_package.py --build-dir DIR [-v]

Exits 77 (skipped) when a tool it needs (dpkg-deb, lintian, systemd-analyze) is missing and
everything else passed; scripts/install-deps.sh installs them all."""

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
PACKAGE = None      # the .deb, built once for the run
WORK = None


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
        if PACKAGE is None:
            out = run(os.path.join(ROOT, "scripts", "package"), "--build-dir", BUILD_DIR,
                      "--out", WORK)
            PACKAGE = out.strip().splitlines()[-1]

    def field(self, name):
        return run("dpkg-deb", "--field", PACKAGE, name).strip()

    def test_name_and_control_fields(self):
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(PACKAGE), "carwatch_%s_%s.deb" % (kept_version(), arch))
        self.assertEqual(self.field("Package"), "carwatch")
        self.assertEqual(self.field("Version"), kept_version())
        self.assertEqual(self.field("Architecture"), arch)
        self.assertRegex(self.field("Maintainer"), r"^.+ <.+@.+>$")
        self.assertIn("carwatch check", self.field("Description"))
        # The runtime libraries come from dpkg-shlibdeps, with its versions; adduser from the
        # maintainer scripts.
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends}
        for library in ("libc6", "libcurl4", "libssl3", "libstdc++6", "libgcc-s1", "adduser"):
            self.assertIn(library, names, depends)
        self.assertTrue(all(re.search(r"\(>= [^)]+\)", d) for d in depends
                            if d.startswith("lib")), depends)

    def test_contents(self):
        listing = {}
        for line in run("dpkg-deb", "--contents", PACKAGE).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path.split(" -> ")[0]] = (mode, owner)
        expected = {
            "./usr/bin/carwatch": "-rwxr-xr-x",
            "./usr/bin/carwatch-draw": "-rwxr-xr-x",
            "./lib/systemd/system/carwatch.service": "-rw-r--r--",
            "./usr/share/doc/carwatch/README.md": "-rw-r--r--",
            "./usr/share/doc/carwatch/copyright": "-rw-r--r--",
            "./usr/share/doc/carwatch/changelog.gz": "-rw-r--r--",
            "./usr/share/man/man1/carwatch.1.gz": "-rw-r--r--",
        }
        for path, mode in expected.items():
            self.assertIn(path, listing)
            self.assertEqual(listing[path], (mode, "root/root"), path)
        files = sorted(p for p, (m, _) in listing.items() if not m.startswith("d"))
        self.assertEqual(files, sorted(expected))

    def test_maintainer_scripts_make_the_user_and_a_private_state_directory(self):
        control = os.path.join(WORK, "control")
        shutil.rmtree(control, ignore_errors=True)
        run("dpkg-deb", "--control", PACKAGE, control)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o755", script)
            run("sh", "-n", path)
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        self.assertRegex(postinst, r"adduser --system --group --home /var/lib/carwatch")
        self.assertIn("install -d -m 0700 -o carwatch -g carwatch /var/lib/carwatch", postinst)
        # Nothing starts before the owner has written config.json.
        self.assertNotRegex(postinst, r"\b(enable|start)\b carwatch")

    def test_lintian_finds_no_error(self):
        proc = subprocess.run(["lintian", "--display-info", PACKAGE],
                              capture_output=True, text=True)
        report = (proc.stdout + proc.stderr).strip()
        print("\nlintian:\n" + (report or "(nothing)"))
        errors = [l for l in report.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])

    def test_the_extracted_unit_verifies_and_runs_the_packaged_binary(self):
        root = os.path.join(WORK, "root")
        shutil.rmtree(root, ignore_errors=True)
        run("dpkg-deb", "--extract", PACKAGE, root)
        version = run(os.path.join(root, "usr", "bin", "carwatch"), "--version")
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
        self.assertEqual(self.verify(root), [])
        # Verify looks inside the root: without the packaged binary there it complains.
        binary = os.path.join(root, "usr", "bin", "carwatch")
        os.rename(binary, binary + ".away")
        self.assertNotEqual(self.verify(root), [])

    def verify(self, root):
        """What `systemd-analyze --root verify` says about the package's unit, and its status
        when not 0."""
        env = dict(os.environ, SYSTEMD_LOG_COLOR="0", SYSTEMD_COLORS="0", LC_ALL="C")
        proc = subprocess.run(["systemd-analyze", "--root=" + root, "verify",
                               "/lib/systemd/system/carwatch.service"],
                              capture_output=True, text=True, env=env, timeout=120)
        found = [l for l in (proc.stdout + proc.stderr).splitlines() if "carwatch" in l]
        if proc.returncode != 0:
            found.append("systemd-analyze verify exited with status %d" % proc.returncode)
        return found


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, help="where scripts/package builds")
    args, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(args.build_dir)
    with tempfile.TemporaryDirectory(prefix="carwatch-package-") as work:
        WORK = work
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    if not program.result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if MISSING else 0)
