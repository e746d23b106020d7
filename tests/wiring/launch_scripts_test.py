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


def launch(site, script, args, **popen):
    """The script started from an empty folder beside the site, by relative paths."""
    elsewhere = os.path.join(site.root, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    command = [os.path.join("..", "module", script), "1", os.path.join("..", "host")] + args
    return subprocess.Popen(command, cwd=elsewhere, env=w.environment(), stderr=subprocess.PIPE,
                            start_new_session=True, **popen)


def stdio(site):
    ours, theirs = socket.socketpair()
    process = launch(site, "kragrace-stdio.sh", [], stdin=theirs, stdout=theirs)
    theirs.close()
    return process, w.Caller(ours), None


def socket_handle(site):
    ours, theirs = socket.socketpair()
    process = launch(site, "kragrace-socket.sh", [str(theirs.fileno())],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, pass_fds=[theirs.fileno()])
    theirs.close()
    return process, w.Caller(ours, telnet=True), None


def connect_back(target):
    def start(site):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        process = launch(site, "kragrace-connect.sh", [target.format(port=port)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        listener.settimeout(20)
        connection, _ = listener.accept()
        return process, w.Caller(connection, telnet=True), listener
    return start


CASES = [
    ("stdio through a socket pair", stdio),
    ("socket handle inherited as a descriptor", socket_handle),
    ("connect-back to PORT", connect_back("{port}")),
    ("connect-back to HOST:PORT", connect_back("127.0.0.1:{port}")),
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
    site = w.Site(build)
    process = caller = listener = None
    try:
        host_files = sorted(os.listdir(site.host))
        process, caller, listener = start(site)
        w.short_visit(caller)
        caller.rest()
        assert caller.seen.startswith(b"\x1b["), f"the line began with {bytes(caller.seen[:40])!r}"
        code = process.wait(timeout=20)
        assert code == 0, f"{name}: exit code {code}: {process.stderr.read()!r}"
        w.check_visit_files(site, 1, 0)
        assert sorted(os.listdir(site.host)) == host_files, os.listdir(site.host)
        assert os.listdir(os.path.join(site.root, "elsewhere")) == [], "the script wrote a file"
        print(f"ok: {name}")
    except AssertionError as failure:
        raise AssertionError(f"{name}: {failure}") from None
    finally:
        if caller:
            caller.close()
        if listener:
            listener.close()
        w.end_all(process)
        site.remove()


def refused(build):
    site = w.Site(build)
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
    build = w.build_dir()
    for name, start in CASES:
        visit(build, name, start)
    refused(build)
    return 0


if __name__ == "__main__":
    w.run(main)
