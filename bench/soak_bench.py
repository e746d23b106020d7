#!/usr/bin/env python3
"""Soak: scripted visits one after another through the built kragrace (1,000 by default),
on a few nodes side by side, all against one host directory and one module directory that
are never reset. The host's part is played between visits: the caller's drop file is put
back as the host game writes it, so the minutes do not run out.

Checked after every visit: exit code 0 and no sanitizer report; the caller's record holds
exactly what the screens announced; the caller's module record carries its counters on;
grave.dat stays at 11 well-formed lines at most and plyrace.dat at one record per player;
the drop file came back with the minutes left; the caller's ghost copy is gone. Within a
visit the descriptors the module holds at its last main menu are those it held at its
first. At the end every record is what the visits announced, no stray file is left, and
the first visits (--valgrind N) ran under valgrind's leak check without a leak or error.

Usage: bench/soak_bench.py BUILD_DIR [--visits N] [--lanes K] [--players P]
           [--valgrind N] [--plan N] [--keep]
The exit code is 1 when any visit found a fault.
"""
import argparse
import os
import random
import re
import shutil
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from callers import checks, line, records, scripted, site  # noqa: E402

VALGRIND = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", "--track-fds=no", "--error-exitcode=99"]


def sanitized_build(build_dir):
    cache = checks.read_file(os.path.join(build_dir, "CMakeCache.txt")) or b""
    return re.search(rb"KRAGRACE_SANITIZE:BOOL=(ON|TRUE|1)", cache) is not None


def plan_for(rng, number, players, own_lane):
    """A visit of one of a few shapes: short ones most of the time. The ghost looks up a
    player of the same lane, whose record no other node is changing meanwhile."""
    shape = rng.choices(["stables", "graves", "race", "full", "ghost"], weights=[3, 3, 2, 1, 1])[0]
    p = scripted.Plan(naps=0, buy=False, races=0, headstones=0, search=False,
                epitaph_tag=f"v{number}", lane=rng.randint(1, 8), tomb=rng.randint(1, 8),
                bet_share=rng.choice([3, 5, 10]), charity=rng.random() < 0.5,
                stall_answers=rng.choice(["TNL", "TYN", "S"]))
    if shape in ("stables", "full"):
        p.naps, p.buy = rng.randint(1, 2), True
    if shape in ("graves", "full"):
        p.headstones, p.search = rng.randint(1, 2), True
    if shape in ("race", "full"):
        p.races = 1
    if shape == "ghost":
        target = rng.choice(own_lane)
        name = records.record_name(players[target])
        p.ghost_target = (name.split(" ")[-1].lower(), name, target)
        p.headstones = rng.randint(0, 1)
    return p


class Soak:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        # A nap limit of 255 lets the 8-bit nap count wrap, so naps never run out.
        self.module, self.host = site.make_dirs(args.build_dir, root, args.players, args.players,
                                              config=b"8\r\n255\r\n0\r\nE\r\n")
        self.program = os.path.join(self.module, "kragrace")
        self.drops = {p: checks.read_file(os.path.join(self.host, f"INFO.{p + 1}")) for p in range(args.players)}
        self.records = records.read_players(self.host)  # what every record should hold now
        self.race = {}  # player -> (naps, searches) once the module record exists
        self.lock = threading.Lock()  # guards the shared bookkeeping and the ghost copy check
        self.numbers = iter(range(1, args.visits + 1))
        self.written = []
        self.names = {records.record_name(r) for r in self.records}
        self.problems = []
        self.visits_done = 0
        self.fd_growth = 0
        self.fd_samples = 0
        self.valgrind_runs = 0
        self.valgrind_problems = 0
        self.seconds = []
        self.max_grave_lines = 0
        self.max_race_bytes = 0

    def lane_players(self, player):
        return [p for p in range(self.args.players) if p % self.args.lanes == player % self.args.lanes]

    def next_number(self):
        with self.lock:
            return next(self.numbers, None)

    def lane(self, lane_no, rng):
        players = self.lane_players(lane_no)
        turn = 0
        while True:
            number = self.next_number()
            if number is None:
                return
            player = players[turn % len(players)]
            turn += 1
            try:
                self.visit(number, player, rng)
            except Exception:  # noqa: BLE001 - reported with the visit
                with self.lock:
                    self.problems.append(f"visit {number} (player {player}): {traceback.format_exc(limit=4)}")

    def visit(self, number, player, rng):
        node = player + 1
        drop_path = os.path.join(self.host, f"INFO.{node}")
        with open(drop_path, "wb") as f:  # the host game writes the drop file anew
            f.write(self.drops[player])
        with self.lock:
            record = self.records[player]
            race = self.race.get(player, (0, 0))
            plan = plan_for(rng, number, self.records, self.lane_players(player))
            if plan.ghost_target:
                text, name, target = plan.ghost_target
                plan.ghost_target = (text, name, self.records[target])
        valgrind = number <= self.args.valgrind
        log = os.path.join(self.root, f"valgrind.{number}")
        wrapper = (*VALGRIND, f"--log-file={log}") if valgrind else ()
        caller = line.Caller(self.program, node, self.host, options="nopace", wrapper=wrapper)
        v = scripted.Visit(caller, plan, record, race_record=race, nap_limit=255)
        v.sample_fds = not valgrind
        started = time.monotonic()
        error = None
        try:
            v.run()
        except Exception:  # noqa: BLE001
            error = traceback.format_exc(limit=3)
        code = caller.finish(120 if valgrind else 60)
        took = time.monotonic() - started
        problems = []
        if error:
            problems.append(f"the visit script failed:\n{error}")
        if code != 0:
            problems.append(f"exit code {code}")
        report = checks.sanitizer_report(caller.stderr())
        if report:
            problems.append(f"sanitizer report:\n{report}")
        problems += v.ledger.notes
        if valgrind:
            text = (checks.read_file(log) or b"").decode("latin-1", "replace")
            m = re.search(r"ERROR SUMMARY: (\d+) errors", text)
            leaks = re.findall(r"(definitely|indirectly) lost: ([\d,]+) bytes", text)
            if not m or int(m.group(1)) != 0 or any(b != "0" for _, b in leaks):
                problems.append(f"valgrind: {m.group(0) if m else 'no summary'}; "
                                f"{', '.join(f'{k} lost {b} bytes' for k, b in leaks) or 'no leak lines'}\n"
                                f"{text[-2500:]}")
        if len(v.menu_pid_fds) >= 2:
            first, last = v.menu_pid_fds[0], v.menu_pid_fds[-1]
            if len(last) > len(first):
                problems.append(f"descriptors grew from {len(first)} to {len(last)} during the visit: "
                                f"{sorted(set(last.values()) - set(first.values()))}")
        with self.lock:
            got = records.read_players(self.host)[player]
            want = v.ledger.record()
            if not v.ledger.matches(got, [want]):
                problems.append(f"record {player}: {records.field_diff(want, got)}")
            self.records[player] = got
            if v.town_typed:
                self.race[player] = (v.ledger.naps, v.ledger.searches)
            data, races = records.read_race_records(self.module)
            mine = [r for r in races if r[2] == player]
            if len(mine) != 1 or mine[0][:2] != self.race.get(player):
                problems.append(f"plyrace.dat for player {player}: {mine}, expected {self.race.get(player)}")
            if len({r[2] for r in races}) != len(races) or len(data) % 4:
                problems.append(f"plyrace.dat holds {len(data)} bytes: {races}")
            self.max_race_bytes = max(self.max_race_bytes, len(data))
            graves = checks.read_file(os.path.join(self.module, "grave.dat")) or b""
            lines = graves.count(b"\r\n")
            self.max_grave_lines = max(self.max_grave_lines, lines)
            if lines > checks.MAX_HEADSTONES:
                problems.append(f"grave.dat holds {lines} lines")
            if os.path.exists(os.path.join(self.module, f"player.{player}")):
                problems.append(f"the ghost's copy player.{player} is left behind")
            checks.check_drop_file(self.host, node, self.drops[player], took, problems)
            self.written += [(v.name, e, sent, back) for (e, sent, back) in v.headstones]
            self.visits_done += 1
            self.seconds.append(took)
            if len(v.menu_pid_fds) >= 2:
                self.fd_samples += 1
                self.fd_growth = max(self.fd_growth, len(v.menu_pid_fds[-1]) - len(v.menu_pid_fds[0]))
            if valgrind:
                self.valgrind_runs += 1
                self.valgrind_problems += any(p.startswith("valgrind") for p in problems)
            for p in problems:
                self.problems.append(f"visit {number} (player {player}, node {node}): {p}")
            if self.args.progress and self.visits_done % self.args.progress == 0:
                print(f"  {self.visits_done} visits, {len(self.problems)} problems", flush=True)

    def finish(self):
        after = records.read_players(self.host)
        if len(after) != self.args.players:
            self.problems.append(f"PLAYER.DAT holds {len(after)} records")
        for i, (want, got) in enumerate(zip(self.records, after)):
            if want != got:
                self.problems.append(f"record {i} changed after its last visit: {records.field_diff(want, got)}")
        checks.check_graves(self.module, self.written, self.names, self.problems)
        checks.check_leftovers(self.module, self.host, problems=self.problems)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--visits", type=int, default=1000)
    parser.add_argument("--lanes", type=int, default=4, help="nodes playing side by side")
    parser.add_argument("--players", type=int, default=12)
    parser.add_argument("--valgrind", type=int, default=5, help="visits run under valgrind first")
    parser.add_argument("--plan", type=int, default=None)
    parser.add_argument("--progress", type=int, default=100)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.valgrind and (sanitized_build(args.build_dir) or shutil.which("valgrind") is None):
        print("valgrind skipped: the build is instrumented by the sanitizers or valgrind is missing")
        args.valgrind = 0
    args.lanes = max(1, min(args.lanes, args.players))
    plan = args.plan if args.plan is not None else int(time.time())
    print(f"{args.visits} visits on {args.lanes} nodes side by side, {args.players} players, "
          f"the first {args.valgrind} under valgrind (plan {plan})", flush=True)
    root = site.scratch_dir("kr-soak-", keep=args.keep)
    soak = Soak(args, root)
    started = time.monotonic()
    threads = [threading.Thread(target=soak.lane, args=(k, random.Random(plan * 100 + k)), daemon=True)
               for k in range(args.lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    soak.finish()
    elapsed = time.monotonic() - started
    grave_lines = (checks.read_file(os.path.join(soak.module, "grave.dat")) or b"").count(b"\r\n")
    race_bytes = len(checks.read_file(os.path.join(soak.module, "plyrace.dat")) or b"")
    secs = sorted(soak.seconds) or [0]
    print(f"{soak.visits_done} visits in {elapsed:.0f} s (a visit: median {secs[len(secs) // 2]:.1f} s, "
          f"longest {secs[-1]:.1f} s); {len(soak.written)} headstones written")
    print(f"files at the end: grave.dat {grave_lines} lines (at most {soak.max_grave_lines} at any time), "
          f"plyrace.dat {race_bytes} bytes for {len(soak.race)} players (at most {soak.max_race_bytes})")
    print(f"descriptors: {soak.fd_samples} visits sampled at their first and last main menu, "
          f"largest growth {soak.fd_growth}")
    print(f"valgrind: {soak.valgrind_runs} visits, {soak.valgrind_problems} with a leak or error")
    for p in soak.problems:
        print("   ", p.replace("\n", "\n    "))
    print(f"{len(soak.problems)} problems")
    if args.keep or soak.problems:
        site.keep_scratch(root)
        print(f"files kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if soak.problems else 0


if __name__ == "__main__":
    sys.exit(main())
