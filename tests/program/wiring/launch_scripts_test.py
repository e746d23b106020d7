#!/usr/bin/env python3
"""The launch scripts of dist/, each run for real as a BBS runs a door, from a folder of
its own with paths relative to it: the caller on standard input and output (a socket
pair), an inherited socket handle, and a connection back to a port the test listens on.
Each caller plays a short visit and goes back to town; the drop file comes back with a
minute less, the module's record is made, the line carries the module's bytes alone, and
the scripts leave nothing anywhere else. A wrong call is refused on standard error with
nothing on standard output.

Usage: launch_scripts_test.py BUILD_DIR"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wiring as w  # noqa: E402


def elsewhere(site):
    return os.path.join(site.root, "calls", "here")


def launch(site, started, script, args, settings=None, **popen):
    """The script started from an empty folder two levels below the site's, by relative
    paths (which mean another folder from the host folder)."""
    os.makedirs(elsewhere(site), exist_ok=True)
    command = ["../../module/" + script, "1", "../../host"] + args
    process = w.child_guard.Child(command, cwd=elsewhere(site), env=w.environment(**(settings or {})),
                                  stderr=subprocess.PIPE, start_new_session=True, **popen)
    started.append(process)
    return process


def stdio(site, started):
    ours, theirs = socket.socketpair()
    process = launch(site, started, "kragrace-stdio.sh", [], stdin=theirs, stdout=theirs)
    theirs.close()
    return process, w.Caller(ours), None


def socket_handle(named_by):
    def start(site, started):
        ours, theirs = socket.socketpair()
        fd = str(theirs.fileno())
        args, settings = ([fd], None) if named_by == "FD" else ([], {"KRAGRACE_FD": fd})
        process = launch(site, started, "kragrace-socket.sh", args, settings, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, pass_fds=[theirs.fileno()])
        theirs.close()
        return process, w.Caller(ours, telnet=True), None
    return start


def connect_back(target, named_by, settings=None):
    def start(site, started):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        where = target.format(port=listener.getsockname()[1])
        args, settings_now = [where], dict(settings or {})
        if named_by == "KRAGRACE_CONNECT":
            args, settings_now["KRAGRACE_CONNECT"] = [], where
        process = launch(site, started, "kragrace-connect.sh", args, settings_now,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        listener.settimeout(20)
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            listener.close()
            raise AssertionError("the module never connected back") from None
        return process, w.Caller(connection, telnet=True), listener
    return start


CASES = [
    ("stdio through a socket pair", stdio),
    ("socket handle inherited as descriptor FD", socket_handle("FD")),
    ("socket handle named by KRAGRACE_FD", socket_handle("KRAGRACE_FD")),
    ("connect-back to PORT", connect_back("{port}", "PORT")),
    ("connect-back to KRAGRACE_CONNECT=HOST:PORT, the module named by a relative KRAGRACE",
     connect_back("127.0.0.1:{port}", "KRAGRACE_CONNECT", {"KRAGRACE": "../../module/kragrace"})),
]

REFUSED = [
    ("kragrace-stdio.sh", []),
    ("kragrace-stdio.sh", ["1"]),
    ("kragrace-socket.sh", ["1", "HOST", "3", "4"]),
    ("kragrace-socket.sh", ["1", "HOST", "three"]),
    ("kragrace-connect.sh", ["1", "HOST"]),
    ("kragrace-stdio.sh", ["1", "no-such-folder"]),
]


def visit(build, name, start):
    site = w.make_site(build)
    process = caller = listener = None
    started = []
    try:
        host_files = sorted(os.listdir(site.host))
        process, caller, listener = start(site, started)
        w.short_visit(caller)
        caller.rest()
        assert caller.seen.startswith(b"\x1b["), f"the line began with {bytes(caller.seen[:40])!r}"
        if caller.telnet:
            assert caller.agreed == {w.ECHO, w.SGA}, f"telnet options offered: {caller.agreed}"
        code = process.wait(timeout=20)
        assert code == 0, f"{name}: exit code {code}: {process.stderr.read()!r}"
        w.check_visit_files(site, 1, 0)
        assert sorted(os.listdir(site.host)) == host_files, os.listdir(site.host)
        assert os.listdir(elsewhere(site)) == [], "the script wrote a file"
        print(f"ok: {name}")
    except AssertionError as failure:
        raise AssertionError(f"{name}: {failure}") from None
    finally:
        if caller:
            caller.close()
        if listener:
            listener.close()
        for each in started:
            w.end_all(each)
        site.remove()


def refused(build):
    site = w.make_site(build)
    try:
        for script, args in REFUSED:
            args = [os.path.join(site.root, "host") if a == "HOST" else a for a in args]
            done = subprocess.run([site.script(script)] + args, env=w.environment(),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            assert done.returncode != 0, f"{script} {args} was not refused"
            assert done.stdout == b"", f"{script} {args} wrote {done.stdout!r} on standard output"
            assert done.stderr != b"", f"{script} {args} said nothing on standard error"
        print(f"ok: {len(REFUSED)} wrong calls refused on standard error")
    finally:
        site.remove()


def main():
    build = w.sites.build_dir()
    for name, start in CASES:
        visit(build, name, start)
    refused(build)
    return 0


if __name__ == "__main__":
    w.run(main)
