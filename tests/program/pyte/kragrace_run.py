"""Shared pieces of the terminal-emulator tests: a module and host directory made from the
build, the module run at a pseudo-terminal (the sysop's console) with its caller on a socket,
and two pyte screens, one for each side.

The module is a guarded child (bench/child_guard.py): it ends with the test however the
test ends. Exit code 77 tells ctest that a test was skipped."""
import codecs
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench"))
import child_guard  # noqa: E402

try:
    import pyte
except ImportError:  # python3-pyte is not installed
    print("SKIP: python3-pyte is not installed")
    sys.exit(77)

SKIPPED = 77
ESC = "\x1b"
FORM_FEED = "\x0c"


def build_dir():
    if len(sys.argv) < 2:
        sys.exit("usage: TEST BUILD_DIR")
    path = os.path.abspath(sys.argv[1])
    for program in ("kragrace", "tools/krag_host"):
        if not os.access(os.path.join(path, program), os.X_OK):
            print(f"SKIP: {program} is not built in {path}")
            sys.exit(SKIPPED)
    return path


class Site:
    """A module directory (the built program, its files, kragrace.cfg) and a host directory
    made by the host tool for player 0 on COM1."""

    def __init__(self, build, fossil=False, title_art=None):
        parent = os.environ.get("KRAGRACE_SCRATCH") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.root = tempfile.mkdtemp(prefix="kragrace-pyte-", dir=parent)
        self.module = os.path.join(self.root, "module")
        self.host = os.path.join(self.root, "host")
        os.mkdir(self.module)
        for name in ("kragrace", "kragrace.ans", "grave.ans"):
            shutil.copy2(os.path.join(build, name), self.module)
        if title_art is not None:
            with open(os.path.join(self.module, "kragrace.ans"), "wb") as f:
                f.write(title_art)
        with open(os.path.join(self.module, "kragrace.cfg"), "wb") as f:
            f.write(b"8\r\n1\r\n0\r\nE\r\n")
        args = [os.path.join(build, "tools", "krag_host"), "make", self.host, "--force",
                "--node", "1", "--player", "0", "--com", "1"]
        if fossil:
            args.append("--fossil")
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        self.program = os.path.join(self.module, "kragrace")

    def headstones(self):
        path = os.path.join(self.module, "grave.dat")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return f.read().decode("cp437").split("\r\n")[:-1]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def environment(com1):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KRAGRACE_COM")}
    env.update(KRAGRACE_COM1=com1, TERM="xterm", LINES="25", COLUMNS="80")
    return env


class ConsoleRun:
    """The module at a pseudo-terminal of 80 x 25 (its console), its caller on a socket
    pair passed as descriptor 3."""

    def __init__(self, site, com1="fd:3,nopace"):
        self.caller, theirs = socket.socketpair()
        self.pid, self.console = child_guard.fork_pty()
        if self.pid == 0:
            os.dup2(theirs.fileno(), 3)
            os.chdir(site.host)
            os.execve(site.program, [site.program, "1", site.host + "/"], environment(com1))
        theirs.close()
        os.set_blocking(self.console, False)
        self.caller.setblocking(False)
        self.local = LocalScreen()
        self.remote = CallerScreen()
        self.received = bytearray()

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
