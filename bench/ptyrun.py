"""Runs the built kragrace in a pseudo-terminal, as a sysop's console would, for the
benchmarks: start-up time, idle CPU at the main menu, and keystroke echo."""
import os
import pty
import select
import subprocess
import time


class PtyProgram:
    def __init__(self, argv, cwd, env=None, rows=25, cols=80):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve(argv[0], argv, dict(os.environ, **(env or {}), TERM="xterm",
                                           LINES=str(rows), COLUMNS=str(cols)))
        self.output = bytearray()
        self.started = time.monotonic()

    def read_until(self, needle: bytes, timeout=10.0):
        """Reads until needle appears; returns the time it appeared (monotonic)."""
        deadline = time.monotonic() + timeout
        while needle not in self.output:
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
                self.output += chunk
        return time.monotonic()

    def send(self, data: bytes):
        os.write(self.fd, data)

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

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
                self.output += chunk

    def wait(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            self.drain(0.05)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        return None


def make_host(build_dir, host_dir, *extra):
    subprocess.run([os.path.join(build_dir, "tools", "krag_host"), "make", host_dir, "--force", *extra],
                   check=True, stdout=subprocess.DEVNULL)
