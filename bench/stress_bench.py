#!/usr/bin/env python3
"""Many nodes at once: 16 nodes (by default) run the built kragrace side by side against one
host directory and one module directory, each caller scripted through a whole visit that
changes gold, experience, naps, grave searches and headstones; a few of them meet the ghost.
Callers are on sockets handed to the module (fd:N), with a mix of line options (telnet,
UTF-8, paced and unpaced lines, UART variants) and of the UART and FOSSIL drivers. The
callers meet so that their saves collide: eleven first headstones are saved at one moment
(all eleven must be in grave.dat afterwards), and every caller goes back to town at one
moment (every module record must be in plyrace.dat).

After every round the files are checked:
  - every caller's PLAYER.DAT record holds exactly the changes the caller's screens
    announced, and every other record is unchanged to the byte;
  - plyrace.dat holds one record per caller, with the naps and searches made;
  - grave.dat holds 11 well-formed lines, all from this round's headstones and the last
    ones written;
  - no ghost copy, marker file or other stray file is left, every drop file is written back
    with the minutes left, every module ended with exit code 0 and no sanitizer report.

Usage: bench/stress_bench.py BUILD_DIR [--rounds N] [--nodes K] [--plan N] [--keep]
The exit code is 1 when any round found a fault.
"""
import argparse
import os
import random
import shutil
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import caller_script as cs  # noqa: E402

EXTRA_PLAYERS = 2  # players nobody visits: their records must not change by a byte
LINE_OPTIONS = ["nopace", "nopace,telnet", "nopace,utf8", "baud=38400", "nopace,uart=16450",
                "nopace,telnet,utf8", "nopace,uart=8250b", "nopace,uart=16550"]


def plans_for_round(round_no, nodes, players, rng):
    """A plan per node: node n is the caller of player n - 1."""
    plans = {}
    for n in range(1, nodes + 1):
        record = players[n - 1]
        p = cs.Plan(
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
            name = cs.record_name(players[target])
            p.ghost_target = (name.split(" ")[-1].lower(), name, players[target])
        plans[n] = (p, record)
    return plans


def run_visit(visit, errors):
    try:
        visit.run()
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


def add_meetings(plans, module, players, problems):
    """Makes the headstones and the saves collide: the first headstones of the first 11
    callers are saved at one moment (into an empty grave.dat, so all 11 must be there
    afterwards, none lost to another node's rewrite); the other callers write only after
    that; every caller that goes back to town does so at one moment (all module records
    appended at once, none lost)."""
    first = [n for n in sorted(plans) if plans[n][0].headstones > 0][:cs.MAX_HEADSTONES]
    after_first = Gate()

    def check_first():
        lines = (cs.read_file(os.path.join(module, "grave.dat")) or b"").split(b"\r\n")[:-1]
        want = {f"{cs.record_name(players[n - 1])}`2's tombstone reads, \"`0{plans[n][0].epitaph_tag}h0`2\""
                .encode("latin-1")[:80] for n in first}
        if set(lines) != want or len(lines) != len(want):
            problems.append(f"after {len(first)} headstones saved at once grave.dat holds {len(lines)} "
                            f"lines; missing {sorted(want - set(lines))}, extra {sorted(set(lines) - want)}")
        after_first.event.set()

    together = cs.Meeting(len(first))
    done = cs.Meeting(len(first), action=check_first)
    town = cs.Meeting(sum(1 for n in plans if cs.record_fields(players[n - 1])["dead"] != 5))
    for n, (p, _) in plans.items():
        if n in first:
            p.before_first_epitaph, p.after_first_headstone = together, done
        else:
            p.before_first_epitaph = after_first
        p.before_town = town


def run_round(build_dir, round_no, nodes, rng, keep):
    root = cs.scratch_dir(f"kr-stress-{round_no}-", keep=keep)
    fossil = [n for n in range(1, nodes + 1) if n % 3 == 0]
    module, host = cs.make_dirs(build_dir, root, nodes + EXTRA_PLAYERS, nodes, fossil_nodes=fossil)
    players = cs.read_players(host)
    drops = {n: cs.read_file(os.path.join(host, f"INFO.{n}")) for n in range(1, nodes + 1)}
    log = cs.read_file(os.path.join(host, "lognow.txt"))
    program = os.path.join(module, "kragrace")
    plans = plans_for_round(round_no, nodes, players, rng)
    meeting_problems = []
    add_meetings(plans, module, players, meeting_problems)

    started = time.monotonic()
    visits, threads, errors = {}, [], {}
    for n in range(1, nodes + 1):
        caller = cs.Caller(program, n, host, options=LINE_OPTIONS[(n + round_no) % len(LINE_OPTIONS)])
        plan, record = plans[n]
        visits[n] = cs.Visit(caller, plan, record)
        t = threading.Thread(target=run_visit, args=(visits[n], errors), daemon=True)
        threads.append(t)
        t.start()
    for t in threads:
        t.join(300)
    codes = {n: v.c.finish(60) for n, v in visits.items()}
    elapsed = time.monotonic() - started

    problems = list(meeting_problems)
    for n, v in visits.items():
        if n in errors:
            problems.append(f"node {n}: the visit script failed:\n{errors[n]}")
        if codes[n] != 0:
            problems.append(f"node {n}: exit code {codes[n]}")
        report = cs.sanitizer_report(v.c.stderr())
        if report:
            problems.append(f"node {n}: sanitizer report:\n{report}")
        for note in v.ledger.notes:
            problems.append(f"node {n}: {note}")

    after = cs.read_players(host)
    if len(after) != len(players):
        problems.append(f"PLAYER.DAT holds {len(after)} records, was {len(players)}")
    for i, got in enumerate(after[:len(players)]):
        v = visits.get(i + 1)
        if v is None:
            if got != players[i]:
                problems.append(f"record {i} (nobody's visit) changed: {cs.field_diff(players[i], got)}")
            continue
        want = v.ledger.record()
        if not v.ledger.matches(got, [want]):
            problems.append(f"record {i} ({v.name}): {cs.field_diff(want, got)}")

    data, races = cs.read_race_records(module)
    if len(data) != 4 * nodes:
        problems.append(f"plyrace.dat is {len(data)} bytes for {nodes} callers")
    seen = {}
    for naps, searches, number in races:
        if number in seen:
            problems.append(f"plyrace.dat holds record {number} twice")
        seen[number] = (naps, searches)
    for n, v in visits.items():
        want = (v.ledger.naps, v.ledger.searches)
        if seen.get(n - 1) != want:
            problems.append(f"plyrace.dat record of {n - 1} is {seen.get(n - 1)}, expected {want}")

    written = [(v.name, e, sent, back) for v in visits.values() for (e, sent, back) in v.headstones]
    names = {v.name for v in visits.values()}
    lines = cs.check_graves(module, written, names, problems)
    cs.check_leftovers(module, host, problems=problems)
    for n in visits:
        cs.check_drop_file(host, n, drops[n], elapsed, problems)
    if cs.read_file(os.path.join(host, "lognow.txt")) != log:
        problems.append("lognow.txt changed")

    figures = {
        "seconds": elapsed,
        "headstones": len(written),
        "kept": len(lines),
        "ghosts": sum(1 for v in visits.values() if v.ghost_seen),
        "naps": sum(v.ledger.naps for v in visits.values()),
        "searches": sum(v.ledger.searches for v in visits.values()),
    }
    if keep or problems:
        cs.keep_scratch(root)
        print(f"  round {round_no} files kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return problems, figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--nodes", type=int, default=16)
    parser.add_argument("--plan", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep every round's files")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    plan = args.plan if args.plan is not None else int(time.time())
    rng = random.Random(plan)
    print(f"{args.nodes} nodes, {args.rounds} rounds (plan {plan})")
    failed = 0
    totals = {}
    for r in range(1, args.rounds + 1):
        problems, figures = run_round(build_dir, r, args.nodes, rng, args.keep)
        for k, v in figures.items():
            totals[k] = totals.get(k, 0) + v
        status = "ok" if not problems else f"{len(problems)} problems"
        print(f"round {r}: {figures['seconds']:.1f} s, {figures['headstones']} headstones "
              f"({figures['kept']} kept), {figures['ghosts']} ghost visits, {figures['naps']} naps, "
              f"{figures['searches']} searches: {status}", flush=True)
        for p in problems:
            print("   ", p.replace("\n", "\n    "))
        failed += bool(problems)
    print(f"{args.rounds} rounds of {args.nodes} nodes ({args.rounds * args.nodes} visits, "
          f"{totals.get('headstones', 0)} headstones, {totals.get('ghosts', 0)} ghost visits) in "
          f"{totals.get('seconds', 0):.0f} s: {args.rounds - failed} clean, {failed} with faults")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
