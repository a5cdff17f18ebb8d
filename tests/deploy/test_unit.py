#!/usr/bin/env python3
"""The systemd unit in deploy/ as systemd reads it: `systemd-analyze verify` on a copy whose
ExecStart names the built binary (verify insists on an executable there), judged by its output
as well as its status, since it reports unknown directives and refused assignments as warnings
and still exits 0. Beside it, the unit's RestartPreventExitStatus must hold the status carwatch
ends with on an unusable config.json, or systemd would restart it every minute for ever.

Exits 77 (skipped) when the machine has no systemd-analyze and everything else passed."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                    "carwatch.service")
CARWATCH = None
ANALYZE = shutil.which("systemd-analyze")


def committed_unit():
    with open(UNIT, encoding="utf-8") as f:
        return f.read()


def runnable(unit, binary):
    """The unit with its one ExecStart pointed at `binary`."""
    lines = unit.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("ExecStart=")]
    assert len(starts) == 1, "the unit should have one ExecStart line, has %d" % len(starts)
    lines[starts[0]] = "ExecStart=%s\n" % binary
    return "".join(lines)


def complaints(unit):
    """What `systemd-analyze verify` says about `unit` (saved as carwatch.service): the lines that
    concern it, and its status when not 0. Lines about other units (a dependency's own file on
    this machine) are not the unit's fault and are left out."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "carwatch.service")
        with open(path, "w", encoding="utf-8") as f:
            f.write(unit)
        env = dict(os.environ, SYSTEMD_LOG_COLOR="0", SYSTEMD_COLORS="0", LC_ALL="C")
        proc = subprocess.run([ANALYZE, "verify", path], capture_output=True, text=True,
                              env=env, timeout=120)
        out = (proc.stdout + proc.stderr).splitlines()
        found = [line for line in out if work in line or "carwatch.service" in line]
        if proc.returncode != 0:
            found.append("systemd-analyze verify exited with status %d" % proc.returncode)
        others = [line for line in out if line not in found]
        if others:
            print("systemd-analyze verify, about other units:\n  " + "\n  ".join(others))
        return found


@unittest.skipIf(ANALYZE is None, "no systemd-analyze on this machine")
class Verify(unittest.TestCase):
    def test_the_unit_draws_no_complaint(self):
        unit = runnable(committed_unit(), CARWATCH)
        # A directive left commented for the administrator to switch on (`#Environment=TZ=...`)
        # must be right as well.
        switched_on = re.sub(r"^#(?=[A-Za-z]+=)", "", unit, flags=re.M)
        self.assertNotEqual(switched_on, unit, "no commented directive found")
        for what, text in (("as committed", unit), ("commented directives on", switched_on)):
            self.assertEqual(complaints(text), [], what)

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
    args, rest = parser.parse_known_args()
    CARWATCH = os.path.abspath(args.carwatch)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if ANALYZE is None else 0)
