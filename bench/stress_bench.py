#!/usr/bin/env python3
"""Many nodes at once, some of them killed: 64 nodes (by default) run the built kragrace
side by side against one host directory and one module directory, each caller scripted
through a whole visit that changes gold, experience, naps, grave searches and headstones; a
few of them meet the ghost. Callers are on sockets handed to the module (fd:N), with a mix
of line options (telnet, UTF-8, paced and unpaced lines, UART variants) and of the UART and
FOSSIL drivers. The callers meet so that their saves collide: eleven first headstones are
saved at one moment (all eleven must be in grave.dat afterwards), and every caller goes
back to town at one moment (every module record must be in plyrace.dat).

In every round a quarter of the nodes (by default) are struck with SIGKILL (half of them),
SIGTERM or SIGHUP: at a random moment of the visit, or in the middle of a save. For a save
the module is stopped (SIGSTOP) again and again right after the caller's key that makes it
save (a headstone, the ghost's copy of PLAYER.DAT, the end of the visit) until it is caught
holding a file of that save open, and struck there.

After every round the files are checked:
  - every caller's PLAYER.DAT record holds exactly the changes the caller's screens
    announced; a struck caller's record is one the module may have saved by then (after
    SIGKILL the record as it was, or once the caller typed the way back to town the whole
    visit's; after SIGHUP the abort's record; after SIGTERM the one in memory); every
    record nobody visits is unchanged to the byte;
  - plyrace.dat holds whole records, one per caller that went back to town (none twice,
    perhaps none for a caller killed after it), with the naps and searches made;
  - grave.dat holds whole, well-formed lines only, at most 11, all from this round's
    headstones and the last ones written;
  - every drop file is whole and written back with the minutes left (after SIGKILL: its
    old bytes or a whole new file, and only once the caller's records were saved);
  - no ghost copy, marker file or other stray file is left, but for what a SIGKILL leaves
    that no process can clean up: the killed caller's ghost copy and the marker when it
    was killed while its copy existed, and the unfinished text of a rewrite of grave.dat
    or its drop file (a name that starts with the file's);
  - every module ended (exit code 0; within 15 s of SIGHUP or SIGTERM; by SIGKILL when
    killed), no sanitizer report, and no process of the round is left running.

Usage: bench/stress_bench.py BUILD_DIR [--rounds N] [--nodes K] [--kills K] [--plan N] [--keep]
The exit code is 1 when any round found a fault.
"""
import argparse
import os
import random
import shutil
import signal
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from callers import checks, line, records, scripted, site  # noqa: E402

EXTRA_PLAYERS = 2  # players nobody visits: their records must not change by a byte
KILL_SIGNALS = (signal.SIGKILL, signal.SIGKILL, signal.SIGTERM, signal.SIGHUP)
END_WITHIN = 15.0  # seconds from SIGHUP or SIGTERM to the end of the module
# A node to be struck in a save runs under strace, which holds every call that opens,
# writes, cuts, renames, syncs, removes or closes a file 4 ms at its start: a save then
# lasts some 40 ms, and a strike at a random moment of it lands between any two of its
# calls (-D: the module stays this script's child, strace a detached helper).
FILE_CALLS = "openat,pwrite64,ftruncate,rename,renameat,renameat2,fsync,fdatasync,unlink,unlinkat,close"
# LeakSanitizer cannot look at a traced process, so an instrumented build leaves it out there.
SLOW_SAVES = ("env", "ASAN_OPTIONS=" + ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])),
              "strace", "-D", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + FILE_CALLS,
              "-e", "inject=" + FILE_CALLS + ":delay_enter=4000") \
    if shutil.which("strace") else None
# The files a save holds open, by the key that starts it (names in lower case; a name
# ending in "." stands for any name it starts; a rewrite's unfinished text starts with the
# file's name).
SAVE_FILES = {
    "headstone": ("grave.dat",),
    "ghost": ("player.",),  # PLAYER.DAT read, the private copy player.<n> written
    "town": ("plyrace.dat", "player.dat", "info."),
}
LINE_OPTIONS = ["nopace", "nopace,telnet", "nopace,utf8", "baud=38400", "nopace,uart=16450",
                "nopace,telnet,utf8", "nopace,uart=8250b", "nopace,uart=16550"]


def plans_for_round(round_no, nodes, players, rng):
    """A plan per node: node n is the caller of player n - 1."""
    plans = {}
    for n in range(1, nodes + 1):
        record = players[n - 1]
        p = scripted.Plan(
            naps=(n + round_no) % 4,
            races=1 + (n + round_no) % 2,
            bet_share=rng.choice([2, 3, 5, 10]),
            lane=rng.randint(1, 8),
            headstones=1 + n % 2,
            search=(n + round_no) % 5 != 0,
            tomb=rng.randint(1, 8),
            charity=rng.random() < 0.5,
            epitaph_tag=f"r{round_no}n{n}",
            stall_answers=rng.choice(["TNL", "TYN", "S"]),
            ghost_first=rng.random() < 0.5,
        )
        if n % 4 == 0:
            # The ghost looks up the caller's own record (what the file held at the start)
            # or one that nobody visits.
            target = n - 1 if n % 8 == 0 else nodes + (n // 4) % EXTRA_PLAYERS
            name = records.record_name(players[target])
            p.ghost_target = (name.split(" ")[-1].lower(), name, players[target])
        plans[n] = (p, record)
    return plans


class Strike:
    """A node that is struck: the signal, and the moment (a random delay in seconds, or the
    save to strike in)."""

    def __init__(self, number, save, delay):
        self.signal = number
        self.save = save  # None, or a key of SAVE_FILES
        self.delay = delay  # from the start, or from the save's first file call
        self.at = None  # when the signal was sent
        self.held = None  # the file of the save the module held open then
        self.missed = False  # the module had ended before
        self.town_before = False
        self.saw_start = False

    def describe(self):
        how = f"in the {self.save} save" if self.save else f"after {self.delay:.1f} s"
        return f"{signal.Signals(self.signal).name} {how}" + (f" (holding {self.held})" if self.held else "")


def choose_strikes(plans, count, rng, latest):
    strikes = {}
    for n in sorted(rng.sample(sorted(plans), min(count, len(plans)))):
        p = plans[n][0]
        saves = ["town"] + (["headstone"] if p.headstones else []) + (["ghost"] if p.ghost_target else [])
        save = rng.choice(saves) if rng.random() < 0.5 else None
        delay = rng.uniform(0.0, 0.06) if save else rng.uniform(0.2, latest)
        strikes[n] = Strike(rng.choice(KILL_SIGNALS), save, delay)
    return strikes


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "Z"


def save_file_open(pid, names):
    try:
        fds = checks.open_fds(pid)
    except OSError:
        return None
    for target in fds.values():
        base = os.path.basename(target).lower()
        if any(base.startswith(n) for n in names):
            return os.path.basename(target)
    return None


def held_in_save(pid, names, seconds=5.0):
    """Watches the process until it holds one of the save's files open; gives that file's
    name, or None (it ended, or the save did not come)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process_state(pid) != "Z":
        held = save_file_open(pid, names)
        if held:
            return held
        time.sleep(0.0002)
    return None


def strike(visit, s):
    c = visit.c
    if s.save is None:
        time.sleep(s.delay)
    else:
        while not any(what == s.save for what, _ in visit.save_keys) and not visit.done \
                and c.proc.poll() is None:
            time.sleep(0.001)
        if held_in_save(c.pid, SAVE_FILES[s.save]):
            # Somewhere in the save, which runs for some ten of its file calls.
            time.sleep(s.delay)
            s.held = save_file_open(c.pid, SAVE_FILES[s.save]) or "no file (between two)"
    s.town_before = visit.town_typed
    s.saw_start = scripted.ANY_KEY.encode() in c.text()
    c.quiet = True  # the caller types nothing more from here on
    if c.proc.poll() is not None or process_state(c.pid) == "Z":
        s.missed = True
        return
    s.at = time.monotonic()
    try:
        os.kill(c.pid, s.signal)
    except ProcessLookupError:
        s.missed = True
    deadline = s.at + END_WITHIN + 60
    while c.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    c.ended_at = time.monotonic() if c.proc.poll() is not None else None


def run_visit(visit, errors, struck):
    try:
        visit.run()
    except line.LineClosed:
        if not struck:
            errors[visit.c.node] = traceback.format_exc(limit=3)
    except Exception:  # noqa: BLE001 - every failure of a caller is reported
        errors[visit.c.node] = traceback.format_exc(limit=3)
    finally:
        visit.leave_meetings()


class Gate:
    """Opens when a meeting opens: callers that come later wait for it without being
    counted."""

    def __init__(self):
        self.event = threading.Event()

    def wait(self):
        self.event.wait(120)


def add_meetings(plans, module, players, problems, struck):
    """Makes the headstones and the saves collide: the first headstones of the first 11
    callers that are not struck are saved at one moment (into an empty grave.dat, so all 11
    must be there afterwards, none lost to another node's rewrite); the other callers write
    only after that; every caller that goes back to town and is not struck does so at one
    moment (all module records appended at once, none lost)."""
    first = [n for n in sorted(plans) if plans[n][0].headstones > 0 and n not in struck][:checks.MAX_HEADSTONES]
    after_first = Gate()

    def check_first():
        lines = (checks.read_file(os.path.join(module, "grave.dat")) or b"").split(b"\r\n")[:-1]
        want = {f"{records.record_name(players[n - 1])}`2's tombstone reads, \"`0{plans[n][0].epitaph_tag}h0`2\""
                .encode("latin-1")[:80] for n in first}
        if set(lines) != want or len(lines) != len(want):
            problems.append(f"after {len(first)} headstones saved at once grave.dat holds {len(lines)} "
                            f"lines; missing {sorted(want - set(lines))}, extra {sorted(set(lines) - want)}")
        after_first.event.set()

    together = scripted.Meeting(len(first))
    done = scripted.Meeting(len(first), action=check_first)
    town = scripted.Meeting(sum(1 for n in plans if records.record_fields(players[n - 1])["dead"] != 5 and n not in struck))
    for n, (p, _) in plans.items():
        if n in first:
            p.before_first_epitaph, p.after_first_headstone = together, done
        else:
            p.before_first_epitaph = after_first
        if n not in struck:
            p.before_town = town


def in_ghost_window(visit, moment):
    return moment is not None and any(start <= moment and (end is None or moment <= end)
                                      for start, end in visit.ghost_windows)


def check_struck(n, v, s, code, got, race, drop_before, host, elapsed, problems):
    """A struck node: how it ended, and its record, module record and drop file."""
    led = v.ledger
    tag = f"node {n} ({s.describe()})"
    killed = s.signal == signal.SIGKILL and not s.missed
    want_code = -signal.SIGKILL if killed else 0
    if code != want_code:
        problems.append(f"{tag}: exit code {code}, expected {want_code}")
    if s.at is not None and not killed and v.c.ended_at is not None and v.c.ended_at - s.at > END_WITHIN:
        problems.append(f"{tag}: ended {v.c.ended_at - s.at:.1f} s after the signal")
    normal = [led.record()] if s.town_before or s.missed else []
    if killed:
        candidates = [led.initial] + normal
    else:
        candidates = led.candidates(aborted=s.signal == signal.SIGHUP and not s.missed) + normal
        if not s.saw_start:
            candidates.append(led.initial)  # struck before the port was even open
    if not led.matches(got, candidates):
        problems.append(f"{tag}: record {n - 1} is none of the possible ones: {records.field_diff(candidates[0], got)}")
    if race is not None and not ((s.town_before or s.missed) and race == (led.naps, led.searches)):
        problems.append(f"{tag}: plyrace.dat record {race} for a visit that did not end normally "
                        f"(expected {(led.naps, led.searches)} after town)")
    if s.missed and race is None and v.town_typed:
        problems.append(f"{tag}: the visit ended normally before the signal but left no plyrace.dat record")
    drop = checks.read_file(os.path.join(host, f"INFO.{n}"))
    checks.check_drop_file(host, n, drop_before, elapsed, problems, rewritten_required=not killed)
    if killed and drop != drop_before and not (got in normal and race is not None):
        problems.append(f"{tag}: the drop file was written back before the records were saved")


def run_round(build_dir, round_no, nodes, rng, keep, kills, latest):
    root = site.scratch_dir(f"kr-stress-{round_no}-", keep=keep)
    fossil = [n for n in range(1, nodes + 1) if n % 3 == 0]
    module, host = site.make_dirs(build_dir, root, nodes + EXTRA_PLAYERS, nodes, fossil_nodes=fossil)
    players = records.read_players(host)
    drops = {n: checks.read_file(os.path.join(host, f"INFO.{n}")) for n in range(1, nodes + 1)}
    log = checks.read_file(os.path.join(host, "lognow.txt"))
    program = os.path.join(module, "kragrace")
    plans = plans_for_round(round_no, nodes, players, rng)
    strikes = choose_strikes(plans, kills, rng, latest)
    meeting_problems = []
    add_meetings(plans, module, players, meeting_problems, strikes)

    started = time.monotonic()
    visits, threads, errors = {}, [], {}
    for n in range(1, nodes + 1):
        slow_saves = n in strikes and strikes[n].save is not None and SLOW_SAVES
        caller = line.Caller(program, n, host, options=LINE_OPTIONS[(n + round_no) % len(LINE_OPTIONS)],
                           wrapper=SLOW_SAVES if slow_saves else ())
        plan, record = plans[n]
        visits[n] = scripted.Visit(caller, plan, record)
        t = threading.Thread(target=run_visit, args=(visits[n], errors, n in strikes), daemon=True)
        threads.append(t)
        t.start()
        if n in strikes:
            t = threading.Thread(target=strike, args=(visits[n], strikes[n]), daemon=True)
            threads.append(t)
            t.start()
    for t in threads:
        t.join(300)
    codes = {n: v.c.finish(60) for n, v in visits.items()}
    elapsed = time.monotonic() - started
    left_running = checks.processes_of(program)

    problems = list(meeting_problems)
    if left_running:
        problems.append(f"processes of the round still running: {left_running}")
    after = records.read_players(host)
    data, races = records.read_race_records(module)
    if len(data) % records.RACE_RECORD_SIZE:
        problems.append(f"plyrace.dat is {len(data)} bytes, not whole records")
    seen = {}
    for naps, searches, number in races:
        if number in seen:
            problems.append(f"plyrace.dat holds record {number} twice")
        seen[number] = (naps, searches)
    if len(after) != len(players):
        problems.append(f"PLAYER.DAT holds {len(after)} records, was {len(players)}")
    for i in range(nodes, len(players)):
        if after[i] != players[i]:
            problems.append(f"record {i} (nobody's visit) changed: {records.field_diff(players[i], after[i])}")

    for n, v in visits.items():
        if n in errors:
            problems.append(f"node {n}: the visit script failed:\n{errors[n]}")
        report = checks.sanitizer_report(v.c.stderr())
        if report:
            problems.append(f"node {n}: sanitizer report:\n{report}")
        got = after[n - 1] if n - 1 < len(after) else b""
        if n in strikes:
            check_struck(n, v, strikes[n], codes[n], got, seen.get(n - 1), drops[n], host, elapsed, problems)
            continue
        if codes[n] != 0:
            problems.append(f"node {n}: exit code {codes[n]}")
        for note in v.ledger.notes:
            problems.append(f"node {n}: {note}")
        want = v.ledger.record()
        if not v.ledger.matches(got, [want]):
            problems.append(f"record {n - 1} ({v.name}): {records.field_diff(want, got)}")
        if seen.get(n - 1) != (v.ledger.naps, v.ledger.searches):
            problems.append(f"plyrace.dat record of {n - 1} is {seen.get(n - 1)}, "
                            f"expected {(v.ledger.naps, v.ledger.searches)}")
        checks.check_drop_file(host, n, drops[n], elapsed, problems)

    written = [(v.name, e, sent, back) for v in visits.values() for (e, sent, back) in v.headstones]
    names = {v.name for v in visits.values()}
    lines = checks.check_graves(module, written, names, problems)
    # What no process can clean up after SIGKILL.
    killed = {n: s for n, s in strikes.items() if s.signal == signal.SIGKILL and not s.missed}
    module_extra, host_extra, excused = [], [], []
    for n, s in killed.items():
        if in_ghost_window(visits[n], s.at):
            module_extra.append(f"player.{n - 1}")
            host_extra.append("player.daX")
    # The unfinished text of a rewrite (grave.dat) or of the race file's creation
    # (plyrace.dat) that a kill cut short.
    for name in os.listdir(module):
        for data_file in ("grave.dat", "plyrace.dat"):
            if killed and name.startswith(data_file) and name != data_file:
                module_extra.append(name)
    for name in os.listdir(host):
        if any(name.startswith(f"INFO.{n}.") for n in killed):
            host_extra.append(name)
    for name in module_extra:
        if os.path.exists(os.path.join(module, name)):
            excused.append(name)
    for name in set(host_extra):
        if os.path.exists(os.path.join(host, name)):
            excused.append(name)
    checks.check_leftovers(module, host, allowed_host_extra=host_extra, problems=problems,
                       allowed_module_extra=module_extra)
    if checks.read_file(os.path.join(host, "lognow.txt")) != log:
        problems.append("lognow.txt changed")

    figures = {
        "seconds": elapsed,
        "headstones": len(written),
        "kept": len(lines),
        "ghosts": sum(1 for v in visits.values() if v.ghost_seen),
        "naps": sum(v.ledger.naps for v in visits.values()),
        "searches": sum(v.ledger.searches for v in visits.values()),
        "struck": len(strikes),
        "killed": len(killed),
        "terminated": sum(1 for s in strikes.values() if s.signal == signal.SIGTERM and not s.missed),
        "hung up": sum(1 for s in strikes.values() if s.signal == signal.SIGHUP and not s.missed),
        "mid-save": sum(1 for s in strikes.values() if s.held),
        "missed": sum(1 for s in strikes.values() if s.missed),
        "excused": excused,
    }
    if keep or problems:
        site.keep_scratch(root)
        print(f"  round {round_no} files kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return problems, figures, strikes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--nodes", type=int, default=64)
    parser.add_argument("--kills", type=int, default=None, help="nodes struck in a round (default a quarter)")
    parser.add_argument("--latest", type=float, default=20.0,
                        help="the latest random moment of a strike, in seconds from the start")
    parser.add_argument("--plan", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep every round's files")
    parser.add_argument("--verbose", action="store_true", help="list every round's strikes")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    kills = args.nodes // 4 if args.kills is None else args.kills
    plan = args.plan if args.plan is not None else int(time.time())
    rng = random.Random(plan)
    print(f"{args.nodes} nodes, {args.rounds} rounds, {kills} struck a round (plan {plan})")
    failed = 0
    totals = {}
    for r in range(1, args.rounds + 1):
        problems, figures, strikes = run_round(build_dir, r, args.nodes, rng, args.keep, kills, args.latest)
        for k, v in figures.items():
            if not isinstance(v, list):
                totals[k] = totals.get(k, 0) + v
        status = "ok" if not problems else f"{len(problems)} problems"
        print(f"round {r}: {figures['seconds']:.1f} s, {figures['headstones']} headstones "
              f"({figures['kept']} kept), {figures['ghosts']} ghost visits, {figures['naps']} naps, "
              f"{figures['searches']} searches; struck {figures['struck']} (SIGKILL {figures['killed']}, "
              f"SIGTERM {figures['terminated']}, SIGHUP {figures['hung up']}, {figures['mid-save']} in a save, "
              f"{figures['missed']} ended before): {status}", flush=True)
        if figures["excused"]:
            print(f"    left by SIGKILL: {', '.join(sorted(figures['excused']))}")
        for p in problems:
            print("   ", p.replace("\n", "\n    "))
        if problems or args.verbose:
            for n, s in sorted(strikes.items()):
                print(f"    node {n}: {s.describe()}")
        failed += bool(problems)
    print(f"{args.rounds} rounds of {args.nodes} nodes ({args.rounds * args.nodes} visits, "
          f"{totals.get('headstones', 0)} headstones, {totals.get('ghosts', 0)} ghost visits, "
          f"{totals.get('killed', 0)} killed, {totals.get('terminated', 0) + totals.get('hung up', 0)} "
          f"terminated or hung up, {totals.get('mid-save', 0)} of them in a save) in "
          f"{totals.get('seconds', 0):.0f} s: {args.rounds - failed} clean, {failed} with faults")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
