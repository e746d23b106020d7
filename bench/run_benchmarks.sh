#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, printing the figures.
#   bench/run_benchmarks.sh [--quick] [--built] [BUILD_DIR]      (default build-bench)
# --quick runs each benchmark once in a short form (short durations, fewer rounds and
# nodes): the figures are rough, but every benchmark is seen to run. --built uses the tree
# as it is (./check builds it first). A benchmark that fails to run ends the script.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
built=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --built) built=1 ;;
    -*) echo "unknown option $1" >&2; exit 64 ;;
    *) break ;;
  esac
  shift
done
build=${1:-build-bench}
if [ "$built" -eq 0 ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRAGRACE_BENCH=ON > /dev/null
  cmake --build "$build" -j "$(nproc)"
fi

# The options of each benchmark: the full form, or the quick one.
if [ "$quick" -eq 1 ]; then
  gbench=(--benchmark_min_time=0.05)
  callgrind_bytes=200000
  local_bench=(--runs 3 --idle-seconds 2)
  remote_bench=(--keys 100 --idle-seconds 2 --bauds 115200 --art-kb 24 --many 8 --stall-seconds 2)
  stress_bench=(--rounds 1 --nodes 8 --kills 2)
  soak_bench=(--visits 8 --lanes 4 --valgrind 1 --progress 0)
else
  # Door and libvterm repetitions in a random interleaving: on a shared machine both paths
  # meet the same moments, and the side-by-side figures are the medians.
  gbench=(--benchmark_min_time=0.2 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true)
  callgrind_bytes=0
  local_bench=()
  remote_bench=()
  stress_bench=()
  soak_bench=()
fi
opb="$build/bench/output_path_bench"

echo "== local output path (characters per second) =="
"$opb" "${gbench[@]}"

echo "== local output path (instructions per character, callgrind) =="
[ "$callgrind_bytes" -gt 0 ] && echo "(the first $callgrind_bytes bytes of each workload)"
for load in $("$opb" --workloads); do
  declare -A per=()
  for pass in door vterm; do
    out=$(mktemp)
    chars=$(valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*Run*Pass*' \
            "$opb" --pass "$pass" "$load" --bytes "$callgrind_bytes" 2>/dev/null | awk '{print $1}')
    ir=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",","",$1); print $1}')
    rm -f "$out"
    per[$pass]=$(awk -v ir="$ir" -v n="$chars" 'BEGIN { printf "%.1f", ir / n }')
  done
  awk -v l="$load" -v d="${per[door]}" -v v="${per[vterm]}" 'BEGIN {
    printf "%s: door %.1f instructions a character, libvterm %.1f: %.2fx libvterm'"'"'s (goal <= 0.66x)\n", l, d, v, d / v }'
  unset per
done

# Debian's python3 has python3-pyte, which reads the screens the program draws.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

echo "== local console: start-up and idle CPU =="
"$py" bench/local_bench.py "$build" "${local_bench[@]}"

echo "== remote_bench =="
"$py" bench/remote_bench.py "$build" "${remote_bench[@]}"
echo "== stress_bench =="
"$py" bench/stress_bench.py "$build" "${stress_bench[@]}"
echo "== soak_bench =="
"$py" bench/soak_bench.py "$build" "${soak_bench[@]}"
