#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each from the seed corpus in tests/fuzz/corpus
# (which also keeps every input that once found a fault): by default 20,000 inputs each within
# 60 s for all of them, each target given an equal share of the time the ones before it left
# (the sound-file target, slowest by far, runs last to take what the others leave).
#
#   scripts/fuzz.sh                    # bounded, as the test script runs it
#   scripts/fuzz.sh -1 1800            # unbounded inputs for half an hour (bench/fuzz.sh)
#
# New inputs a run finds go to build-fuzz/found/<target>; a fault leaves its input in
# build-fuzz/ as crash-*, leak-*, oom-* or timeout-* and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}
budget=${2:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DBRIMLOW_FUZZ=ON >/dev/null
cmake --build build-fuzz >&2

# A small quarantine: the sound-file target frees large decoder buffers at every input.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:malloc_context_size=10
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
targets=(wire_frames command_payloads spool_records spool_stored_line spool_info audio_file)
deadline=$((SECONDS + budget))
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  share=$(( (deadline - SECONDS) / (${#targets[@]} - i) ))
  found=build-fuzz/found/$target
  mkdir -p "$found"
  log=build-fuzz/$target.log
  if ! build-fuzz/tests/fuzz/fuzz_$target "$found" tests/fuzz/corpus/$target \
      -runs="$runs" -max_total_time=$(( share > 1 ? share : 1 )) -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix=build-fuzz/ -print_final_stats=1 >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== fuzz: $target found a fault (see $log)"
    exit 1
  fi
  echo "== fuzz: $target ran $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs"
done
