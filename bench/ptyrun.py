"""Runs the built kragrace in a pseudo-terminal, as a sysop's console would, for the
benchmarks: start-up time, idle CPU at the main menu, and keystroke echo."""
import os
import select
import subprocess
import time

import child_guard


class PtyProgram:
    """The program at a terminal; what it draws is read by a terminal emulator (pyte),
    since the console sends only the cells that changed. The program is a guarded child
    (child_guard): it ends with the benchmark however the benchmark ends."""

    def __init__(self, argv, cwd, env=None, rows=25, cols=80):
        self.pid, self.fd = child_guard.fork_pty()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve(argv[0], argv, dict(os.environ, **(env or {}), TERM="xterm",
                                           LINES=str(rows), COLUMNS=str(cols)))
        self.output = bytearray()
        self.started = time.monotonic()
        import pyte
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)

    def screen_text(self):
        return "\n".join(self.screen.display)

    def _take(self, chunk):
        self.output += chunk
        self.stream.feed(chunk)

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
                raise TimeoutError(f"{needle!r} not seen; last output {bytes(self.output[-300:])!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise EOFError(f"program ended before {needle!r}")
                self._take(chunk)
        return time.monotonic()

    def send(self, data: bytes):
        os.write(self.fd, data)

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], max(0, end - time.monotonic()))
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                self._take(chunk)

    def wait(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = child_guard.reap(self.pid, block=False)
            if pid:
                return os.waitstatus_to_exitcode(status)
            self.drain(0.05)
        child_guard.end(self.pid)
        return None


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


def make_host(build_dir, host_dir, *extra):
    subprocess.run([os.path.join(build_dir, "tools", "krag_host"), "make", host_dir, "--force", *extra],
                   check=True, stdout=subprocess.DEVNULL)
