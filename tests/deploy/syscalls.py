#!/usr/bin/env python3
"""What carwatch really does to the system, read from `strace -f -o FILE` of anything that
starts it (an end-to-end test, the simulator's try): the system calls of every process whose
program is carwatch or one of its helpers, the drawer and the stream's receiver (a child's calls
between its fork and its exec count as its parent's; failed calls too, since a call the filter
refuses fails the same way), the socket families it opens, the Internet addresses it binds
(family, protocol, port), the files it opens to read, and the paths it writes outside its
working directory. With `-s 256` or more the receiver's command line and the paths are whole.

    strace -f -qq -o trace.txt python3 tests/e2e/test_logbook.py --carwatch build/carwatch
    python3 tests/deploy/syscalls.py trace.txt [--unit deploy/carwatch.service]

With --unit it also lists what the unit would refuse (a call outside its SystemCallFilter=, as
systemd-analyze expands the sets; a family outside RestrictAddressFamilies=), and exits 1 when
there is something; a bind outside SocketBindAllow=/SocketBindDeny= counts too."""

import argparse
import collections
import os
import re
import subprocess
import sys

PROGRAMS = ("carwatch", "carwatch-draw", "carwatch-stream")

# "1234 name(" or "1234 <... name resumed>"; the pid comes first with -f -o FILE.
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")
RESULT = re.compile(r"=\s+(-?\d+)(?:\s|$)")
SPAWNERS = ("clone", "clone3", "fork", "vfork")
FAMILY = re.compile(r"^\d+\s+socket(?:pair)?\((AF_\w+)")
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
# "socket(AF_INET6, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP) = 7" and
# "bind(7, {sa_family=AF_INET6, sin6_port=htons(8443), ...}, 28) = 0"
SOCKET = re.compile(r"^\d+\s+socket\((AF_INET6?), (SOCK_STREAM|SOCK_DGRAM)\b")
BIND = re.compile(r"^\d+\s+bind\((\d+), \{sa_family=(AF_INET6?), sin6?_port=htons\((\d+)\)")
PROTOCOLS = {"SOCK_STREAM": "tcp", "SOCK_DGRAM": "udp"}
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
        self.read = collections.defaultdict(set)                   # program: absolute paths
        self.bound = collections.defaultdict(set)                  # program: (AF_, tcp/udp, port)
        self.argv = collections.defaultdict(list)                  # program: each exec's words


def arguments(line):
    """The quoted arguments of a call's line, in order, with None for each one not quoted."""
    inside = line[line.index("(") + 1:]
    out = []
    for part in re.finditer(r'"((?:[^"\\]|\\.)*)"(?:\.\.\.)?|([^,"]+)', inside):
        out.append(part.group(1) if part.group(1) is not None else None)
    return out


def words(line):
    """The command line of an execve's line: the quoted words of its second argument."""
    listed = re.search(r'^\d+\s+execve\("(?:[^"\\]|\\.)*", \[(.*?)\](?:\.\.\.)?, ', line)
    return re.findall(r'"((?:[^"\\]|\\.)*)"', listed.group(1)) if listed else []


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
    protocol = {}  # (program, fd): what its last Internet socket() made, for the binds
    pending_socket = {}  # pid: the protocol of a socket() whose result comes on a later line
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
                pending[pid] = (re.match(r'\d+\s+execve\("([^"]*)"', line).group(1),
                                words(line))
            if "unfinished" in line:
                continue
            if line.rstrip().endswith("= 0"):
                path, argv = pending[pid]
                program[pid] = os.path.basename(path)
                if program[pid] in PROGRAMS:
                    trace.argv[program[pid]].append(argv)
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
        s = SOCKET.match(line)
        if s:
            pending_socket[pid] = PROTOCOLS[s.group(2)]
        if name == "socket" and pid in pending_socket and "unfinished" not in line:
            # On a busy machine the new descriptor may come on a resumed line of its own.
            made = RESULT.search(line.rsplit(")", 1)[-1])
            if made:
                protocol[(prog, made.group(1))] = pending_socket.pop(pid)
        if not m.group(3):
            continue  # a resumed half: its arguments were on the first
        f = FAMILY.match(line)
        if f:
            trace.families[prog].add(f.group(1))
        b = BIND.match(line)
        if b:
            trace.bound[prog].add((b.group(2), protocol.get((prog, b.group(1))), int(b.group(3))))
        paths = []
        if name in ("open", "openat", "creat") and (name == "creat" or WRITE_FLAGS.search(line)):
            args = arguments(line)
            paths = [a for a in args if a is not None][:1]
        elif name in ("open", "openat"):
            opened = [a for a in arguments(line) if a is not None][:1]
            trace.read[prog].update(os.path.normpath(os.path.join(cwd[pid] or "/", p))
                                    for p in opened)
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


def assignments(key, *texts):
    """The values of the `key=` lines of a unit and its drop-ins, read in that order; an empty
    assignment clears the ones before it, as systemd reads list settings."""
    values = []
    for text in texts:
        for line in text.splitlines():
            m = re.match(r"^%s=(.*)$" % key, line.strip())
            if m:
                values = values + m.group(1).split() if m.group(1).strip() else []
    return values


def bind_rule(word):
    """A SocketBindAllow=/SocketBindDeny= rule as (AF_ family or None, tcp/udp or None, first
    port, last port); None for either part means any, and a rule without ports takes them all."""
    if word == "any":
        return None, None, 0, 65535
    family, protocol, ports = None, None, None
    for part in word.split(":"):
        if part in ("ipv4", "ipv6"):
            family = {"ipv4": "AF_INET", "ipv6": "AF_INET6"}[part]
        elif part in ("tcp", "udp"):
            protocol = part
        else:
            low, _, high = part.partition("-")
            ports = (int(low), int(high or low))
    return (family, protocol) + (ports or (0, 65535))


def refused_binds(binds, *texts):
    """The binds, (AF_ family, tcp/udp or None, port), that the unit (and drop-ins after it)
    would refuse: a bind matching an allow rule passes, else one matching a deny rule fails,
    else it passes. A bind whose protocol the trace did not show matches no rule naming one."""
    def matches(bind, rule):
        family, protocol, low, high = rule
        return (family in (None, bind[0]) and protocol in (None, bind[1]) and
                low <= bind[2] <= high)
    allow = [bind_rule(w) for w in assignments("SocketBindAllow", *texts)]
    deny = [bind_rule(w) for w in assignments("SocketBindDeny", *texts)]
    return sorted(b for b in binds if not any(matches(b, r) for r in allow) and
                  any(matches(b, r) for r in deny))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trace")
    parser.add_argument("--unit")
    args = parser.parse_args()
    with open(args.trace, encoding="utf-8", errors="replace") as f:
        trace = parse(f.read().splitlines())
    calls, families, binds = set(), set(), set()
    for prog, counter in sorted(trace.calls.items()):
        print("%s: %d calls, %d distinct; families %s" % (
            prog, sum(counter.values()), len(counter),
            " ".join(sorted(trace.families[prog])) or "none"))
        for name, count in sorted(counter.items(), key=lambda kv: (-kv[1], kv[0])):
            print("  %-24s %d" % (name, count))
        for path in sorted(trace.written[prog]):
            print("  writes outside its working directory: %s" % path)
        for family, protocol, port in sorted(trace.bound[prog], key=str):
            print("  binds %s %s port %d" % (family, protocol, port))
        calls |= set(counter)
        families |= trace.families[prog]
        binds |= trace.bound[prog]
    if not calls:
        print("no process of %s in the trace" % " or ".join(PROGRAMS), file=sys.stderr)
        return 1
    if args.unit:
        bad_calls = refused_calls(calls, args.unit)
        bad_families = refused_families(families, args.unit)
        with open(args.unit, encoding="utf-8") as f:
            bad_binds = ["%s %s %d" % b for b in refused_binds(binds, f.read())]
        print("refused by %s: calls %s; families %s; binds %s" % (
            args.unit, ", ".join(bad_calls) or "none", ", ".join(bad_families) or "none",
            ", ".join(bad_binds) or "none"))
        return 1 if bad_calls or bad_families or bad_binds else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
