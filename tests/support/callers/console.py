"""The module run at a pseudo-terminal (the sysop's console) with its caller on a socket, and
the two screens read by terminal emulators (python3-pyte), one for each side. Importing this
skips the test (exit code 77) when python3-pyte is not installed."""
import codecs
import os
import select
import socket
import sys
import time

from . import child_guard, site, terminal
from .scripted import ANY_KEY, GRAVE_MENU, MAIN_MENU, STABLES_MENU

try:
    import pyte
except ImportError:  # python3-pyte is not installed
    print("SKIP: python3-pyte is not installed")
    sys.exit(site.SKIPPED)

ESC = "\x1b"
FORM_FEED = "\x0c"
# kragrace.cfg of the console runs: 8 lanes, a nap a day, the sales line's E.
CONFIG = b"8\r\n1\r\n0\r\nE\r\n"

# The round of the module whose screens the tests compare, from the title screen to the
# graveyard with a headstone written. Each step: a name, the keys the caller types, the text
# that shows the screen is there.
TITLE_STEP = ("title", "", ANY_KEY)
TOUR = [
    ("main menu", " ", MAIN_MENU),
    ("stables", "s", STABLES_MENU),
    ("main menu again", "d", MAIN_MENU),
    ("track", "d", "How Much Do You Wish To Bet (min=$1, $0=Quits): "),
    ("main menu after the track", "0\r", MAIN_MENU),
    ("graveyard", "g", GRAVE_MENU),
    ("headstone", "w", "So What Do You Want On Your Headstone?"),
    ("graveyard with a headstone", "Same on both\r", GRAVE_MENU),
]


def console_site(build, fossil=False, title_art=None):
    """A site for player 0 on COM1 (UART, or FOSSIL) with the console runs' kragrace.cfg."""
    options = ["--node", "1", "--player", "0", "--com", "1"] + (["--fossil"] if fossil else [])
    return site.Site(build, prefix="kragrace-pyte-", host_options=options, config=CONFIG,
                     title_art=title_art)


def environment(com1):
    return terminal.xterm_environment(without_com=True, KRAGRACE_COM1=com1)


class ConsoleRun:
    """The module at a pseudo-terminal of 80 x 25 (its console), its caller on a socket
    pair passed as descriptor 3."""

    def __init__(self, run_site, com1="fd:3,nopace"):
        self.caller, theirs = socket.socketpair()
        self.pid, self.console = self.start(run_site, com1, theirs.fileno())
        theirs.close()
        self.caller.setblocking(False)
        self.remote = CallerScreen()
        self.received = bytearray()

    def start(self, run_site, com1, fd3=None):
        """The module of the site at its console; gives (pid, the console's master end)."""
        pid, fd = terminal.spawn([run_site.program, "1", run_site.host + "/"], environment(com1),
                                 cwd=run_site.host, fd3=fd3)
        os.set_blocking(fd, False)
        self.local = LocalScreen()
        return pid, fd

    def pump(self, seconds):
        """Reads both sides for a while; returns True when anything arrived."""
        got = False
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            ready, _, _ = select.select([self.console, self.caller], [], [], left)
            for source in ready:
                try:
                    data = os.read(self.console, 65536) if source == self.console else self.caller.recv(65536)
                except (BlockingIOError, OSError):
                    data = b""
                if not data:
                    continue
                got = True
                if source == self.console:
                    self.local.feed(data)
                else:
                    self.received += data
                    self.remote.feed(data)

    def expect(self, text, timeout=20.0):
        """Reads until the caller has received text (CP437) after what was expected before."""
        needle = text.encode("cp437")
        start = getattr(self, "_mark", 0)
        deadline = time.monotonic() + timeout
        while True:
            at = self.received.find(needle, start)
            if at >= 0:
                self._mark = at + len(needle)
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"never received {text!r}; last: {bytes(self.received[-400:])!r}")
            self.pump(0.05)

    def settle(self, quiet=0.4, longest=5.0):
        """Reads until neither side has sent anything for `quiet` seconds."""
        end = time.monotonic() + longest
        while time.monotonic() < end and self.pump(quiet):
            pass

    def type(self, keys):
        self.caller.sendall(keys.encode("cp437"))

    def wait(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = child_guard.reap(self.pid, block=False)
            if pid:
                self.pid = None
                self.close()
                return os.waitstatus_to_exitcode(status)
            self.pump(0.02)
        self.close()
        return None

    def close(self):
        """Ends the module if it still runs and closes both lines."""
        if self.pid is not None:
            child_guard.end(self.pid)
            self.pid = None
        if self.console is not None:
            self.caller.close()
            os.close(self.console)
            self.console = None


# --- The two screens -------------------------------------------------------------------------

# pyte's colour names in PC order (0 black .. 7 light grey); bold makes a colour bright.
PC_COLOURS = ["black", "blue", "green", "cyan", "red", "magenta", "brown", "white"]


def pc_colour(name, bright, default):
    if name == "default":
        index = default
    else:
        index = PC_COLOURS.index(name)
    return index + (8 if bright else 0)


def cell_of(char):
    """A cell as it looks: (character, foreground 0-15, background 0-7, reverse). A blank
    shows no foreground, so its foreground is left out (None)."""
    data = char.data or " "
    foreground = None if data == " " and not char.reverse else pc_colour(char.fg, char.bold, 7)
    return (data, foreground, pc_colour(char.bg, False, 0), char.reverse)


class LocalScreen:
    """The sysop's terminal: the console draws video memory as UTF-8 with SGR colours."""

    def __init__(self):
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def feed(self, data):
        self.stream.feed(self.decoder.decode(data))

    def cell(self, x, y):
        return cell_of(self.screen.buffer[y - 1][x - 1])


class BbsScreen(pyte.Screen):
    """A caller's terminal: a form feed clears the screen and homes the cursor, as BBS
    terminals take it."""

    def form_feed(self):
        self.erase_in_display(2)
        self.cursor_position()


class BbsStream(pyte.Stream):
    basic = dict(pyte.Stream.basic, **{FORM_FEED: "form_feed"})


class CallerScreen:
    """The caller's terminal of 80 x 24, reading CP437."""

    def __init__(self):
        self.screen = BbsScreen(80, 24)
        self.stream = BbsStream(self.screen)

    def feed(self, data):
        self.stream.feed(data.decode("cp437"))

    def cell(self, x, y):
        return cell_of(self.screen.buffer[y - 1][x - 1])


def screen_differences(run, rows=24):
    """The cells (x, y, local, remote) where the two screens differ, rows 1..rows."""
    differences = []
    for y in range(1, rows + 1):
        for x in range(1, 81):
            local, remote = run.local.cell(x, y), run.remote.cell(x, y)
            if local != remote:
                differences.append((x, y, local, remote))
    return differences


def row_text(screen, y):
    return "".join(screen.buffer[y - 1][x].data or " " for x in range(80)).rstrip()


def describe_differences(differences, run, first):
    """The first cells that differ, and the first four rows that hold them on both screens."""
    lines = [f"{len(differences)} cells differ; first ones (x, y, sysop, caller):"]
    lines += [f"  {d}" for d in differences[:first]]
    for y in sorted({d[1] for d in differences})[:4]:
        lines.append(f"  sysop  row {y:2}: {row_text(run.local.screen, y)!r}")
        lines.append(f"  caller row {y:2}: {row_text(run.remote.screen, y)!r}")
    return "\n".join(lines)
