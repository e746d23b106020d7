#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every one of them for SECONDS (default 30), all at once. Fails when a target
# crashes, trips a sanitizer, breaks one of its properties or hangs on an input.
#
#   fuzz/run_fuzzers.sh          the CI run, 30 seconds each
#   fuzz/run_fuzzers.sh 3600     a longer run, an hour each
#
# What a run finds is kept in build-fuzz/fuzz-corpus/<target>/ (and used by the next run);
# a failing input is written to build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKRAGRACE_FUZZ=ON -DKRAGRACE_BENCH=OFF > /dev/null
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
if ! cmake --build "$build" -j "$(nproc)" --target fuzzers > "$build/fuzz-logs/build.log" 2>&1; then
  cat "$build/fuzz-logs/build.log"
  exit 1
fi

pids=()
names=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  target=${name%_fuzz}
  mkdir -p "$build/fuzz-corpus/$target"
  # The first folder takes what the run finds; the repository's inputs are only read.
  "$build/fuzz/$name" "$PWD/$build/fuzz-corpus/$target" "$PWD/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$PWD/$build/fuzz-artifacts/$name-" > "$build/fuzz-logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  log="$build/fuzz-logs/${names[$i]}.log"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "${names[$i]}: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    failed=1
    echo "${names[$i]}: FAILED (log $log)"
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$log" | head -5 || true
  fi
done
exit "$failed"
