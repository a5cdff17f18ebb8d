#!/usr/bin/env python3
"""The scripts an owner or a developer starts first: scripts/install-deps.sh installs the set a
task asks for and keeps apt-get's chatter off the terminal unless it fails, and
`scripts/run --help` only explains. Run against stand-ins for apt-get, dpkg-query, dpkg, sudo,
cmake and ninja placed first on PATH, which record their calls: nothing is installed or built.

    python3 tests/deploy/test_scripts.py [-v]
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INSTALL_DEPS = os.path.join(ROOT, "scripts", "install-deps.sh")
RUN = os.path.join(ROOT, "scripts", "run")

# Each stand-in appends its arguments to calls.log. The fake apt-get talks as apt-get does and
# fails when $APT_FAILS is set; the fake dpkg-query, in the format it is asked for, says
# installed for names in $INSTALLED, or for every name when it is "all", but those in $MISSING.
FAKES = {
    "apt-get": r'''echo "apt-get $*" >>"$CALLS"
echo "Reading package lists... 37%"
echo "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]" >&2
if [ -n "$APT_FAILS" ] && [ "$1" = install ]; then
  echo "E: Unable to locate package $APT_FAILS" >&2
  exit 100
fi
''',
    "dpkg-query": r'''fmt='${Status}'
names=""
while [ $# -gt 0 ]; do
  case "$1" in
    -W) ;;
    -f=*) fmt=${1#-f=} ;;
    -f) fmt=$2; shift ;;
    *) names="$names $1" ;;
  esac
  shift
done
for p in $names; do
  case " $MISSING " in *" $p "*) continue ;; esac
  case " $INSTALLED " in
    *" $p "*|" all ") printf "$(printf '%s' "$fmt" | sed 's/${Status}/install ok installed/')" ;;
  esac
done
''',
    # The fake dpkg knows the foreign architectures in $FOREIGN and records any it is told to add.
    "dpkg": r'''case "$1" in
  --print-foreign-architectures) for a in $FOREIGN; do echo "$a"; done ;;
  --print-architecture) echo amd64 ;;
  *) echo "dpkg $*" >>"$CALLS" ;;
esac
''',
    "sudo": 'echo "sudo $*" >>"$CALLS"\nexec "$@"\n',
    "cmake": 'echo "cmake $*" >>"$CALLS"\n',
    "ninja": 'echo "ninja $*" >>"$CALLS"\n',
}


class Fakes:
    def __init__(self, work):
        self.bin = os.path.join(work, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(work, "calls.log")
        self.tmp = os.path.join(work, "tmp")
        os.mkdir(self.tmp)
        for name, body in FAKES.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, stat.S_IRWXU)

    def run(self, command, installed=(), apt_fails="", cwd=None, missing=(), foreign=()):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                   CALLS=self.calls, INSTALLED=" ".join(installed), APT_FAILS=apt_fails,
                   MISSING=" ".join(missing), TMPDIR=self.tmp, FOREIGN=" ".join(foreign))
        return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def logged(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def installed_by(self):
        """The packages the one `apt-get install` was asked for."""
        installs = [c for c in self.logged() if c.startswith("apt-get install")]
        assert len(installs) == 1, self.logged()
        return set(installs[0].split()[2:]) - {"-y", "--no-install-recommends"}


RUN_SET = {"g++", "cmake", "libcurl4-openssl-dev", "libcairo2-dev", "libsqlite3-dev",
           "nlohmann-json3-dev", "libasio-dev", "libssl-dev", "ca-certificates", "python3"}
TEST_TOOLS = {"libgtest-dev", "libgmock-dev", "lintian", "systemd", "strace", "dpkg-dev"}
# The cross build's toolchain, emulator and the libraries' arm64 builds.
ARM64_SET = {"crossbuild-essential-arm64", "qemu-user-static", "libcurl4-openssl-dev:arm64",
             "libssl-dev:arm64", "libsqlite3-dev:arm64", "libcairo2-dev:arm64",
             "libgtest-dev:arm64", "libgmock-dev:arm64"}


class InstallDeps(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="carwatch-scripts-")
        self.addCleanup(work.cleanup)
        self.fakes = Fakes(work.name)

    def test_each_set_asks_for_what_its_task_needs(self):
        cases = {
            # What only the package or the tests need stays out of running's set.
            "run": (RUN_SET, TEST_TOOLS | ARM64_SET | {"clang-14", "valgrind", "fonts-nanum"}),
            "package": (RUN_SET | {"dpkg-dev"}, TEST_TOOLS - {"dpkg-dev"}),
            "test": (RUN_SET | TEST_TOOLS | {"fonts-nanum"}, {"clang-14"} | ARM64_SET),
            "arm64": (RUN_SET | ARM64_SET | {"dpkg-dev"}, {"clang-14", "lintian", "strace"}),
            "": (RUN_SET | TEST_TOOLS, {"clang-14"}),   # the default, for older callers
            "fuzz": (RUN_SET | {"clang-14", "libclang-rt-14-dev"}, TEST_TOOLS),
            "mqtt": ({"mosquitto", "mosquitto-clients"}, RUN_SET | TEST_TOOLS),
        }
        for name, (wanted, unwanted) in cases.items():
            with self.subTest(name or "no set"):
                if os.path.exists(self.fakes.calls):
                    os.remove(self.fakes.calls)
                proc = self.fakes.run([INSTALL_DEPS] + ([name] if name else []))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                asked = self.fakes.installed_by()
                self.assertLessEqual(wanted, asked)
                self.assertFalse(asked & unwanted, asked & unwanted)

    def test_another_architecture_is_added_before_its_packages_are_looked_up(self):
        proc = self.fakes.run([INSTALL_DEPS, "arm64"], installed=sorted(RUN_SET))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        calls = self.fakes.logged()
        self.assertEqual([c.split()[:2] for c in calls],
                         [["dpkg", "--add-architecture"], ["apt-get", "update"],
                          ["apt-get", "install"]], calls)
        self.assertEqual(calls[0], "dpkg --add-architecture arm64")
        # Known already: not added again.
        os.remove(self.fakes.calls)
        proc = self.fakes.run([INSTALL_DEPS, "arm64"], installed=sorted(RUN_SET),
                              foreign=["i386", "arm64"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([c.split()[0] for c in self.fakes.logged()], ["apt-get", "apt-get"])

    def test_what_is_installed_is_not_asked_for_again(self):
        proc = self.fakes.run([INSTALL_DEPS, "run"], installed=sorted(RUN_SET - {"g++"}))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("g++", self.fakes.installed_by())
        self.assertNotIn("cmake", self.fakes.installed_by())

    def test_nothing_missing_runs_no_apt_and_says_nothing(self):
        proc = self.fakes.run([INSTALL_DEPS, "run", "test", "fuzz", "bench"],
                              installed=["all"])
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.assertEqual(self.fakes.logged(), [])

    def test_apt_speaks_only_when_it_fails(self):
        proc = self.fakes.run([INSTALL_DEPS, "run"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "")
        self.assertNotIn("Reading package lists", proc.stderr)
        self.assertNotIn("Get:1", proc.stderr)
        self.assertEqual([c.split()[1] for c in self.fakes.logged()], ["update", "install"])

        proc = self.fakes.run([INSTALL_DEPS, "run"], apt_fails="fonts-nanum")
        self.assertNotEqual(proc.returncode, 0)
        for said in ("Reading package lists", "Get:1", "E: Unable to locate package fonts-nanum"):
            self.assertIn(said, proc.stderr)
        # The log was a temporary file, gone either way.
        self.assertEqual(os.listdir(self.fakes.tmp), [])

    def test_an_unknown_set_is_refused_before_anything_is_installed(self):
        proc = self.fakes.run([INSTALL_DEPS, "run", "everything"])
        self.assertEqual(proc.returncode, 2)
        self.assertIn("everything", proc.stderr)
        self.assertEqual(self.fakes.logged(), [])


class Run(unittest.TestCase):
    def test_help_explains_and_does_nothing_else(self):
        with tempfile.TemporaryDirectory(prefix="carwatch-scripts-") as work:
            fakes = Fakes(work)
            here = os.path.join(work, "here")
            os.mkdir(here)
            for flag in ("--help", "-h"):
                with self.subTest(flag):
                    proc = fakes.run([RUN, flag], cwd=here)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertTrue(proc.stdout.startswith("usage: scripts/run"), proc.stdout)
                    self.assertIn("config.json", proc.stdout)
                    self.assertEqual(proc.stderr, "")
                    # Nothing installed, built or started.
                    self.assertEqual(fakes.logged(), [])
                    self.assertEqual(os.listdir(here), [])
            proc = fakes.run([RUN, "--frobnicate"], cwd=here)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("usage: scripts/run", proc.stderr)
            self.assertEqual(fakes.logged(), [])

    def test_the_tests_are_built_only_where_googletest_is(self):
        # The build tree is shared with scripts/test: where GoogleTest is installed, running
        # carwatch must not switch its tests off.
        # This machine's architecture's packages count, not the arm64 tree's.
        cases = {"installed": ((), "-DCARWATCH_TESTS=ON"),
                 "missing": (("libgmock-dev:amd64",), "-DCARWATCH_TESTS=OFF")}
        for name, (missing, wanted) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="carwatch-scripts-") as work:
                fakes = Fakes(work)
                here = os.path.join(work, "here")
                os.mkdir(here)
                # Settings that stop whatever carwatch the tree holds at once (or none is there).
                with open(os.path.join(here, "config.json"), "w") as f:
                    f.write("{")
                fakes.run([RUN], installed=["all"], missing=missing, cwd=here)
                configures = [c for c in fakes.logged() if c.startswith("cmake -S")]
                self.assertEqual(len(configures), 1, fakes.logged())
                self.assertIn(wanted, configures[0].split())
                self.assertFalse([c for c in fakes.logged() if c.startswith("apt-get")])


if __name__ == "__main__":
    program = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
