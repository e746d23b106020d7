"""The caller's line of a scripted visit: the built module started on node N with its COM1
on one end of a socket pair (KRAGRACE_COM1=fd:N,options), the caller on the other end, and
what the caller's terminal shows as text."""
import os
import select
import socket
import subprocess
import time

from . import child_guard

class ScriptError(Exception):
    """The module did not show what the script waited for, or showed something wrong."""


class LineClosed(Exception):
    """The module ended the connection."""


# --- The caller's line -------------------------------------------------------------------------


class ScreenText:
    """What the caller's terminal shows as text: escape sequences (and telnet commands on a
    telnet line) taken out as the bytes arrive, everything else kept."""

    def __init__(self, telnet):
        self.telnet = telnet
        self.text = bytearray()
        self._esc = None  # bytes of an unfinished escape sequence
        self._iac = None  # bytes of an unfinished telnet command

    def feed(self, data: bytes):
        for b in data:
            if self.telnet and self._iac is not None:
                self._iac.append(b)
                cmd = self._iac[1] if len(self._iac) > 1 else None
                if cmd is None:
                    continue
                if cmd == 0xFF:
                    self._iac = None
                    self._text_byte(0xFF)
                elif cmd in (0xFB, 0xFC, 0xFD, 0xFE):
                    if len(self._iac) == 3:
                        self._iac = None
                elif cmd == 0xFA:
                    if len(self._iac) >= 4 and self._iac[-2:] == b"\xff\xf0":
                        self._iac = None
                else:
                    self._iac = None
                continue
            if self.telnet and b == 0xFF:
                self._iac = bytearray([b])
                continue
            self._text_byte(b)

    def _text_byte(self, b):
        if self._esc is not None:
            self._esc.append(b)
            if len(self._esc) == 2 and b != ord("["):
                self._esc = None
            elif len(self._esc) > 2 and 0x40 <= b <= 0x7E:
                self._esc = None
            return
        if b == 0x1B:
            self._esc = bytearray([b])
            return
        self.text.append(b)


class Caller:
    """The built module on node `node`, its caller on one end of a socket pair."""

    MORE = b"<More>"

    def __init__(self, program, node, host_dir, options="nopace", env=None, args=None,
                 wrapper=()):
        self.node = node
        self.telnet = "telnet" in options.split(",")
        ours, theirs = socket.socketpair()
        self.sock = ours
        self.sock.setblocking(False)
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("KRAGRACE_COM")}
        child_env["KRAGRACE_COM1"] = f"fd:{theirs.fileno()},{options}" if options else \
            f"fd:{theirs.fileno()}"
        child_env.update(env or {})
        argv = [*wrapper, program, *(args if args is not None else [str(node), host_dir + "/"])]
        self.stderr_path = os.path.join(host_dir, f".stderr.{node}")
        with open(self.stderr_path, "wb") as err:
            self.proc = child_guard.Child(argv, cwd=host_dir, env=child_env, pass_fds=[theirs.fileno()],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=err)
        theirs.close()
        self.started = time.monotonic()
        self.raw = bytearray()
        self.screen = ScreenText(self.telnet)
        self.mark = 0
        self.closed = False
        self.quiet = False  # once set, nothing more is typed (the line is being taken away)
        self.typed = []  # (monotonic time, keys) of every key sent
        self.ended_at = None

    @property
    def pid(self):
        return self.proc.pid

    def text(self) -> bytes:
        return bytes(self.screen.text)

    def _read(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            chunk = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.raw += chunk
        self.screen.feed(chunk)
        return True

    def expect(self, *needles, timeout=60.0):
        """Waits until one of the texts appears after the mark; moves the mark past it and
        returns its index. A paging prompt on the way is answered."""
        wanted = [n.encode("latin-1") if isinstance(n, str) else n for n in needles]
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen.text
            best, which = None, -1
            for i, n in enumerate(wanted):
                at = text.find(n, self.mark)
                if at >= 0 and (best is None or at < best):
                    best, which = at, i
            more = text.find(self.MORE, self.mark)
            if more >= 0 and (best is None or more < best):
                self.mark = more + len(self.MORE)
                self.type(" ")
                continue
            if which >= 0:
                self.last_start = best
                self.mark = best + len(wanted[which])
                return which
            left = deadline - time.monotonic()
            if left <= 0:
                raise ScriptError(f"node {self.node}: none of {needles!r} arrived; last screen text "
                                  f"{bytes(text[-400:])!r}")
            if not self._read(min(left, 0.5)):
                raise LineClosed(f"node {self.node}: line closed waiting for {needles!r}")

    def since_mark(self, length=None):
        return bytes(self.screen.text[self.mark:self.mark + length if length else None])

    def read_line(self, timeout=30.0):
        """The text from the mark to the next line end (without it); the mark moves past it."""
        start = self.mark
        self.expect("\r\n", timeout=timeout)
        return bytes(self.screen.text[start:self.mark - 2]).decode("latin-1")

    def read_line_until(self, end):
        """The text from the mark to end (without it); the mark moves past it."""
        start = self.mark
        self.expect(end)
        return bytes(self.screen.text[start:self.mark - len(end)]).decode("latin-1")

    def type(self, keys: str):
        if self.quiet or self.closed:
            return False
        data = keys.encode("latin-1")
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff").replace(b"\r", b"\r\0")
        self.typed.append((time.monotonic(), keys))
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True
            return False
        return True

    def enter(self, text: str):
        return self.type(text + "\r")

    def hang_up(self):
        """The caller goes away: the connection is closed."""
        self.quiet = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def drain(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self._read(min(0.2, deadline - time.monotonic()))

    def finish(self, timeout=30.0):
        """Reads until the module ends; gives its exit code (None when it had to be killed)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            code = self.proc.poll()
            if code is not None:
                self.drain(2.0)
                self.sock.close()
                return code
            self._read(0.1)
        self.proc.kill()
        self.proc.wait()
        self.sock.close()
        return None

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""
