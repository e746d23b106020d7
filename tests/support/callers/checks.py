"""Checks of the files and processes after runs of the built module: the headstones, stray
files, the drop files written back, programs still running, sanitizer reports."""
import os
import re

from .site import MODULE_FILES

MAX_HEADSTONES = 11


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None



def open_fds(pid):
    """The descriptors a process holds, as {number: target}."""
    base = f"/proc/{pid}/fd"
    fds = {}
    for name in os.listdir(base):
        try:
            fds[int(name)] = os.readlink(os.path.join(base, name))
        except OSError:
            pass
    return fds



HEADSTONE = re.compile(rb"^(.*)`2's tombstone reads, \"`0(.*)`2\"$")


def check_graves(module_dir, written, names, problems, max_lines=MAX_HEADSTONES):
    """grave.dat after a run: well-formed CR LF lines, at most 11, each one of this run's
    headstones, and the last ones written: a headstone surely written after a kept one (its
    Enter went out after the kept one's menu came back) is kept too, and after it.
    written: [(writer name, epitaph, Enter sent, menu back)]; a headstone whose menu never
    came back (the line was taken away) may or may not have been written."""
    data = read_file(os.path.join(module_dir, "grave.dat"))
    certain = [w for w in written if w[3] is not None]
    if not written:
        return []
    if data is None:
        if certain:
            problems.append("grave.dat is missing")
        return []
    if not data.endswith(b"\r\n"):
        problems.append(f"grave.dat does not end in CR LF: {data[-40:]!r}")
    lines = data.split(b"\r\n")[:-1] if data.endswith(b"\r\n") else data.split(b"\r\n")
    if any(b"\n" in line or b"\r" in line for line in lines):
        problems.append("grave.dat holds a bare CR or LF")
    by_line = {}
    for w in written:
        line = (f"{w[0]}`2's tombstone reads, \"`0{w[1]}`2\"").encode("latin-1")[:80]
        by_line[line] = w
    kept = []
    for line in lines:
        m = HEADSTONE.match(line)
        if not m or m.group(1).decode("latin-1") not in names:
            problems.append(f"grave.dat line is not well-formed: {line!r}")
            continue
        if line not in by_line:
            problems.append(f"grave.dat line is not one of this run's headstones: {line!r}")
            continue
        kept.append(by_line[line])
    if len(set(map(id, kept))) != len(kept):
        problems.append("grave.dat holds a headstone twice")
    uncertain_kept = sum(1 for w in kept if w[3] is None)
    low, high = min(max_lines, len(certain)), min(max_lines, len(certain) + uncertain_kept)
    if not low <= len(lines) <= high:
        problems.append(f"grave.dat holds {len(lines)} lines, expected {low}"
                        + (f" to {high}" if high != low else ""))
    position = {id(w): i for i, w in enumerate(kept)}
    for a in kept:
        if a[3] is None:
            continue
        for b in written:
            if b is a or b[2] <= a[3]:
                continue
            # b's Enter went out after a's save was done: b was written later.
            if id(b) not in position:
                if b[3] is not None:
                    problems.append(f"headstone {b[1]!r} written after the kept {a[1]!r} is missing")
            elif position[id(b)] < position[id(a)]:
                problems.append(f"headstone {b[1]!r} stands before the older {a[1]!r}")
    return lines


def check_leftovers(module_dir, host_dir, allowed_host_extra=(), problems=None, allowed_module_extra=()):
    """No ghost copy, marker or other stray file in either directory."""
    module_ok = set(MODULE_FILES) | {"plyrace.dat", "grave.dat", "grave.lck", "kragrace.log"} | \
        set(allowed_module_extra)
    for name in os.listdir(module_dir):
        if name not in module_ok:
            problems.append(f"left behind in the module directory: {name}")
    for name in os.listdir(host_dir):
        if name.startswith(".stderr."):
            continue
        if name in ("PLAYER.DAT", "lognow.txt") or re.fullmatch(r"INFO\.\d+", name) or \
                name in allowed_host_extra:
            continue
        problems.append(f"left behind in the host directory: {name}")


def check_drop_file(host_dir, node, original: bytes, elapsed, problems, rewritten_required=True):
    """The drop file written back: the same 14 lines, with the minutes that are left."""
    data = read_file(os.path.join(host_dir, f"INFO.{node}"))
    if data is None:
        problems.append(f"INFO.{node} is missing")
        return
    if data == original and not rewritten_required:
        return
    want = original.split(b"\r\n")
    got = data.split(b"\r\n")
    if len(got) != 15 or got[-1] != b"":
        problems.append(f"INFO.{node} is not 14 CR LF lines: {data!r}")
        return
    for i in range(14):
        if i == 4:
            continue
        if got[i] != want[i]:
            problems.append(f"INFO.{node} line {i + 1} is {got[i]!r}, was {want[i]!r}")
    minutes = int(want[4])
    try:
        left = int(got[4])
    except ValueError:
        problems.append(f"INFO.{node} minutes line is {got[4]!r}")
        return
    low = minutes - int(elapsed // 60) - 2
    if not low <= left <= minutes:
        problems.append(f"INFO.{node} gives back {left} minutes of {minutes} after {elapsed:.0f} s")


def processes_of(program, argument=None):
    """The processes (not yet reaped) running the program: at this path, or, for a bare
    name, under any path that ends in it; with argument, only those with an argument that
    holds that text."""
    found = []
    want = os.fsencode(program)
    bare = os.sep not in program
    holds = os.fsencode(argument) if argument is not None else None
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words[0] != want and not (bare and words[0].endswith(b"/" + want)):
            continue
        if holds is None or any(holds in w for w in words[1:]):
            found.append(int(name))
    return found


def sanitizer_report(stderr: bytes):
    for mark in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                 b"SUMMARY: UndefinedBehaviorSanitizer"):
        if mark in stderr:
            return stderr.decode("latin-1", "replace")[-3000:]
    return None
