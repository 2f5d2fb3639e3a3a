#!/usr/bin/env bash
# The libFuzzer targets, built with clang under ASan and UBSan in build/fuzz, each run for a
# bounded time (FUZZ_SECONDS, 60 by default) from its checked-in seeds; the three run side by
# side. Prints the inputs each ran and ends with "N passed, N failed"; fails on any finding (the
# crashing input is left in build/fuzz/findings/).
# Longer runs by hand: FUZZ_SECONDS=3600 for an hour each, or FUZZ_RUNS=10000000 for a count of
# inputs each instead of a time; the corpus grown in build/fuzz/corpus is kept between runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
limit=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
targets=(exchange parse format)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_FUZZ=ON >/dev/null
cmake --build build/fuzz --target "${targets[@]/#/fuzz_}"

out=build/fuzz/runs
mkdir -p "$out" build/fuzz/findings
pids=()
# A suite that is stopped stops its fuzzers too.
stop_fuzzers() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop_fuzzers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  build/fuzz/tests/fuzz/fuzz_$t "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$t-" \
    "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
    echo "fuzz_$t: ${runs:-?} inputs (${limit[*]}), no finding"
  else
    failed=$((failed + 1))
    echo "fuzz_$t: FINDING (log $out/$t.log)"
    grep -E "rule broken|ERROR|SUMMARY" "$out/$t.log" | head -5 || true
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
