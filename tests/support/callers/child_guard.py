"""Children of a test or benchmark script that never outlive it, however it ends.

A guarded child leads a process group of its own, so whatever it starts goes with it. The
kernel sends it SIGKILL when the thread that started it ends, so a script that is killed
outright (SIGKILL, ctest's time-out) or crashes takes its children along; and the script
kills every guarded child's group when it exits (normally or by an exception, SIGINT's
KeyboardInterrupt among them) or is told to end (SIGTERM, SIGHUP, SIGQUIT). Start children
from a thread that lives as long as they do (the main thread, or a worker that waits for
its children).

A test run is marked by an environment variable that every process it starts inherits
(MARK_VARIABLE); `marked(mark)` finds what a run left behind.
"""
import atexit
import ctypes
import os
import pty
import signal
import subprocess
import threading
import time

MARK_VARIABLE = "KRAGRACE_TEST_RUN"
END_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)

_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_children = set()  # pids of guarded children not yet reaped
_lock = threading.RLock()  # the signal handler may run while the main thread holds it
_owner = os.getpid()


def _guard_in_child(parent):
    """In the child, right after the fork: SIGKILL when the forking thread ends, and if the
    parent is gone already (it died before the request took hold), end at once."""
    _prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    if os.getppid() != parent:
        os._exit(125)


def _remember(pid):
    with _lock:
        _children.add(pid)


def _forget(pid):
    with _lock:
        _children.discard(pid)


def _kill_group(pid):
    for target in (lambda: os.killpg(pid, signal.SIGKILL), lambda: os.kill(pid, signal.SIGKILL)):
        try:
            target()
        except OSError:
            pass


def _has_ended(pid, block):
    """True once the child has ended, without reaping it (while it is a zombie its group's
    number cannot be taken by another process)."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | (0 if block else os.WNOHANG)) is not None
    except ChildProcessError:
        return True


class Child(subprocess.Popen):
    """subprocess.Popen for a guarded child. Once the child has ended, whatever is left in
    its process group is killed before the child is reaped; kill() takes the whole group."""

    def __init__(self, args, **kwargs):
        parent = os.getpid()

        def prepare():
            if os.getpgid(0) != os.getpid():  # not yet leading a group (start_new_session does)
                os.setpgid(0, 0)
            _guard_in_child(parent)

        super().__init__(args, preexec_fn=prepare, **kwargs)
        _remember(self.pid)

    def poll(self):
        if self.returncode is None and _has_ended(self.pid, block=False):
            _kill_group(self.pid)
        code = super().poll()
        if code is not None:
            _forget(self.pid)
        return code

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(self.args, timeout)
            time.sleep(0.01)
        return self.returncode

    def kill(self):
        if self.returncode is None:
            _kill_group(self.pid)
        super().kill()


def fork_pty():
    """pty.fork() for a guarded child (its session on the terminal is its process group)."""
    parent = os.getpid()
    pid, fd = pty.fork()
    if pid == 0:
        _guard_in_child(parent)
    else:
        _remember(pid)
    return pid, fd


def reap(pid, block=True):
    """os.waitpid() for a guarded child from fork_pty: once the child has ended, whatever is
    left in its group is killed, then the child is reaped. Gives (pid, status), or (0, 0)
    while the child runs and block is False."""
    if not _has_ended(pid, block):
        return 0, 0
    _kill_group(pid)
    try:
        result = os.waitpid(pid, 0)
    except ChildProcessError:
        result = (pid, 0)
    _forget(pid)
    return result


def end(pid):
    """Kills a guarded child's process group and reaps the child."""
    _kill_group(pid)
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    _forget(pid)


def end_all():
    """Kills every guarded child's process group and reaps the children."""
    if os.getpid() != _owner:
        return
    with _lock:
        pids = list(_children)
    for pid in pids:
        _kill_group(pid)
    for pid in pids:
        end(pid)


def _on_end_signal(number, frame):
    """The children go first; then the script ends as by an exception, so that its own
    clean-up (temporary folders) runs, with the exit code a shell gives a signal's end."""
    end_all()
    signal.signal(number, signal.SIG_DFL)
    raise SystemExit(128 + number)


def marked(mark):
    """Processes other than this one (and not yet reaped) whose environment holds
    MARK_VARIABLE=mark."""
    entry = f"{MARK_VARIABLE}={mark}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                environment = f.read()
        except OSError:
            continue
        if entry in environment.split(b"\0"):
            found.append(int(name))
    return found


atexit.register(end_all)
if threading.current_thread() is threading.main_thread():
    for _number in END_SIGNALS:
        if signal.getsignal(_number) == signal.SIG_DFL:
            signal.signal(_number, _on_end_signal)
