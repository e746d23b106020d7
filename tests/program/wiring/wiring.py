"""Shared pieces of the wiring tests: a module folder with the launch scripts beside the
program and a host folder (callers.site), callers on real sockets (raw, or speaking telnet
as a client does), a short visit, the files read back afterwards, and cleaning up every
process a test started."""
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from callers import child_guard, site as sites, terminal  # noqa: E402,F401  (for the tests)

MAIN_MENU = b"So, Where Do You Want To Go Today? "

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA = 1, 3


def make_site(build):
    """A module folder with the launch scripts of dist/ beside the program, as a sysop
    installs them, and a host folder of the sample players with a drop file for node 1 on
    COM1 (player 0)."""
    return sites.Site(build, prefix="kragrace-wiring-", in_memory=False, launch_scripts=True)


def environment(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KRAGRACE")}
    env.update(settings)
    return env


class Caller(terminal.Received):
    """A caller on a connected socket. With telnet it answers the host's offers as a
    client does (DO for ECHO and SGA, once; a refusal for anything else) and keeps telnet
    commands out of what it has seen."""

    name = "the caller"

    def __init__(self, sock, telnet=False, enter=b"\r"):
        super().__init__()
        self.sock = sock
        self.telnet = telnet
        self.enter = enter
        self.pending = b""
        self.agreed = set()

    @property
    def seen(self):
        return self.output

    def _take(self, data):
        if not self.telnet:
            self.output += data
            return
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                self.output.append(b)
                i += 1
                continue
            if i + 1 >= len(data):
                self.pending = data[i:]
                break
            command = data[i + 1]
            if command == IAC:
                self.output.append(IAC)
                i += 2
            elif WILL <= command <= DONT:
                if i + 2 >= len(data):
                    self.pending = data[i:]
                    break
                self._answer(command, data[i + 2])
                i += 3
            elif command == SB:
                end = data.find(bytes([IAC, SE]), i)
                if end < 0:
                    self.pending = data[i:]
                    break
                i = end + 2
            else:
                i += 2

    def _answer(self, command, option):
        if command == WILL and option in (ECHO, SGA):
            if option not in self.agreed:
                self.agreed.add(option)
                self.sock.sendall(bytes([IAC, DO, option]))
        elif command == WILL:
            self.sock.sendall(bytes([IAC, DONT, option]))
        elif command == DO:
            self.sock.sendall(bytes([IAC, WONT, option]))

    def _read(self, timeout):
        """One read of what arrives within timeout (the line may close meanwhile)."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self._take(data)
        return True

    def type(self, keys):
        self.sock.sendall(keys)

    def line(self, text):
        self.sock.sendall(text + self.enter)

    def close(self):
        self.sock.close()


def connect(port, host="127.0.0.1", timeout=20.0, **caller):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Caller(socket.create_connection((host, port), timeout=5), **caller)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def short_visit(caller):
    """Past the title, into the stables and out, and back to town."""
    caller.expect(b"Press any key to continue.")
    caller.type(b" ")
    caller.expect(MAIN_MENU)
    caller.type(b"s")
    caller.expect(b"So, What do you want to do today? ")
    caller.type(b"d")
    caller.expect(MAIN_MENU)
    caller.type(b"t")


def check_visit_files(site, node, record, minutes=60, whole=True):
    """After a visit: the drop file written back with a minute less; after a whole visit
    (not one ended as the sysop's F10 ends it) the module's record made for that player."""
    lines = site.drop_file(node)
    assert len(lines) == 14, lines
    assert lines[0] == str(record), lines
    assert lines[4] == str(minutes - 1), f"minutes left {lines[4]!r}, not {minutes - 1}"
    assert lines[8] == "1", lines
    records = [r for r in site.race_records() if r[2] == record]
    assert len(records) == (1 if whole else 0), site.race_records()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    """Every living descendant of pid, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z":
            parents.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def wait_gone(pids, timeout=15.0):
    deadline = time.monotonic() + timeout
    while any(alive(p) for p in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def end_all(process, others=()):
    """Ends a process the test started and everything below it (and the other processes
    named, which may have left it), pass or fail."""
    if process is None:
        return
    for pid in children_of(process.pid) + list(others):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if process.poll() is None:
        process.kill()
    process.wait()


class Lines:
    """The lines a process writes on a pipe (its standard error), read as they come."""

    def __init__(self, stream):
        self.stream = stream
        os.set_blocking(stream.fileno(), False)
        self.lines = []
        self.partial = b""
        self.ended = False

    def _read(self):
        try:
            chunk = self.stream.read()
        except BlockingIOError:
            chunk = None
        if chunk == b"":
            self.ended = True
        if chunk:
            self.partial += chunk
            *complete, self.partial = self.partial.split(b"\n")
            self.lines += [line.decode(errors="replace") for line in complete]
        return bool(chunk)

    def wait_for(self, pattern, timeout=20.0):
        """The first line so far or to come that matches; its match."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                found = re.search(pattern, line)
                if found:
                    return found
            if self.ended or time.monotonic() > deadline:
                raise AssertionError(f"no line matching {pattern!r}; saw {self.lines!r}")
            if not self._read():
                time.sleep(0.02)

    def everything(self):
        while self._read():
            pass
        return self.lines


def run(main):
    try:
        code = main()
    except AssertionError as failure:
        print("FAIL:", failure)
        code = 1
    sys.exit(code)
