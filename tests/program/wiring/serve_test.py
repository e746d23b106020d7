#!/usr/bin/env python3
"""`krag_host serve`, the real program, with telnet callers over TCP: two callers at once
each get a node of their own (Debian's telnet client for one of them when it is
installed), name a player (an unknown name and a player already on the other node are
asked again), play a short visit and leave; a third caller while both play is told the
nodes are busy; a caller who names no player in three tries is let go; each visit leaves
its node's drop file and the module's record and one line on standard error. Then the
host is stopped (SIGTERM, Ctrl-C at its terminal, SIGKILL) while a caller plays and
another is at the name prompt: every process ends, both lines close, and the visit that
was cut short still wrote its drop file back.

Usage: serve_test.py BUILD_DIR"""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wiring as w  # noqa: E402

ASK = b"Your name: "


def start_serve(site, nodes):
    serve = w.child_guard.Child(
        [site.host_tool, "serve", site.host, "--nodes", str(nodes), "--port", "0",
         "--kragrace", os.path.join(site.module, "kragrace")],
        env=w.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, start_new_session=True)
    log = w.Lines(serve.stderr)
    try:
        port = int(log.wait_for(r"serving .* on 127\.0\.0\.1:(\d+) with nodes 1 to \d+").group(1))
    except AssertionError:
        w.end_all(serve)
        raise
    return serve, log, port


def name_yourself(caller, node, nodes, tries):
    """Answers the prompt with each name in turn; the last one is to be taken."""
    caller.expect(f"node {node} of {nodes}.".encode())
    for typed, answer in tries:
        caller.expect(ASK)
        caller.line(typed)
        reply = answer or b"Press any key to continue."
        echoed = caller.expect(reply)[:-len(reply)]
        # The host echoes; a client echoing as well (no WILL ECHO offered) shows it twice.
        assert echoed.count(typed) == 1, echoed[:200]
    # The rest of the name's line end (the LF of CR LF, the NUL of CR NUL) is no key.
    assert caller.absent(w.MAIN_MENU, 0.5), "the line end of the name pressed a key"


def two_at_once(build):
    site = w.make_site(build)
    serve = first = second = None
    try:
        serve, log, port = start_serve(site, 2)
        first = w.connect(port, telnet=True, enter=b"\r\n")
        name_yourself(first, 1, 2, [(b"Nobody Here", b"There is no player of that name here."),
                                    (b"  mara DUSTWIND ", None)])
        if shutil.which("telnet"):
            second = w.terminal.TelnetProgram(port)
        else:
            second = w.connect(port, telnet=True, enter=b"\r\0")
        name_yourself(second, 2, 2, [(b"Mara Dustwind", b"Mara Dustwind is playing on node 1 already."),
                                     (b"Old Brom", None)])

        busy = w.connect(port)
        told = busy.rest()
        busy.close()
        assert b"All 2 nodes are busy; please call again later." in told, told

        # Both play at once, a key each in turn.
        for caller in (first, second):
            caller.type(b" ")
        for caller in (first, second):
            caller.expect(w.MAIN_MENU)
            caller.type(b"s")
        for caller in (first, second):
            caller.expect(b"So, What do you want to do today? ")
            caller.type(b"d")
        for caller in (first, second):
            caller.expect(w.MAIN_MENU)
            caller.type(b"t")
        assert b"Goodbye from node 1." in first.rest(), first.seen[-200:]
        assert b"Goodbye from node 2." in second.rest(), second.seen[-200:]
        w.check_visit_files(site, 1, 1)
        w.check_visit_files(site, 2, 2)
        log.wait_for(r"node 1: Mara Dustwind \(record 1\) from 127\.0\.0\.1:\d+, 0:\d\d, exit code 0")
        log.wait_for(r"node 2: Old Brom \(record 2\) from 127\.0\.0\.1:\d+, 0:\d\d, exit code 0")
        log.wait_for(r"127\.0\.0\.1:\d+ turned away: all 2 nodes are busy")

        # The nodes are free again; three unknown names and the caller is let go.
        stranger = w.connect(port, telnet=True)
        stranger.expect(b"node 1 of 2.")
        for typed in (b"Zed", b"Zed Again", b"Zed Once More"):
            stranger.expect(ASK)
            stranger.line(typed)
        assert stranger.rest().endswith(b"There is no player of that name here.\r\nGoodbye.\r\n")
        stranger.close()
        log.wait_for(r"node 1: 127\.0\.0\.1:\d+ named no player")
        assert not w.children_of(serve.pid), "a visit is still running"
        print("ok: two callers at once on nodes 1 and 2, the busy caller, the unknown names")
    finally:
        for caller in (first, second):
            if caller:
                caller.close()
        w.end_all(serve)
        site.remove()


# How the host is stopped; the exit it reports, when it can report one.
STOPS = [
    ("SIGTERM", lambda serve: os.kill(serve.pid, signal.SIGTERM), 0),
    ("Ctrl-C at its terminal", lambda serve: os.killpg(serve.pid, signal.SIGINT), 0),
    ("SIGKILL", lambda serve: os.kill(serve.pid, signal.SIGKILL), -signal.SIGKILL),
]


def stopped(build, name, stop, code):
    site = w.make_site(build)
    serve = player = waiting = None
    visits = []
    try:
        serve, log, port = start_serve(site, 2)
        player = w.connect(port, telnet=True)
        name_yourself(player, 1, 2, [(b"Ysolde the Grey", None)])
        player.type(b" ")
        player.expect(w.MAIN_MENU)
        waiting = w.connect(port, telnet=True)
        waiting.expect(ASK)
        visits = w.children_of(serve.pid)
        assert len(visits) == 1, visits

        stop(serve)
        assert serve.wait(timeout=20) == code, f"exit {serve.returncode}"
        assert w.wait_gone(visits), "the visit outlived the host"
        player.rest()
        waiting.rest()
        w.check_visit_files(site, 1, 3, whole=False)
        if code == 0:
            log.wait_for(r"node 1: Ysolde the Grey \(record 3\) .*, exit code 0")
            assert log.everything()[-1] == "krag_host: stopped", log.lines
        print(f"ok: {name} ends the host, its visit and both lines")
    except AssertionError as failure:
        raise AssertionError(f"{name}: {failure}") from None
    finally:
        for caller in (player, waiting):
            if caller:
                caller.close()
        w.end_all(serve, visits)
        site.remove()


def main():
    build = w.sites.build_dir()
    two_at_once(build)
    for name, stop, code in STOPS:
        stopped(build, name, stop, code)
    return 0


if __name__ == "__main__":
    w.run(main)
