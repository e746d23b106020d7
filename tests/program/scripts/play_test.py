#!/usr/bin/env python3
"""./play as a new user meets it: without a terminal, or at one smaller than 80 x 25, it
refuses at once, before it builds anything. Its visit (scripts/play_visit.sh, which ./play
runs once the tree is built) takes options without --fresh: a new drop file for the visit,
the players' records kept. However the module ends, killed outright among the ways, the
terminal comes back with its line settings, the normal screen and a visible cursor.

Usage: play_test.py BUILD_DIR"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from callers import checks, records  # noqa: E402
from callers.site import SOURCE  # noqa: E402
from callers.terminal import PtyProgram  # noqa: E402

F10 = b"\x1b[21~"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def refuses_without_a_terminal():
    started = time.monotonic()
    run = subprocess.run([os.path.join(SOURCE, "play")], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=30)
    took = time.monotonic() - started
    check(run.returncode == 1, f"exit code {run.returncode}")
    check(b"needs a terminal" in run.stderr, f"stderr {run.stderr!r}")
    # Nothing else is printed: no dependency check, no build.
    check(run.stdout == b"" and run.stderr.count(b"\n") == 1 and took < 5,
          f"did more than refuse ({took:.1f} s): {run.stdout[-300:]!r}")


def terminal(args, cols=80, rows=25, env=None):
    """A program at a pseudo-terminal of the given size; the test reads what it draws."""
    return PtyProgram(args, env=env, screen=None, size=(rows, cols))


def finish(term, timeout=30.0):
    """Reads on until the program ends; its exit code."""
    code = term.wait(timeout)
    check(code is not None, "the program never ended")
    term.close()
    return code


def refuses_a_small_terminal():
    term = terminal([os.path.join(SOURCE, "play")], cols=79, rows=24)
    status = finish(term)
    check(status == 1, f"exit code {status}")
    check(b"79 x 24" in term.output and term.output.count(b"\n") == 1, f"saw {bytes(term.output)!r}")


def module_pid(host):
    """The module's process serving the visit of this host folder, or None."""
    found = checks.processes_of("kragrace", argument=host)
    return found[0] if found else None


def visit(build, scratch, options):
    env = dict(os.environ, TERM="xterm")
    return terminal([os.path.join(SOURCE, "scripts", "play_visit.sh"), scratch] + options, env=env)


def options_apply_and_the_terminal_comes_back(build):
    scratch = tempfile.mkdtemp(prefix="kragrace-play-")
    try:
        os.makedirs(os.path.join(scratch, "tools"))
        os.symlink(os.path.join(build, "tools", "krag_host"), os.path.join(scratch, "tools", "krag_host"))
        host = os.path.join(scratch, "sample-host")

        # The first visit makes the host; the module is killed outright at the title screen.
        term = visit(build, scratch, ["--player", "2", "--minutes", "7"])
        term.read_until(b"continue.", timeout=60)
        pid = module_pid(host)
        check(pid is not None, "no module process found")
        os.kill(pid, signal.SIGKILL)
        term.read_until(b"ended with exit code 137", timeout=60)
        attrs = termios.tcgetattr(term.fd)
        check(attrs[3] & termios.ECHO and attrs[3] & termios.ICANON, "line settings not restored")
        tail = bytes(term.output[term.output.rfind(b"continue."):])
        check(b"\x1b[?1049l" in tail and b"\x1b[?25h" in tail, "normal screen or cursor not restored")
        check(finish(term) == 0, "play_visit.sh failed")
        with open(os.path.join(host, "PLAYER.DAT"), "rb") as f:
            players = f.read()

        # Options without --fresh: a new drop file for player 3, the players kept.
        term = visit(build, scratch, ["--player", "3"])
        term.read_until(b"continue.", timeout=60)
        with open(os.path.join(host, "INFO.1"), "rb") as f:
            check(f.read().split(b"\r\n")[0] == b"3", "the drop file is not player 3's")
        os.write(term.fd, F10)
        term.read_until(b"ended with exit code 0", timeout=60)
        check(finish(term) == 0, "play_visit.sh failed")
        with open(os.path.join(host, "PLAYER.DAT"), "rb") as f:
            after = f.read()
        check(after[:records.RECORD_SIZE * 3] == players[:records.RECORD_SIZE * 3], "other players' records changed")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    build = os.path.abspath(sys.argv[1])
    refuses_without_a_terminal()
    refuses_a_small_terminal()
    options_apply_and_the_terminal_comes_back(build)
    print("play: refusals, options without --fresh and the terminal restored all checked")


if __name__ == "__main__":
    main()
