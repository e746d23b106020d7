#!/usr/bin/env python3
"""The socket units of dist/systemd and the line of dist/inetd.conf, run by the real
systemd-socket-activate as systemd and inetd run them: a socket accepting one connection
per instance (Accept=yes), the instance's command taken from the shipped files with the
module and host folders put in place of /usr/local/lib/kragrace and /srv/krag. Once with the
connection as descriptor 3 and LISTEN_FDS (the service unit), once as standard input and
output (--inetd, the inetd line). A telnet caller connects over TCP, plays a short visit
and goes back to town; the line closes, no instance is left running, and the drop file and
the module's record are written.

Usage: socket_activation_test.py BUILD_DIR"""
import os
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wiring as w  # noqa: E402

SYSTEMD = os.path.join(w.sites.DIST, "systemd")


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def installed(site, words):
    """The shipped command with this site's folders in place of the installed ones."""
    return [word.replace("/usr/local/lib/kragrace", site.module).replace("/srv/krag", site.host)
            for word in words]


def service_command(site):
    socket_unit = unit_settings(os.path.join(SYSTEMD, "kragrace.socket"))
    assert socket_unit["Accept"] == ["yes"], socket_unit
    assert socket_unit["ListenStream"][0].startswith("127.0.0.1:"), socket_unit
    service = unit_settings(os.path.join(SYSTEMD, "kragrace@.service"))
    flags = [f"--setenv={value}" for value in service.get("Environment", [])]
    return flags, installed(site, shlex.split(service["ExecStart"][0]))


def inetd_command(site):
    with open(os.path.join(w.sites.DIST, "inetd.conf")) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    assert len(lines) == 1, lines
    address, kind, protocol, wait, _user, program, *arguments = lines[0]
    assert (kind, protocol, wait) == ("stream", "tcp", "nowait"), lines[0]
    assert address.startswith("127.0.0.1:"), address
    # inetd's arguments start with the program's argv[0].
    return ["--inetd"], installed(site, [program] + arguments[1:])


CASES = [
    ("the service unit: descriptor 3 and LISTEN_FDS", service_command),
    ("the inetd line: standard input and output", inetd_command),
]


def visit(build, name, command):
    site = w.make_site(build)
    activator = caller = None
    try:
        flags, instance = command(site)
        port = w.free_port()
        activator = w.child_guard.Child(
            ["systemd-socket-activate", "--accept", f"--listen=127.0.0.1:{port}"] + flags + instance,
            env=w.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True)
        w.Lines(activator.stderr).wait_for(r"Listening on")
        caller = w.connect(port, telnet=True)
        w.short_visit(caller)
        caller.rest()
        assert caller.agreed == {w.ECHO, w.SGA}, f"telnet options offered: {caller.agreed}"
        assert w.wait_gone(w.children_of(activator.pid)), "an instance is still running"
        w.check_visit_files(site, 1, 0)
        print(f"ok: {name}")
    except AssertionError as failure:
        raise AssertionError(f"{name}: {failure}") from None
    finally:
        if caller:
            caller.close()
        w.end_all(activator)
        site.remove()


def main():
    build = w.sites.build_dir()
    if shutil.which("systemd-socket-activate") is None:
        print("SKIP: systemd-socket-activate is not installed (Debian package systemd)")
        return w.sites.SKIPPED
    for name, command in CASES:
        visit(build, name, command)
    return 0


if __name__ == "__main__":
    w.run(main)
