#!/usr/bin/env python3
"""./play as a new user meets it: without a terminal, or at one smaller than 80 x 25, it
refuses at once, before it builds anything. Its visit (scripts/play_visit.sh, which ./play
runs once the tree is built) takes options without --fresh: a new drop file for the visit,
the players' records kept. However the module ends, killed outright among the ways, the
terminal comes back with its line settings, the normal screen and a visible cursor.

Usage: play_test.py BUILD_DIR"""
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "bench"))
import child_guard  # noqa: E402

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


class Terminal:
    """A program at a pseudo-terminal of the given size; the test reads what it draws."""

    def __init__(self, args, cols=80, rows=25, env=None):
        self.pid, self.fd = child_guard.fork_pty()
        if self.pid == 0:
            os.execve(args[0], args, env or os.environ)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.seen = bytearray()
        self.status = None

    def read_until(self, needle, timeout=60.0):
        deadline = time.monotonic() + timeout
        while needle not in self.seen:
            left = deadline - time.monotonic()
            check(left > 0, f"never saw {needle!r}; last {bytes(self.seen[-400:])!r}")
            if select.select([self.fd], [], [], min(left, 0.2))[0]:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                check(data, f"the program ended before {needle!r}; last {bytes(self.seen[-400:])!r}")
                self.seen += data

    def finish(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while self.status is None:
            check(time.monotonic() < deadline, "the program never ended")
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    self.seen += os.read(self.fd, 65536)
                except OSError:
                    pass
            pid, status = child_guard.reap(self.pid, block=False)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        os.close(self.fd)
        return self.status


def refuses_a_small_terminal():
    term = Terminal([os.path.join(SOURCE, "play")], cols=79, rows=24)
    status = term.finish()
    check(status == 1, f"exit code {status}")
    check(b"79 x 24" in term.seen and term.seen.count(b"\n") == 1, f"saw {bytes(term.seen)!r}")


def module_pid(host):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"/kragrace") and any(host.encode() in a for a in argv[1:]):
            return int(entry)
    return None


def visit(build, scratch, options):
    env = dict(os.environ, TERM="xterm")
    return Terminal([os.path.join(SOURCE, "scripts", "play_visit.sh"), scratch] + options, env=env)


def options_apply_and_the_terminal_comes_back(build):
    scratch = tempfile.mkdtemp(prefix="kragrace-play-")
    try:
        os.makedirs(os.path.join(scratch, "tools"))
        os.symlink(os.path.join(build, "tools", "krag_host"), os.path.join(scratch, "tools", "krag_host"))
        host = os.path.join(scratch, "sample-host")

        # The first visit makes the host; the module is killed outright at the title screen.
        term = visit(build, scratch, ["--player", "2", "--minutes", "7"])
        term.read_until(b"continue.")
        pid = module_pid(host)
        check(pid is not None, "no module process found")
        os.kill(pid, signal.SIGKILL)
        term.read_until(b"ended with exit code 137")
        attrs = termios.tcgetattr(term.fd)
        check(attrs[3] & termios.ECHO and attrs[3] & termios.ICANON, "line settings not restored")
        tail = bytes(term.seen[term.seen.rfind(b"continue."):])
        check(b"\x1b[?1049l" in tail and b"\x1b[?25h" in tail, "normal screen or cursor not restored")
        check(term.finish() == 0, "play_visit.sh failed")
        with open(os.path.join(host, "PLAYER.DAT"), "rb") as f:
            players = f.read()

        # Options without --fresh: a new drop file for player 3, the players kept.
        term = visit(build, scratch, ["--player", "3"])
        term.read_until(b"continue.")
        with open(os.path.join(host, "INFO.1"), "rb") as f:
            check(f.read().split(b"\r\n")[0] == b"3", "the drop file is not player 3's")
        os.write(term.fd, F10)
        term.read_until(b"ended with exit code 0")
        check(term.finish() == 0, "play_visit.sh failed")
        with open(os.path.join(host, "PLAYER.DAT"), "rb") as f:
            after = f.read()
        check(after[:236 * 3] == players[:236 * 3], "other players' records changed")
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
