#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, printing the figures.
#   bench/run_benchmarks.sh [BUILD_DIR]      (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRAGRACE_BENCH=ON > /dev/null
cmake --build "$build" -j "$(nproc)"

echo "== local output path (characters per second) =="
"$build/bench/output_path_bench" --benchmark_min_time=1

echo "== local output path (instructions per character, callgrind) =="
for pass in door vterm; do
  out=$(mktemp)
  chars=$(valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*Run*Pass*' \
          "$build/bench/output_path_bench" --pass "$pass" 2>/dev/null | awk '{print $1}')
  ir=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",","",$1); print $1}')
  rm -f "$out"
  awk -v p="$pass" -v ir="$ir" -v n="$chars" 'BEGIN { printf "%-6s %d instructions for %d characters: %.1f per character\n", p, ir, n, ir / n }'
done

# Debian's python3 has python3-pyte, which reads the screens the program draws.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

echo "== local console: start-up and idle CPU =="
"$py" bench/local_bench.py "$build"

for extra in bench/remote_bench.py bench/stress_bench.py bench/soak_bench.py; do
  if [ -f "$extra" ]; then
    echo "== $(basename "$extra" .py) =="
    "$py" "$extra" "$build"
  fi
done
