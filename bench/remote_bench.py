#!/usr/bin/env python3
"""Remote caller benchmarks of the built program, the caller on a loopback TCP connection
(KRAGRACE_COM1=listen:127.0.0.1:0,...), or, for a node without a console, on a socket
handed to the module (fd:N,...).

echo: keystroke to echo at the bet prompt (a line input that echoes every key) with
  `nopace`, 1000 keys alternating a digit and a backspace; median (goal: at most 1 ms);
screen file: a 100 KB ANSI kragrace.ans at 2400, 38400 and 115200 baud (`baud=N`): the
  rate it arrives at (goal: at least 95 % of baud/10 characters a second) and whether the
  caller got byte for byte what the file holds, and the CPU the node used meanwhile;
many nodes: 64 nodes (--many) without a console, each sending the screen file at 115200 at
  the same time: CPU used (each node's share, all of them together), the rate;
idle: a remote caller idle at the main menu for 10 s, with the sysop's console on a
  pseudo-terminal and without a console: CPU used (goal: at most 1 % of one core);
stalled line: a caller on a socket (fd:N) who stops reading in the middle of a 1 MB screen
  file, so that PutChar waits for room: CPU used over 10 s once the line is full (goal: at
  most 1 % of one core), then the time from SIGTERM to the end of the process (goal: at
  most 1 s).
CPU is the scheduler's run time of the process (callers.terminal.cpu_seconds), to the nanosecond.

Usage: bench/remote_bench.py BUILD_DIR [--keys N] [--idle-seconds S] [--bauds 2400,38400,115200]
       [--art-kb K] [--stall-seconds S] [--many N]
"""
import argparse
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from callers import child_guard, site as sites  # noqa: E402
from callers.terminal import PtyProgram, cpu_seconds, xterm_environment  # noqa: E402

PRESS_ANY_KEY = b"Press any key to continue."
MAIN_MENU = b"So, Where Do You Want To Go Today? "
BET = b"How Much Do You Wish To Bet (min=$1, $0=Quits): "
BEFORE_ART = b"I'm Thinking ....\r\n"
PAGE_PROMPT = b"[C]ontinue, <S>top, <N>on-Stop ? "
PROMPT_ERASE = b"\b" * 34
SHARED_ART = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "testdata", "ansi",
                          "JD-CH01.ANS")
SGR_TAIL = re.compile(rb"(\x1b\[[0-9;]*m)*")


class Site(sites.Site):
    """A scratch module directory (a copy of the built program and its files) and a host
    directory for a caller on COM1 (UART or FOSSIL), in the temporary folder."""

    def __init__(self, build_dir, fossil=False, art=None):
        super().__init__(build_dir, prefix="kragrace-remote-bench-", in_memory=False,
                         host_options=["--com", "1"] + (["--fossil"] if fossil else []), title_art=art)

    def start(self, com1):
        """The module with its console on a pseudo-terminal and COM1 set to com1 (an
        inheritable descriptor named in it stays open in the module)."""
        for n in range(1, 9):
            os.environ.pop(f"KRAGRACE_COM{n}", None)
        return PtyProgram([os.path.join(self.module, "kragrace"), "1", self.host + "/"],
                          cwd=self.host, env=xterm_environment(KRAGRACE_COM1=com1))

    def start_headless(self, options):
        """The module without a console (its standard files /dev/null), COM1 a socket handed
        to it (fd:N,options); returns the program and the caller's end of the socket."""
        ours, theirs = socket.socketpair()
        env = {k: v for k, v in os.environ.items() if not k.startswith("KRAGRACE_COM")}
        env["KRAGRACE_COM1"] = f"fd:{theirs.fileno()},{options}"
        prog = Headless(child_guard.Child(
            [os.path.join(self.module, "kragrace"), "1", self.host + "/"], cwd=self.host, env=env,
            pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        theirs.close()
        return prog, ours


class Headless:
    """A module started without a console: what Caller and end_visit need of PtyProgram."""

    def __init__(self, child):
        self.child = child
        self.pid = child.pid
        self.fd = None

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def wait(self, timeout=10.0):
        try:
            return self.child.wait(timeout)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
            return None


def announced_port(prog):
    prog.read_until(b"Waiting for a caller on 127.0.0.1:")
    at = prog.output.find(b"Waiting for a caller on 127.0.0.1:") + 34
    prog.read_until(b"\r\n")
    return int(re.match(rb"\d+", bytes(prog.output[at:])).group(0))


class Caller:
    """The caller's TCP connection; the console of the module is drained meanwhile."""

    def __init__(self, prog, sock=None):
        self.prog = prog
        if sock is None:
            sock = socket.create_connection(("127.0.0.1", announced_port(prog)))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = sock
        self.received = bytearray()
        self.mark = 0
        self.chunks = []  # (arrival time, length of received after it)

    def read(self, timeout):
        """One read of whatever arrives within timeout; False when the line ended."""
        watched = [self.sock] + ([self.prog.fd] if self.prog.fd is not None else [])
        ready, _, _ = select.select(watched, [], [], timeout)
        if self.prog.fd is not None and self.prog.fd in ready:
            try:
                self.prog.output += os.read(self.prog.fd, 65536)
            except OSError:
                pass
        if self.sock in ready:
            data = self.sock.recv(262144)
            if not data:
                return False
            self.received += data
            self.chunks.append((time.monotonic(), len(self.received)))
        return True

    def arrival(self, count):
        """When the first count bytes had all arrived."""
        for when, length in self.chunks:
            if length >= count:
                return when
        return time.monotonic()

    def expect(self, needle, timeout=30.0, keep_alive=None):
        """Reads until needle arrives; with keep_alive, types a blank every that many seconds
        (a caller who types nothing for 180 seconds is dropped, however much arrives)."""
        deadline = time.monotonic() + timeout
        next_key = time.monotonic() + keep_alive if keep_alive else None
        while True:
            at = self.received.find(needle, self.mark)
            if at >= 0:
                self.mark = at + len(needle)
                return time.monotonic()
            if next_key and time.monotonic() >= next_key:
                self.send(b" ")
                next_key += keep_alive
            left = deadline - time.monotonic()
            if left <= 0 or not self.read(min(left, 0.2)):
                raise TimeoutError(f"{needle!r} not received; last {bytes(self.received[-200:])!r}")

    def send(self, data):
        self.sock.sendall(data)


def end_visit(caller, prog):
    caller.send(b"t")
    code = prog.wait()
    caller.sock.close()
    return code


def to_main_menu(caller):
    caller.expect(PRESS_ANY_KEY)
    caller.send(b" ")
    caller.expect(MAIN_MENU)


# --- keystroke to echo --------------------------------------------------------------------------

def echo_latency(build_dir, keys, fossil):
    site = Site(build_dir, fossil=fossil)
    try:
        prog = site.start("listen:127.0.0.1:0,telnet,nopace")
        caller = Caller(prog)
        to_main_menu(caller)
        caller.send(b"d")
        caller.expect(BET)
        times = []
        for i in range(keys):
            key, echo = (b"1", b"1") if i % 2 == 0 else (b"\b", b"\b \b")
            sent = time.perf_counter()
            caller.send(key)
            while caller.received.find(echo, caller.mark) < 0:
                caller.read(1.0)
            times.append((time.perf_counter() - sent) * 1000)
            caller.mark = caller.received.find(echo, caller.mark) + len(echo)
        if keys % 2:
            caller.send(b"\b")
        caller.send(b"0\r")
        caller.expect(MAIN_MENU)
        return times, end_visit(caller, prog)
    finally:
        site.remove()


# --- a 100 KB screen file -----------------------------------------------------------------------

def big_art(kilobytes):
    """The first K kilobytes of a real ANSI file, cut after a line end; generated art when
    the shared test data is absent."""
    size = kilobytes * 1024
    if os.path.exists(SHARED_ART):
        with open(SHARED_ART, "rb") as f:
            data = f.read(size + 4096)
        cut = data.find(b"\n", size)
        return data[:cut + 1] if cut >= 0 else data[:size]
    line, art, n = b"", bytearray(), 0
    while len(art) < size:
        line = b"".join(b"\x1b[0;%dm%c" % (30 + (n + i) % 8, 0xB0 + (n + i) % 48) for i in range(40))
        art += line + b"\r\n"
        n += 1
    return bytes(art)


def screen_file(build_dir, art, baud, fossil, results, console=True):
    site = Site(build_dir, fossil=fossil, art=art)
    try:
        if console:
            prog = site.start(f"listen:127.0.0.1:0,baud={baud}")
            caller = Caller(prog)
        else:
            caller = Caller(*site.start_headless(f"baud={baud}"))
            prog = caller.prog
        caller.expect(BEFORE_ART, timeout=120)
        start = caller.mark
        # kragrace.ans is named with its extension, so it is paged: N at the first prompt.
        caller.expect(PAGE_PROMPT, timeout=600)
        prompt_at = caller.mark - len(PAGE_PROMPT)
        caller.send(b"n")
        resumed = caller.expect(PROMPT_ERASE, timeout=60)
        cpu_before = prog.cpu_seconds()
        resumed_at = caller.mark
        press_seen = caller.expect(PRESS_ANY_KEY, timeout=3600, keep_alive=60)
        cpu_share = (prog.cpu_seconds() - cpu_before) / (press_seen - resumed)
        press_at = caller.mark - len(PRESS_ANY_KEY)
        received = bytes(caller.received[start:prompt_at] + caller.received[resumed_at:press_at])
        intact = received.startswith(art) and SGR_TAIL.fullmatch(received[len(art):]) is not None
        # The rate over the art after the page prompt (the caller's answer takes no line
        # time), up to the arrival of its last byte.
        after_prompt = len(art) - (prompt_at - start)
        finished = caller.arrival(resumed_at + after_prompt)
        rate = after_prompt / (finished - resumed)
        caller.send(b" ")
        caller.expect(MAIN_MENU)
        code = end_visit(caller, prog)
        results.append((fossil, baud, rate, intact, len(art), code, cpu_share))
    except Exception as error:  # reported with the figures
        results.append((fossil, baud, 0.0, f"failed: {error}", len(art), None, 0.0))
    finally:
        site.remove()


# --- idle at the main menu ----------------------------------------------------------------------

def idle_cpu(build_dir, seconds, fossil, console=True):
    site = Site(build_dir, fossil=fossil)
    try:
        if console:
            prog = site.start("listen:127.0.0.1:0,telnet,nopace")
            caller = Caller(prog)
        else:
            caller = Caller(*site.start_headless("nopace"))
            prog = caller.prog
        to_main_menu(caller)
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            caller.read(0.1)
        before = prog.cpu_seconds()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            caller.read(end - time.monotonic())
        used = prog.cpu_seconds() - before
        return used / seconds * 100, end_visit(caller, prog)
    finally:
        site.remove()


# --- a caller who stops reading -----------------------------------------------------------------

def stalled_line(build_dir, seconds, fossil):
    """A screen file far bigger than the socket's buffers; the caller reads its start and
    then nothing. Returns the CPU share while PutChar waits and the SIGTERM-to-exit time."""
    art = b"\x1b[0;1;33mSTALL ART BEGINS\r\n" + b"\x1b[0;32m\xb0\xb1\xb2\xdb\x1b[1;34m\xdb\xb2 " * 80000
    site = Site(build_dir, fossil=fossil, art=art)
    caller, module_end = socket.socketpair()
    try:
        os.set_inheritable(module_end.fileno(), True)
        prog = site.start(f"fd:{module_end.fileno()},nopace")
        module_end.close()
        received = b""
        deadline = time.monotonic() + 60
        while b"STALL ART BEGINS" not in received and time.monotonic() < deadline:
            ready, _, _ = select.select([caller, prog.fd], [], [], 0.2)
            if prog.fd in ready:
                prog.drain(0)
            if caller in ready:
                received += caller.recv(65536)
        prog.drain(1.0)  # the caller reads nothing more: the buffers fill
        before = prog.cpu_seconds()
        prog.drain(seconds)
        percent = (prog.cpu_seconds() - before) / seconds * 100
        sent = time.monotonic()
        os.kill(prog.pid, signal.SIGTERM)
        ended = None
        while time.monotonic() - sent < 10:
            pid, status = os.waitpid(prog.pid, os.WNOHANG)
            if pid:
                ended = time.monotonic()
                code = os.waitstatus_to_exitcode(status)
                break
            prog.drain(0.001)
        if ended is None:
            os.kill(prog.pid, signal.SIGKILL)
            os.waitpid(prog.pid, 0)
            return percent, None, None
        return percent, (ended - sent) * 1000, code
    finally:
        caller.close()
        site.remove()


# --- nodes without a console ---------------------------------------------------------------------

class HeadlessNode:
    """The module with no console (standard input and output not a terminal) and COM1 on
    one end of a socket pair; the caller holds the other end."""

    def __init__(self, build_dir, com1_options, art=None):
        self.site = Site(build_dir, art=art)
        self.sock, module_end = socket.socketpair()
        env = {k: v for k, v in os.environ.items() if not k.startswith("KRAGRACE_COM")}
        env["KRAGRACE_COM1"] = f"fd:{module_end.fileno()}{com1_options}"
        self.proc = child_guard.Child(
            [os.path.join(self.site.module, "kragrace"), "1", self.site.host + "/"],
            cwd=self.site.host, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, pass_fds=(module_end.fileno(),))
        module_end.close()
        self.received = bytearray()
        self.mark = 0
        self.last_at = time.monotonic()

    def read(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if ready:
            data = self.sock.recv(262144)
            if not data:
                return False
            self.received += data
            self.last_at = time.monotonic()
        return True

    def expect(self, needle, timeout=60.0):
        deadline = time.monotonic() + timeout
        while (at := self.received.find(needle, self.mark)) < 0:
            left = deadline - time.monotonic()
            if left <= 0 or not self.read(min(left, 0.2)):
                raise TimeoutError(f"{needle!r} not received")
        self.mark = at + len(needle)

    def end(self):
        try:
            self.sock.sendall(b"t")
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.sock.close()
        self.site.remove()


def headless_screen_file(build_dir, art, baud, nodes):
    """nodes headless nodes send the screen file at baud at once (after the page prompt,
    non-stop). Returns the CPU the nodes used together during the sending, in % of one
    core, and the slowest node's rate."""
    group = [HeadlessNode(build_dir, f",baud={baud}", art=art) for _ in range(nodes)]
    try:
        for node in group:
            node.expect(PAGE_PROMPT, timeout=600)
        before = sum(cpu_seconds(node.proc.pid) for node in group)
        started = time.monotonic()
        for node in group:
            node.sock.sendall(b"n")
        sizes = []
        for node in group:
            sizes.append(len(node.received) - node.mark)
        pending = set(range(nodes))
        while pending:
            for i in list(pending):
                node = group[i]
                node.read(0.01)
                if node.received.find(PRESS_ANY_KEY, node.mark) >= 0:
                    pending.discard(i)
            if time.monotonic() - started > 3600:
                raise TimeoutError("screen file not finished")
        used = sum(cpu_seconds(node.proc.pid) for node in group) - before
        elapsed = max(node.last_at for node in group) - started
        rates = [(node.received.find(PRESS_ANY_KEY, node.mark) - node.mark) / (node.last_at - started)
                 for node in group]
        return used / elapsed * 100, min(rates)
    finally:
        for node in group:
            node.end()


def headless_idle(build_dir, nodes, seconds):
    """nodes headless nodes idle at the main menu: their CPU together, in % of one core."""
    group = [HeadlessNode(build_dir, ",nopace") for _ in range(nodes)]
    try:
        for node in group:
            node.expect(PRESS_ANY_KEY)
            node.sock.sendall(b" ")
            node.expect(MAIN_MENU)
        time.sleep(1.0)
        before = sum(cpu_seconds(node.proc.pid) for node in group)
        time.sleep(seconds)
        return (sum(cpu_seconds(node.proc.pid) for node in group) - before) / seconds * 100
    finally:
        for node in group:
            node.end()


def driver_name(fossil):
    return "FOSSIL" if fossil else "UART"


def console_name(console):
    return "sysop's console watching" if console else "no console"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--keys", type=int, default=1000)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--bauds", default="2400,38400,115200")
    parser.add_argument("--art-kb", type=int, default=100)
    parser.add_argument("--stall-seconds", type=float, default=10)
    parser.add_argument("--many", type=int, default=64, help="nodes sending the screen file at once")
    parser.add_argument("--only-headless", action="store_true",
                        help="only the figures of nodes without a console")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)

    art = big_art(args.art_kb)
    for nodes in (1, 16):
        percent, rate = headless_screen_file(build, art, 115200, nodes)
        print(f"screen file of {len(art)} bytes, UART, 115200 baud, {nodes} node(s) without a "
              f"console at once: {percent:.1f} % of one core together (goal <= 3 % a node); "
              f"slowest line {rate / 11520 * 100:.1f} % of baud/10 (goal >= 99 %)")
    percent = headless_idle(build, 16, args.idle_seconds)
    print(f"16 nodes without a console idle at the main menu, {args.idle_seconds:.0f} s: "
          f"{percent:.2f} % of one core together (goal <= 0.5 %)")
    if args.only_headless:
        return

    for fossil in (False, True):
        times, code = echo_latency(build, args.keys, fossil)
        times.sort()
        print(f"keystroke to echo, {driver_name(fossil)}, nopace, {len(times)} keys: median "
              f"{statistics.median(times):.3f} ms, 90th {times[int(len(times) * 0.9)]:.3f} ms, "
              f"max {times[-1]:.3f} ms (goal: median <= 1 ms); exit code {code}")

    for console in (True, False):
        for fossil in (False, True):
            percent, code = idle_cpu(build, args.idle_seconds, fossil, console)
            print(f"remote caller idle at the main menu, {driver_name(fossil)}, "
                  f"{console_name(console)}, {args.idle_seconds:.0f} s: {percent:.3f} % of one core "
                  f"(goal <= 1 %); exit code {code}")

    for fossil in (False, True):
        percent, ms, code = stalled_line(build, args.stall_seconds, fossil)
        took = f"{ms:.0f} ms" if ms is not None else "no end within 10 s"
        print(f"stalled line (caller stopped reading a screen file), {driver_name(fossil)}, "
              f"sysop's console watching, {args.stall_seconds:.0f} s: {percent:.3f} % of one core "
              f"(goal <= 1 %); SIGTERM to exit: {took} (goal <= 1000 ms); exit code {code}")

    art = big_art(args.art_kb)
    bauds = [int(b) for b in args.bauds.split(",")]
    results = []
    runs = [threading.Thread(target=screen_file, args=(build, art, baud, fossil, results))
            for fossil in (False, True) for baud in bauds]
    started = time.monotonic()
    for run in runs:
        run.start()
    for run in runs:
        run.join()
    for fossil, baud, rate, intact, size, code, cpu in sorted(results, key=lambda r: (r[0], r[1])):
        goal = baud / 10
        print(f"screen file of {size} bytes, {driver_name(fossil)}, {baud} baud, sysop's console "
              f"watching: {rate:.0f} characters a second = {rate / goal * 100:.1f} % of baud/10 "
              f"(goal >= 95 %); CPU {cpu * 100:.2f} % of one core; byte for byte: {intact}; "
              f"exit code {code}")
    print(f"(screen file runs side by side, {time.monotonic() - started:.0f} s)")

    if args.many > 0:
        many_nodes(build, art, args.many)


def many_nodes(build, art, count):
    """count nodes without a console sending the screen file at 115200 at once, half of them
    through the UART driver and half through FOSSIL."""
    results = []
    runs = [threading.Thread(target=screen_file, args=(build, art, 115200, n % 2 == 1, results, False))
            for n in range(count)]
    started = time.monotonic()
    for run in runs:
        run.start()
    for run in runs:
        run.join()
    shares = sorted(r[6] for r in results)
    rates = sorted(r[2] / 11520 * 100 for r in results)
    whole = sum(1 for r in results if r[3] is True)
    codes = sorted({str(r[5]) for r in results})
    print(f"{count} nodes without a console sending the screen file of {len(art)} bytes at 115200 at "
          f"once: CPU {sum(shares):.2f} cores in all, a node median {statistics.median(shares) * 100:.2f} "
          f"% of one core, max {shares[-1] * 100:.2f} %; rate median {statistics.median(rates):.1f} % "
          f"of baud/10, min {rates[0]:.1f} %; byte for byte: {whole} of {count}; exit codes "
          f"{', '.join(codes)} ({time.monotonic() - started:.0f} s)")
    for r in results:
        if r[3] is not True:
            print(f"    {driver_name(r[0])}: {r[3]}")


if __name__ == "__main__":
    main()
