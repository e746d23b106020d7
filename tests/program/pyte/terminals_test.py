#!/usr/bin/env python3
"""Callers on today's terminals see the screens the sysop sees. Each row of the table is a
caller's terminal read by pyte, which (like xterm, SyncTERM and tintin++) takes a form feed
as a line feed and clears only on an erase sequence:

- an xterm-like terminal in code page 437, display mode 3: every screen equals the sysop's,
  cell for cell, so no screen is drawn on top of the last;
- the same in display mode 2: the caller's screens are those of display mode 3;
- a UTF-8 terminal on a TCP connection with `utf8`: every screen equals the sysop's, the
  banner's box lines, the title art's blocks and the horses show as their glyphs, and keys
  typed in UTF-8 during a chat reach the module as code page 437 (the sysop's screen shows
  them) and come back to the caller as UTF-8.

Usage: terminals_test.py BUILD_DIR"""
import codecs
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from callers import console, site as sites  # noqa: E402  (console skips the test without python3-pyte)

import pyte  # noqa: E402  (console has skipped the test when it is missing)

# The tour of the screens, the title first and back at the main menu at the end.
STEPS = [console.TITLE_STEP, *console.TOUR, ("main menu at the end", "r", console.MAIN_MENU)]

# Keys a UTF-8 terminal sends in the chat: letters with accents, a pound sign, a block.
CHAT_KEYS = "é£ü½░"


class XtermScreen:
    """A caller's terminal that clears only on ESC[2J: pyte as it is, 80 x 24, reading the
    line in the given encoding."""

    def __init__(self, encoding):
        self.screen = pyte.Screen(80, 24)
        self.stream = pyte.Stream(self.screen)
        self.decoder = codecs.getincrementaldecoder(encoding)("replace")

    def feed(self, data):
        self.stream.feed(self.decoder.decode(data))

    def cell(self, x, y):
        return console.cell_of(self.screen.buffer[y - 1][x - 1])

    def text(self):
        return [console.row_text(self.screen, y) for y in range(1, 25)]


class TcpConsoleRun(console.ConsoleRun):
    """The module at a pseudo-terminal (its console) waiting on a loopback port; the caller
    connects to the port it announces."""

    def __init__(self, site, com1):
        self.pid, self.console = self.start(site, com1)
        self.received = bytearray()
        self.caller = socket.socket()
        try:
            self.caller.connect(("127.0.0.1", self.announced_port()))
        except BaseException:
            self.close()
            raise
        self.caller.setblocking(False)

    def announced_port(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.local.feed(os.read(self.console, 65536))
            except BlockingIOError:
                time.sleep(0.02)
            for y in range(1, 26):
                found = re.search(r"Waiting for a caller on 127\.0\.0\.1:(\d+)", console.row_text(self.local.screen, y))
                if found:
                    return int(found.group(1))
        raise AssertionError("the module announced no port")

    def type(self, keys):
        self.caller.sendall(keys.encode("utf-8"))


def set_display_mode(site, build, mode):
    sites.make_host(build, site.host, "--node", "1", "--player", "0", "--com", "1", "--display", str(mode))


def differences_text(run):
    differences = console.screen_differences(run)
    return console.describe_differences(differences, run, first=8) if differences else ""


def screens_before_clears(stream, encoding):
    """Every screen the caller's terminal showed, as it stood when the next clear came."""
    screen = XtermScreen(encoding)
    shown = []
    for piece in stream.split(b"\x0c"):
        screen.feed(piece)
        shown.append(screen.text())
        screen.feed(b"\x0c")
    return shown


def glyph_failures(run, shown):
    """The code page 437 glyphs of the banner, the title art and the horses on the UTF-8
    terminal."""
    failures = []
    screens = screens_before_clears(bytes(run.received), "utf-8")
    banner = next((s for s in screens if any("Compiled using" in row for row in s)), None)
    rows = [row.strip() for row in banner or []]
    for wanted in ("┌" + "─" * 33 + "┐", "│         Compiled using          │", "└" + "─" * 33 + "┘"):
        if wanted not in rows:
            failures.append(f"banner row {wanted!r} missing: {rows[:8]}")
    title = "\n".join(shown["title"])
    for glyph in "█▀▄░▒▓═╤":
        if glyph not in title:
            failures.append(f"title art without {glyph!r}")
    lanes = [row[:1] for row in shown["track"][1:16:2]]
    if lanes != ["π"] * 8:
        failures.append(f"the horses in column 1 of the eight lanes are {lanes}")
    return failures


def chat_failures(run):
    """Keys typed in UTF-8 while the sysop chats (F2) reach the module as code page 437."""
    os.write(run.console, b"\x1bOQ")  # F2 at the sysop's console
    run.expect("A higher power appears before you!")
    run.type(CHAT_KEYS)
    run.settle()
    failures = []
    caller_rows = [console.row_text(run.remote.screen, y) for y in range(18, 25)]
    sysop_rows = [console.row_text(run.local.screen, y) for y in range(18, 25)]
    if not any(CHAT_KEYS in row for row in caller_rows):
        failures.append(f"the caller's keys did not come back as typed: {caller_rows}")
    if not any(CHAT_KEYS in row for row in sysop_rows):
        failures.append(f"the sysop's screen does not show the caller's keys: {sysop_rows}")
    run.type("\x1b")  # the caller ends the chat
    run.settle()
    return failures


def play(run, name, compare_with=None):
    """Walks the steps; returns the failures and the caller's screen of each step."""
    failures, shown = [], {}
    for step, keys, marker in STEPS:
        if keys:
            run.type(keys)
        run.expect(marker)
        run.settle()
        shown[step] = run.remote.text()
        if compare_with is None:
            differences = differences_text(run)
            if differences:
                failures.append(f"{name}, {step}: {differences}")
        elif shown[step] != compare_with[step]:
            failures.append(f"{name}, {step}: the caller's screen differs from display mode 3's: {shown[step]}")
    return failures, shown


def visit(build, name, com1, encoding, display=3, tcp=False, compare_with=None):
    site = console.console_site(build)
    failures = []
    try:
        if display != 3:
            set_display_mode(site, build, display)
        run = TcpConsoleRun(site, com1) if tcp else console.ConsoleRun(site, com1)
        run.remote = XtermScreen(encoding)
        code = None
        try:
            failures, shown = play(run, name, compare_with)
            if tcp:
                failures += glyph_failures(run, shown)
                failures += chat_failures(run)
            run.type("t")
            code = run.wait()
            if code != 0:
                failures.append(f"{name}: exit code {code}")
        finally:
            if code is None:  # a step failed: the module is still running
                run.wait(timeout=0)
    finally:
        site.remove()
    return failures, shown


def main():
    build = sites.build_dir()
    failures = []
    found, mode3 = visit(build, "xterm, code page 437", "fd:3,nopace", "cp437")
    failures += found
    found, _ = visit(build, "xterm, display mode 2", "fd:3,nopace", "cp437", display=2, compare_with=mode3)
    failures += found
    found, _ = visit(build, "UTF-8 terminal on TCP", "listen:127.0.0.1:0,utf8,nopace", "utf-8", tcp=True)
    failures += found
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: every screen on the terminals that do not clear on a form feed, and the glyphs in UTF-8")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
