#!/usr/bin/env python3
"""What carwatch really does to the system, read from `strace -f -o FILE` of anything that
starts it (an end-to-end test, the simulator's try): the system calls of every process whose
program is carwatch or its drawing helper (a child's calls between its fork and its exec count
as its parent's; failed calls too, since a call the filter refuses fails the same way), the
socket families it opens, and the paths it writes outside its working directory.

    strace -f -qq -o trace.txt python3 tests/e2e/test_logbook.py --carwatch build/carwatch
    python3 tests/deploy/syscalls.py trace.txt [--unit deploy/carwatch.service]

With --unit it also lists what the unit would refuse (a call outside its SystemCallFilter=, as
systemd-analyze expands the sets; a family outside RestrictAddressFamilies=), and exits 1 when
there is something."""

import argparse
import collections
import os
import re
import subprocess
import sys

PROGRAMS = ("carwatch", "carwatch-draw")

# "1234 name(" or "1234 <... name resumed>"; the pid comes first with -f -o FILE.
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")
RESULT = re.compile(r"=\s+(-?\d+)(?:\s|$)")
SPAWNERS = ("clone", "clone3", "fork", "vfork")
FAMILY = re.compile(r"^\d+\s+socket(?:pair)?\((AF_\w+)")
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
# Calls that change the file system, with the argument positions of the paths they change.
CHANGERS = {"rename": (0, 1), "renameat": (1, 3), "renameat2": (1, 3), "unlink": (0,),
            "unlinkat": (1,), "mkdir": (0,), "mkdirat": (1,), "rmdir": (0,), "link": (1,),
            "linkat": (3,), "symlink": (1,), "symlinkat": (2,), "truncate": (0,),
            "chmod": (0,), "fchmodat": (1,), "chown": (0,), "fchownat": (1,)}


class Trace:
    def __init__(self):
        self.calls = collections.defaultdict(collections.Counter)  # program: call names
        self.families = collections.defaultdict(set)               # program: AF_ names
        self.written = collections.defaultdict(set)                # program: absolute paths


def arguments(line):
    """The quoted arguments of a call's line, in order, with None for each one not quoted."""
    inside = line[line.index("(") + 1:]
    out = []
    for part in re.finditer(r'"((?:[^"\\]|\\.)*)"(?:\.\.\.)?|([^,"]+)', inside):
        out.append(part.group(1) if part.group(1) is not None else None)
    return out


def parse(lines):
    """A Trace of the programs above."""
    parent = {}
    # A child's line can come before its parent's clone returns: learn the family first.
    for line in lines:
        m = CALL.match(line)
        if m and (m.group(2) or m.group(3)) in SPAWNERS and "unfinished" not in line:
            r = RESULT.search(line.rsplit(")", 1)[-1])
            if r and int(r.group(1)) > 0:
                parent[int(r.group(1))] = int(m.group(1))
    program, cwd, pending, pending_dir = {}, {}, {}, {}
    trace = Trace()
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        pid = int(m.group(1))
        name = m.group(2) or m.group(3)
        if pid not in program:
            program[pid] = program.get(parent.get(pid), "")
            cwd[pid] = cwd.get(parent.get(pid), "")
        if name == "execve":
            if m.group(3):
                pending[pid] = re.match(r'\d+\s+execve\("([^"]*)"', line).group(1)
            if "unfinished" in line:
                continue
            if line.rstrip().endswith("= 0"):
                program[pid] = os.path.basename(pending[pid])
        if name == "chdir":
            # On a busy machine the call's result may come on a resumed line of its own.
            if m.group(3):
                pending_dir[pid] = arguments(line)[0]
            if "unfinished" not in line and line.rstrip().endswith("= 0") and pid in pending_dir:
                cwd[pid] = os.path.join(cwd[pid], pending_dir.pop(pid))
        prog = program[pid]
        if prog not in PROGRAMS:
            continue
        trace.calls[prog][name] += 1
        if not m.group(3):
            continue  # a resumed half: its arguments were on the first
        f = FAMILY.match(line)
        if f:
            trace.families[prog].add(f.group(1))
        paths = []
        if name in ("open", "openat", "creat") and (name == "creat" or WRITE_FLAGS.search(line)):
            args = arguments(line)
            paths = [a for a in args if a is not None][:1]
        elif name in CHANGERS:
            args = arguments(line)
            paths = [args[i] for i in CHANGERS[name] if i < len(args) and args[i] is not None]
        for path in paths:
            absolute = os.path.normpath(os.path.join(cwd[pid] or "/", path))
            inside = cwd[pid] and (absolute + "/").startswith(cwd[pid].rstrip("/") + "/")
            if not inside and absolute != "/dev/null":
                trace.written[prog].add(absolute)
    return trace


def unit_lists(unit_path, key):
    """The words of a unit's `key=` lines: (allow-list words, deny-list words)."""
    allow, deny = [], []
    with open(unit_path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^%s=(.*)$" % key, line.strip())
            if not m:
                continue
            words = m.group(1).split()
            if words and words[0].startswith("~"):
                deny += [words[0][1:]] + words[1:]
            elif words:
                allow += words
    return allow, deny


def expand(words):
    """The call names of systemd's sets and the single names in `words`."""
    names = set()
    for word in words:
        if word.startswith("@"):
            out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", word],
                                 capture_output=True, text=True, check=True).stdout
            for line in out.splitlines()[1:]:
                line = line.strip()
                if line.startswith("@"):
                    names |= expand([line])
                elif line and not line.startswith("#"):
                    names.add(line.split()[0])
        else:
            names.add(word.split(":")[0])
    return names


def refused_calls(calls, unit_path):
    allow, deny = unit_lists(unit_path, "SystemCallFilter")
    allowed = expand(allow) if allow else None
    denied = expand(deny)
    return sorted(c for c in calls if (allowed is not None and c not in allowed) or c in denied)


def refused_families(families, unit_path):
    allow, deny = unit_lists(unit_path, "RestrictAddressFamilies")
    return sorted(f for f in families if (allow and f not in allow) or f in deny)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trace")
    parser.add_argument("--unit")
    args = parser.parse_args()
    with open(args.trace, encoding="utf-8", errors="replace") as f:
        trace = parse(f.read().splitlines())
    calls, families = set(), set()
    for prog, counter in sorted(trace.calls.items()):
        print("%s: %d calls, %d distinct; families %s" % (
            prog, sum(counter.values()), len(counter),
            " ".join(sorted(trace.families[prog])) or "none"))
        for name, count in sorted(counter.items(), key=lambda kv: (-kv[1], kv[0])):
            print("  %-24s %d" % (name, count))
        for path in sorted(trace.written[prog]):
            print("  writes outside its working directory: %s" % path)
        calls |= set(counter)
        families |= trace.families[prog]
    if not calls:
        print("no process of %s in the trace" % " or ".join(PROGRAMS), file=sys.stderr)
        return 1
    if args.unit:
        bad_calls = refused_calls(calls, args.unit)
        bad_families = refused_families(families, args.unit)
        print("refused by %s: calls %s; families %s" % (
            args.unit, ", ".join(bad_calls) or "none", ", ".join(bad_families) or "none"))
        return 1 if bad_calls or bad_families else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
