#!/usr/bin/env python3
"""Nothing a script starts outlives it, however the script ends. A rig script starts the
built program the way the Python tests and benchmarks do (scripted callers on sockets, the
module at a pseudo-terminal read by pyte, the benchmarks' pseudo-terminal program, and the
many-node and cut-short scripts themselves) and then ends: by an exception (a failed
check), a crash of the interpreter, or a signal from outside (SIGKILL as ctest's time-out
sends it, SIGTERM, SIGINT, SIGHUP). Everything it started carries the run's mark in its
environment; once the rig's process is gone, no process with that mark may be left after
half a second (the time the kernel takes to finish a kill; a module that is merely
orphaned ends on its own only a second or more after its line drops, writing its files
after the test is over).

Usage: tests/program/stress/leftovers.py BUILD_DIR
       (a rig: leftovers.py BUILD_DIR --rig RIG --end END --root DIR)
"""
import argparse
import ctypes
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from callers import child_guard  # noqa: E402
from callers.site import SOURCE  # noqa: E402

BENCH = os.path.join(SOURCE, "bench")

GRACE = 0.5  # seconds from the rig's end until nothing it started may be left
STARTED = "rig started "
SKIPPED = 77
PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36


# --- The rigs (each in a process of its own) ---------------------------------------------------

def rig_callers(build, root):
    from callers import line, scripted, site
    module, host = site.make_dirs(build, root, 3, 3)
    callers = [line.Caller(os.path.join(module, "kragrace"), n, host) for n in (1, 2, 3)]
    for c in callers:
        c.expect(scripted.ANY_KEY, timeout=60)
    return [c.pid for c in callers]


def rig_console(build, root):
    from callers import console  # exits 77 without python3-pyte
    run = console.ConsoleRun(console.console_site(build))
    run.expect("Press any key to continue.")
    return [run.pid]


def rig_pty(build, root):
    try:
        import pyte  # noqa: F401
    except ImportError:
        sys.exit(SKIPPED)
    from callers import site, terminal
    host = os.path.join(root, "host")
    site.make_host(build, host)
    prog = terminal.PtyProgram([os.path.join(build, "kragrace"), "1", host], cwd=host,
                               env=terminal.xterm_environment())
    prog.read_until("continue.", timeout=30)
    return [prog.pid]


RIGS = {"callers": rig_callers, "console": rig_console, "pty": rig_pty}


def play_rig(build, rig, end, root):
    """Starts the rig, tells the check what runs, waits for its go-ahead, then ends."""
    pids = RIGS[rig](build, root)
    print(STARTED + " ".join(str(p) for p in pids), flush=True)
    sys.stdin.readline()
    if end == "exception":
        raise AssertionError("failing on purpose")
    if end == "abort":
        os.abort()
    while True:
        time.sleep(60)  # until a signal comes


# --- The check ----------------------------------------------------------------------------------

# The scripts run whole, killed mid-visit once this many modules run.
SCRIPTS = {
    "stress": ([os.path.join(BENCH, "stress_bench.py"), "--nodes", "8", "--rounds", "1"], 8),
    "faults": ([os.path.join(HERE, "line_faults.py"), "--nodes", "8", "--batches", "1", "--latest", "20"], 4),
}


def start_rig(build, rig, end, mark, root):
    """The rig's process as ctest starts a test: in this process's group, and nothing done
    for what it starts once it has ended (but sent SIGKILL should this process die first)."""
    if rig in SCRIPTS:
        command = [sys.executable, SCRIPTS[rig][0][0], build, *SCRIPTS[rig][0][1:]]
    else:
        command = [sys.executable, os.path.abspath(__file__), build, "--rig", rig, "--end", end, "--root", root]
    env = dict(os.environ, **{child_guard.MARK_VARIABLE: mark, "KRAGRACE_SCRATCH": root})
    parent = os.getpid()

    def prepare():
        child_guard._prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != parent:
            os._exit(125)

    return subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, preexec_fn=prepare)


def modules_marked(mark):
    found = []
    for pid in child_guard.marked(mark):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0]
        except OSError:
            continue
        if program.endswith(b"/kragrace"):
            found.append(pid)
    return found


def wait_started(proc, rig, mark):
    """The modules the rig started, once they run."""
    if rig not in SCRIPTS:
        for line in iter(proc.stdout.readline, b""):
            if line.startswith(STARTED.encode()):
                return [int(p) for p in line[len(STARTED):].split()]
        return []
    deadline = time.monotonic() + 90
    found = []
    while time.monotonic() < deadline and proc.poll() is None:
        found = modules_marked(mark)
        if len(found) >= SCRIPTS[rig][1]:
            break
        time.sleep(0.05)
    return found


def describe(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            out.append(f"{pid} {b' '.join(words).decode('latin-1').strip()}")
        except OSError:
            out.append(str(pid))
    return "; ".join(out)


def reap_adopted():
    """Orphans of the rig come to this process (a subreaper): reaped once they have ended."""
    time.sleep(0.05)
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def check(build, rig, end, number):
    """The problems found (a list), or None when the rig was skipped."""
    mark = f"leftovers-{os.getpid()}-{rig}-{end}-{number}"
    root = tempfile.mkdtemp(prefix="kr-leftovers-")
    proc = start_rig(build, rig, end, mark, root)
    try:
        started = wait_started(proc, rig, mark)
        if not started:
            if proc.poll() == SKIPPED:
                return None
            proc.kill()
            return [f"the rig started nothing: {proc.stdout.read()[-2000:]!r}"]
        marked = set(child_guard.marked(mark))
        if not set(started) <= marked:
            return [f"the mark is not seen on {sorted(set(started) - marked)}"]
        if number:
            time.sleep(random.uniform(0.5, 2.5) if rig in SCRIPTS else random.uniform(0.0, 0.3))  # mid-visit
            os.kill(proc.pid, number)
        else:
            proc.stdin.write(b"go\n")
            proc.stdin.flush()
        try:
            code = proc.wait(60)
        except subprocess.TimeoutExpired:
            return ["the rig's process did not end"]
        deadline = time.monotonic() + GRACE
        left = child_guard.marked(mark)
        while left and time.monotonic() < deadline:
            time.sleep(0.02)
            left = child_guard.marked(mark)
        if not left:
            return []
        problem = f"still running {GRACE} s after the rig ended (exit {code}): {describe(left)}"
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return [problem]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stdin.close()
        reap_adopted()
        shutil.rmtree(root, ignore_errors=True)


CASES = [
    ("callers", "exception", 0), ("callers", "abort", 0), ("callers", "signal", signal.SIGKILL),
    ("callers", "signal", signal.SIGTERM), ("callers", "signal", signal.SIGINT),
    ("callers", "signal", signal.SIGHUP),
    ("console", "exception", 0), ("console", "abort", 0), ("console", "signal", signal.SIGKILL),
    ("console", "signal", signal.SIGTERM),
    ("pty", "exception", 0), ("pty", "signal", signal.SIGKILL),
    ("stress", "signal", signal.SIGKILL), ("stress", "signal", signal.SIGTERM),
    ("stress", "signal", signal.SIGINT), ("faults", "signal", signal.SIGKILL),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rig", choices=sorted(RIGS))
    parser.add_argument("--end", choices=["exception", "abort", "signal"])
    parser.add_argument("--root")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    if args.rig:
        play_rig(build, args.rig, args.end, args.root)
        return 0
    for program in ("kragrace", "tools/krag_host"):
        if not os.access(os.path.join(build, program), os.X_OK):
            print(f"SKIP: {program} is not built in {build}")
            return SKIPPED
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    failed = 0
    for rig, end, number in CASES:
        name = f"{rig}, {signal.Signals(number).name if number else end}"
        problems = check(build, rig, end, number)
        if problems is None:
            print(f"skipped: {name} (python3-pyte is missing)")
            continue
        print(f"{'ok' if not problems else 'FAIL'}: {name}", flush=True)
        for p in problems:
            print("   ", p)
        failed += bool(problems)
    print(f"{len(CASES)} ways of ending, {failed} left something running")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
