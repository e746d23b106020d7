#!/usr/bin/env python3
"""A race watched at the console takes about the time a caller on a 38400-baud line watches
it for: the built program at a pseudo-terminal, once with a caller at 38400 baud, once for a
local visit at the default pace, once with KRAGRACE_LOCAL_BAUD=off (the race is over at
once). The local paced race idles through its waits, and SIGTERM ends it within a second.

Usage: local_pace_test.py BUILD_DIR"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from callers import console, site as sites  # noqa: E402  (console skips the test without python3-pyte)

MAIN_MENU = "So, Where Do You Want To Go Today? "
BET_PROMPT = "How Much Do You Wish To Bet (min=$1, $0=Quits): "
LANE_PROMPT = "Place Your Horse In Which Lane? (1-8): "
RESULT = "Winner"  # "The One and Only Winner is ..." or "The Winners are as follows:"
SETTING = "KRAGRACE_LOCAL_BAUD"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def make_local(site):
    """The drop file names COM port 0: a visit at the console."""
    path = os.path.join(site.host, "INFO.1")
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[8] = b"0"
    with open(path, "wb") as f:
        f.write(b"\r\n".join(lines))


def processor_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def local_screen_shows(run, text):
    return any(text in console.row_text(run.local.screen, y) for y in range(1, 26))


def wait_local(run, text, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not local_screen_shows(run, text):
        if time.monotonic() > deadline:
            raise AssertionError(f"the console never showed {text!r}")
        run.pump(0.01)


def remote_race(build):
    """Seconds from the caller's lane to the result, on a 38400-baud line."""
    site = console.console_site(build)
    os.environ.pop(SETTING, None)
    run = console.ConsoleRun(site, com1="fd:3,baud=38400")
    try:
        run.expect("Press any key to continue.")
        run.type(" ")
        run.expect(MAIN_MENU)
        run.type("d")
        run.expect(BET_PROMPT)
        run.type("100\r")
        run.expect(LANE_PROMPT)
        started = time.monotonic()
        run.type("1\r")
        run.expect(RESULT, timeout=60)
        return time.monotonic() - started
    finally:
        run.close()
        site.remove()


def local_race(build, setting, terminate_after=None):
    """Seconds from the sysop's lane to the result on the console, and the share of them the
    module spent on the processor. With terminate_after, SIGTERM comes that many seconds into
    the race instead: the seconds from it to the module's end, and its exit code."""
    site = console.console_site(build)
    make_local(site)
    if setting is None:
        os.environ.pop(SETTING, None)
    else:
        os.environ[SETTING] = setting
    run = console.ConsoleRun(site, com1="")
    try:
        def key(keys):
            os.write(run.console, keys.encode("ascii"))

        wait_local(run, "Press any key to continue.")
        key(" ")
        wait_local(run, MAIN_MENU.rstrip())
        key("d")
        wait_local(run, BET_PROMPT.rstrip())
        key("100\r")
        wait_local(run, LANE_PROMPT.rstrip())
        run.settle(quiet=0.2, longest=2)
        started = time.monotonic()
        busy = processor_seconds(run.pid)
        key("1\r")
        if terminate_after is not None:
            run.pump(terminate_after)
            if local_screen_shows(run, RESULT):
                raise AssertionError("the race was over before SIGTERM came")
            signalled = time.monotonic()
            os.kill(run.pid, signal.SIGTERM)
            code = run.wait(20)
            return time.monotonic() - signalled, code
        wait_local(run, RESULT, timeout=60)
        seconds = time.monotonic() - started
        busy = processor_seconds(run.pid) - busy
        return seconds, busy / seconds
    finally:
        run.close()
        site.remove()
        os.environ.pop(SETTING, None)


def main():
    build = sites.build_dir()
    remote = remote_race(build)
    paced, share = local_race(build, None)
    unpaced, _ = local_race(build, "off")
    ending, code = local_race(build, None, terminate_after=1.0)
    print(f"race: caller at 38400 baud {remote:.2f} s, console paced {paced:.2f} s "
          f"({share:.0%} on the processor), console unpaced {unpaced:.2f} s; "
          f"SIGTERM in the paced race ended it after {ending:.2f} s")
    failures = []
    if remote < 1.0:
        failures.append(f"the caller's race took {remote:.2f} s: the line did not pace it")
    if not 0.5 * remote <= paced <= 3 * remote:
        failures.append(f"the console's race took {paced:.2f} s against the caller's {remote:.2f} s")
    if share > 0.5:
        failures.append(f"the paced race kept the processor busy {share:.0%} of the time")
    if unpaced > 1.0 or unpaced > paced / 4:
        failures.append(f"with {SETTING}=off the race still took {unpaced:.2f} s")
    if code != 0 or ending > 1.0:
        failures.append(f"SIGTERM in the paced race: exit code {code} after {ending:.2f} s")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
