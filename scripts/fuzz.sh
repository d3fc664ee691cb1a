#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-15 in build-fuzz/ (or $FUZZ_BUILD_DIR) and runs each
# for SECONDS (default 60), one after another, from the seeds in fuzz/corpus/<target>/ plus what earlier runs found
# (build-fuzz/corpus/<target>/). Prints per target: executions, coverage (cov/ft), crashes.
#   bash scripts/fuzz.sh [SECONDS]          every target for SECONDS
#   bash scripts/fuzz.sh --runs N           every target for N executions (the CI smoke)
#   FUZZ_TARGETS="fuzz_sim_line ..."         only these targets
# Every target is every fuzz/fuzz_*.cpp: the build writes their list to build-fuzz/fuzz/targets.txt.
# Exit code 1 when any target crashed, hung or broke a rule; its input is kept in
# build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}

limit=(-max_total_time=60)
case "${1:-}" in
  --runs) limit=(-runs="${2:?--runs needs a number}") ;;
  "") ;;
  *) limit=(-max_total_time="$1") ;;
esac

bash scripts/setup.sh
# clang-15 is only needed here, so the normal build and setup.sh do without it.
bash scripts/apt.sh --as fuzz clang-15

export CCACHE_BASEDIR="$ROOT"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-15 \
  -DKV52_FUZZ=ON -DKV52_BUILD_APP=OFF -DKV52_BUILD_TESTS=OFF -DKV52_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${FUZZ_JOBS:-2}" --target fuzz_all

# The build's own list: every fuzz_*.cpp in fuzz/ is a target there.
all=$(cat "$BUILD/fuzz/targets.txt")
targets=${FUZZ_TARGETS:-$all}
for t in $targets; do
  if ! grep -qx "$t" <<<"$all"; then
    echo "fuzz: no target $t (the build has: $(echo $all))" >&2
    exit 2
  fi
done
failed=0
printf '%-18s %12s %8s %8s %8s  %s\n' target executions cov ft crashes time
for t in $targets; do
  work=$BUILD/corpus/$t
  art=$BUILD/artifacts/$t
  log=$BUILD/logs/$t.log
  mkdir -p "$work" "$art" "$BUILD/logs"
  start=$(date +%s)
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/fuzz/$t" "${limit[@]}" -timeout=10 -rss_limit_mb=1024 -max_len=1024 \
    -print_final_stats=1 -artifact_prefix="$art/" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  secs=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  crashes=$(find "$art" -type f | wc -l)
  printf '%-18s %12s %8s %8s %8s  %ss\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes" "$secs"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "fuzz: $t failed (exit $rc); log $log, inputs in $art/" >&2
    grep -E 'ERROR|rule broken|SUMMARY|Test unit written' "$log" | head -5 >&2 || true
  fi
done
exit "$failed"
