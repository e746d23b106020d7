#!/usr/bin/env python3
"""Visits cut short at random moments: 16 nodes at once (by default) play whole visits
against one host and one module directory, and each gets SIGHUP (the line drops), SIGTERM
(the visit ends as the sysop's F10 ends it) or its connection closed at a random moment.

Every module must end soon after, with exit code 0, and leave:
  - its caller's host record as the door layer had it at that moment: after SIGHUP or a
    closed line the abort path's record (what the screens announced, with the two flags a
    cut-short visit clears set to 0); after SIGTERM the record in memory, flags untouched;
    a change the module makes before it shows it may or may not be in;
  - every other record unchanged, the drop file written back with the minutes left;
  - no module record for a visit that did not end normally, at most one per player;
  - grave.dat well formed, no ghost copy or marker file behind.

Usage: tests/program/stress/line_faults.py BUILD_DIR [--batches N] [--nodes K] [--plan N]
           [--latest SECONDS]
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from callers import checks, line, records, scripted, site  # noqa: E402

FAULTS = ("SIGHUP", "SIGTERM", "close")
END_WITHIN = 15.0  # seconds from the fault to the end of the module


def plan_for(n, rng, players, nodes):
    p = scripted.Plan(naps=rng.randint(0, 3), races=rng.randint(1, 2), bet_share=rng.choice([2, 5, 10]),
                lane=rng.randint(1, 8), headstones=rng.randint(0, 2), search=rng.random() < 0.8,
                tomb=rng.randint(1, 8), charity=rng.random() < 0.5, epitaph_tag=f"n{n}",
                stall_answers=rng.choice(["TNL", "TYN", "S"]), ghost_first=rng.random() < 0.5)
    if rng.random() < 0.4:
        target = rng.choice([n - 1, nodes])
        name = records.record_name(players[target])
        p.ghost_target = (name.split(" ")[0].lower(), name, players[target])
    return p


class Run:
    def __init__(self, visit, fault, delay):
        self.visit = visit
        self.fault = fault
        self.delay = delay
        self.fault_at = None
        self.error = None
        self.town_before_fault = False
        self.saw_start = False


def play(run):
    try:
        run.visit.run()
    except line.LineClosed:
        pass
    except Exception:  # noqa: BLE001 - reported with the node
        run.error = traceback.format_exc(limit=3)


def strike(run):
    time.sleep(run.delay)
    c = run.visit.c
    run.town_before_fault = run.visit.town_typed
    run.saw_start = scripted.ANY_KEY.encode() in c.text()
    c.quiet = True  # the caller types nothing more from here on
    run.fault_at = time.monotonic()
    if c.proc.poll() is not None:
        c.ended_at = None
        return
    if run.fault == "close":
        c.hang_up()
    else:
        try:
            os.kill(c.pid, getattr(signal, run.fault))
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + END_WITHIN + 60
    while c.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    c.ended_at = time.monotonic() if c.proc.poll() is not None else None


def run_batch(build_dir, batch, nodes, rng, latest):
    root = site.scratch_dir(f"kr-faults-{batch}-")
    fossil = [n for n in range(1, nodes + 1) if n % 2 == 0]
    module, host = site.make_dirs(build_dir, root, nodes + 1, nodes, fossil_nodes=fossil)
    players = records.read_players(host)
    drops = {n: checks.read_file(os.path.join(host, f"INFO.{n}")) for n in range(1, nodes + 1)}
    program = os.path.join(module, "kragrace")
    options = ["nopace", "nopace,telnet", "baud=38400", "nopace,utf8"]

    runs = {}
    threads = []
    started = time.monotonic()
    for n in range(1, nodes + 1):
        caller = line.Caller(program, n, host, options=options[n % len(options)])
        visit = scripted.Visit(caller, plan_for(n, rng, players, nodes), players[n - 1])
        runs[n] = Run(visit, rng.choice(FAULTS), rng.uniform(0.05, latest))
        for target in (play, strike):
            t = threading.Thread(target=target, args=(runs[n],), daemon=True)
            threads.append(t)
            t.start()
    for t in threads:
        t.join(400)
    codes, ended = {}, {}
    for n, r in runs.items():
        codes[n] = r.visit.c.finish(END_WITHIN + 60)
        ended[n] = time.monotonic()
    elapsed = time.monotonic() - started

    problems = []
    after = records.read_players(host)
    _, races = records.read_race_records(module)
    race_by_player = {}
    for naps, searches, number in races:
        if number in race_by_player:
            problems.append(f"plyrace.dat holds record {number} twice")
        race_by_player[number] = (naps, searches)
    for n, r in runs.items():
        v, c, led = r.visit, r.visit.c, r.visit.ledger
        tag = f"node {n} ({r.fault} after {r.delay:.2f} s)"
        if r.error:
            problems.append(f"{tag}: the visit script failed:\n{r.error}")
        if codes[n] != 0:
            problems.append(f"{tag}: exit code {codes[n]}")
        report = checks.sanitizer_report(c.stderr())
        if report:
            problems.append(f"{tag}: sanitizer report:\n{report}")
        aborted = r.fault != "SIGTERM"
        normal = [] if not v.town_typed else [dict(led.fields)]
        candidates = led.candidates(aborted=aborted)
        candidates += [led.record(s) for s in normal]
        if not r.saw_start:
            candidates.append(led.initial)  # the line went before the port was even open
        got = after[n - 1]
        if not led.matches(got, candidates):
            problems.append(f"{tag}: record {n - 1} is none of the possible ones: "
                            f"{records.field_diff(candidates[0], got)}")
        race = race_by_player.get(n - 1)
        if race is not None and not (v.town_typed and race == (led.naps, led.searches)):
            problems.append(f"{tag}: plyrace.dat record {race} for a visit that did not end normally "
                            f"(expected {(led.naps, led.searches)} after town)")
        checks.check_drop_file(host, n, drops[n], elapsed, problems)
    for i in range(nodes, len(players)):
        if after[i] != players[i]:
            problems.append(f"record {i} (nobody's visit) changed: {records.field_diff(players[i], after[i])}")
    written = [(r.visit.name, e, sent, back) for r in runs.values() for (e, sent, back) in r.visit.headstones]
    checks.check_graves(module, written, {r.visit.name for r in runs.values()}, problems)
    checks.check_leftovers(module, host, problems=problems)

    if problems:
        site.keep_scratch(root)
        print(f"  batch {batch} files kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return problems, runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--batches", type=int, default=2)
    parser.add_argument("--nodes", type=int, default=16)
    parser.add_argument("--plan", type=int, default=None)
    parser.add_argument("--latest", type=float, default=16.0,
                        help="the latest moment of a fault, in seconds from the start")
    args = parser.parse_args()
    plan = args.plan if args.plan is not None else int(time.time())
    rng = random.Random(plan)
    build_dir = os.path.abspath(args.build_dir)
    print(f"{args.batches} batches of {args.nodes} visits cut short (plan {plan})")
    failed = 0
    counts = {f: 0 for f in FAULTS}
    slowest = 0.0
    for b in range(1, args.batches + 1):
        problems, runs = run_batch(build_dir, b, args.nodes, rng, args.latest)
        for r in runs.values():
            counts[r.fault] += 1
            if r.fault_at is not None and r.visit.c.ended_at is not None:
                slowest = max(slowest, r.visit.c.ended_at - r.fault_at)
        late = [n for n, r in runs.items() if r.fault_at is not None and r.visit.c.ended_at is not None
                and r.visit.c.ended_at - r.fault_at > END_WITHIN]
        for n in late:
            problems.append(f"node {n}: ended {runs[n].visit.c.ended_at - runs[n].fault_at:.1f} s after "
                            f"its {runs[n].fault}")
        print(f"batch {b}: {'ok' if not problems else f'{len(problems)} problems'}", flush=True)
        for p in problems:
            print("   ", p.replace("\n", "\n    "))
        failed += bool(problems)
    print(f"{sum(counts.values())} visits cut short ({', '.join(f'{k} {v}' for k, v in counts.items())}); "
          f"slowest end after a fault {slowest:.1f} s; {failed} batches with faults")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
