"""A program at a pseudo-terminal, as a sysop's console (or a user's terminal) runs it: the
script reads what the program draws and types at its keyboard. The program is a guarded
child (child_guard): it ends with the script however the script ends."""
import fcntl
import os
import select
import struct
import termios
import time

from . import child_guard


def spawn(argv, env, cwd=None, size=None, fd3=None, search_path=False):
    """Forks a guarded child at a new pseudo-terminal and runs argv there with exactly the
    environment env; gives (pid, the terminal's master end). size (rows, columns) sets the
    terminal's window size; fd3 becomes descriptor 3 of the program; search_path looks the
    program up on the PATH."""
    pid, fd = child_guard.fork_pty()
    if pid == 0:
        try:
            if fd3 is not None:
                os.dup2(fd3, 3)
            if cwd is not None:
                os.chdir(cwd)
            (os.execvpe if search_path else os.execve)(argv[0], argv, env)
        finally:
            os._exit(127)
    if size is not None:
        rows, cols = size
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    return pid, fd


def xterm_environment(rows=25, cols=80, without_com=False, **settings):
    """This script's environment for a program at an xterm of rows x cols, with settings
    added (and without this script's own KRAGRACE_COMn when asked)."""
    env = {k: v for k, v in os.environ.items() if not (without_com and k.startswith("KRAGRACE_COM"))}
    env.update(settings, TERM="xterm", LINES=str(rows), COLUMNS=str(cols))
    return env


class Received:
    """What a program sends, to its terminal or down a line, kept in `output` as it arrives,
    and a mark: `expect` looks for what comes after the mark and moves it past. A subclass
    reads: its `_read(timeout)` hands what arrives within the time to `_take`, sets `closed`
    once the other side has closed, and says whether it is still open."""

    name = "the program"

    def __init__(self):
        self.output = bytearray()
        self.mark = 0
        self.closed = False

    def _take(self, chunk):
        self.output += chunk

    def expect(self, needle: bytes, timeout=30.0):
        """Reads until needle arrives after the mark; gives the output from the mark through
        it and moves the mark past it."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.output.find(needle, self.mark)
            if at >= 0:
                part = bytes(self.output[self.mark:at + len(needle)])
                self.mark = at + len(needle)
                return part
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                why = "it closed" if self.closed else "time ran out"
                raise AssertionError(f"{self.name} never showed {needle!r} ({why}); "
                                     f"last: {bytes(self.output[-300:])!r}")
            self._read(min(left, 0.2))

    def absent(self, needle, seconds):
        """True when needle does not come within the time."""
        try:
            self.expect(needle, timeout=seconds)
        except AssertionError:
            return True
        return False

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self._read(end - time.monotonic()):
            pass

    def rest(self, timeout=30.0):
        """Everything from the mark until the other side closes."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name} stayed open; last: {bytes(self.output[-300:])!r}")
            self._read(min(left, 0.2))
        part = bytes(self.output[self.mark:])
        self.mark = len(self.output)
        return part


class PtyProgram(Received):
    """The program at a terminal. Everything it wrote is kept in `output`; with a screen, it
    is also read by a terminal emulator (pyte), since a console sends only the cells that
    changed, and a text (str) is looked for on the screen as drawn, bytes in the output."""

    def __init__(self, argv, cwd=None, env=None, screen=(25, 80), size=None, search_path=False):
        """env: the program's whole environment (None: this script's); screen: the rows and
        columns of the terminal emulator that reads the output (None: none); size, cwd and
        search_path as for spawn."""
        super().__init__()
        self.pid, self.fd = spawn(argv, os.environ if env is None else env, cwd=cwd, size=size,
                                  search_path=search_path)
        self.name = os.path.basename(argv[0])
        self.status = None
        self.started = time.monotonic()
        self.screen = None
        if screen is not None:
            import pyte
            rows, cols = screen
            self.screen = pyte.Screen(cols, rows)
            self.stream = pyte.ByteStream(self.screen)

    def screen_text(self):
        return "\n".join(self.screen.display)

    def _take(self, chunk):
        super()._take(chunk)
        if self.screen is not None:
            self.stream.feed(chunk)

    def _read(self, timeout):
        """One read of what arrives within timeout; False once the terminal has closed."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self._take(chunk)
        return True

    def seen(self, needle):
        """Bytes are looked for in what was received, a text on the screen as drawn."""
        if isinstance(needle, bytes):
            return needle in self.output
        return needle in self.screen_text()

    def read_until(self, needle, timeout=10.0):
        """Reads until needle is seen; returns the time it was (monotonic)."""
        deadline = time.monotonic() + timeout
        while not self.seen(needle):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{needle!r} not seen; last output {bytes(self.output[-300:])!r}")
            if not self._read(left):
                raise AssertionError(f"program ended before {needle!r}; last output "
                                     f"{bytes(self.output[-300:])!r}")
        return time.monotonic()

    def send(self, data: bytes):
        os.write(self.fd, data)

    type = send

    def line(self, text: bytes):
        os.write(self.fd, text + b"\r")

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def poll(self):
        """The exit code once the program has ended (it is reaped then), else None."""
        if self.status is None:
            pid, status = child_guard.reap(self.pid, block=False)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def wait(self, timeout=10.0):
        """Reads on until the program ends; its exit code, or None when it had to be
        killed after the time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.poll() is not None:
                return self.status
            self.drain(0.05)
        child_guard.end(self.pid)
        return None

    def close(self):
        """Ends the program if it still runs and closes the terminal."""
        if self.status is None:
            child_guard.end(self.pid)
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class TelnetProgram(PtyProgram):
    """Debian's telnet client at a pseudo-terminal, connected to 127.0.0.1:port; a script
    types at its keyboard. What it showed is `seen`, as on a caller's socket."""

    def __init__(self, port):
        super().__init__(["telnet", "127.0.0.1", str(port)], env=dict(os.environ, TERM="xterm"),
                         screen=None, search_path=True)

    @property
    def seen(self):
        return self.output

    def rest(self, timeout=30.0):
        """Everything until the client says the other side closed the line."""
        return self.expect(b"Connection closed by foreign host.", timeout)


def cpu_seconds(pid):
    """Processor time the process has used so far, to the nanosecond: the scheduler's run
    time of each of its threads (/proc/PID/task/TID/schedstat, first field), not the 10 ms
    clock ticks of /proc/PID/stat."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9
