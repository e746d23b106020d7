#!/usr/bin/env python3
"""Local console benchmarks of the built program.

start-up: from exec to the first credits line on the sysop's terminal, less the
  banner's prescribed 500 ms pause (goal: under 20 ms);
idle: CPU used while the main menu waits for a key, over 10 s (goal: at most 1 % of a core).

Usage: bench/local_bench.py BUILD_DIR [--runs N] [--idle-seconds S]
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from callers.site import make_host  # noqa: E402
from callers.terminal import PtyProgram, xterm_environment  # noqa: E402

BANNER_PAUSE = 0.5
CREDITS_MARK = b"aka."
MENU_MARK = "Where Do You Want To Go Today?"


def start(build_dir, host):
    # The program's own start-up: the visit is not paced at a caller's line speed.
    return PtyProgram([os.path.abspath(os.path.join(build_dir, "kragrace")), "1", host], cwd=host,
                      env=xterm_environment(KRAGRACE_LOCAL_BAUD="off"))


def startup_ms(build_dir, runs):
    times = []
    with tempfile.TemporaryDirectory() as host:
        make_host(build_dir, host)
        for _ in range(runs):
            prog = start(build_dir, host)
            seen = prog.read_until(CREDITS_MARK)
            times.append((seen - prog.started - BANNER_PAUSE) * 1000)
            os.kill(prog.pid, 9)
            prog.wait()
    return times


def idle_cpu(build_dir, seconds):
    with tempfile.TemporaryDirectory() as host:
        make_host(build_dir, host)
        prog = start(build_dir, host)
        prog.read_until(CREDITS_MARK)
        prog.drain(1.6)  # the credits' pause, then the title screen
        prog.send(b" ")  # press any key
        prog.read_until(MENU_MARK)
        prog.drain(0.5)
        before = prog.cpu_seconds()
        prog.drain(seconds)
        used = prog.cpu_seconds() - before
        prog.send(b"t")
        code = prog.wait()
        return used / seconds * 100, code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=10)
    args = parser.parse_args()
    times = startup_ms(args.build_dir, args.runs)
    print(f"start-up to first credits line (less the 500 ms banner pause): "
          f"median {statistics.median(times):.1f} ms, min {min(times):.1f}, max {max(times):.1f} "
          f"over {len(times)} runs (goal < 20 ms)")
    percent, code = idle_cpu(args.build_dir, args.idle_seconds)
    print(f"idle CPU at the main menu over {args.idle_seconds:.0f} s: {percent:.2f} % of one core "
          f"(goal <= 1 %); exit code after T: {code}")


if __name__ == "__main__":
    main()
