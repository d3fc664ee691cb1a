#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest (build/).
#   --sanitize   the AddressSanitizer + UndefinedBehaviorSanitizer build instead (build-asan/,
#                without the window and the benchmarks)
# KV52_CTEST_JOBS sets how many tests run at once (default 1: the whole-program tests run in
# real time over pseudo-terminals and keep their margins on a busy machine).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
case "${1:-}" in
  "") ;;
  --sanitize) sanitize=1 ;;
  *) echo "usage: bash scripts/test.sh [--sanitize]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
# Compiler caches keyed on paths below the checkout, so a clone in another folder reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

if [ "$sanitize" -eq 1 ]; then
  dir=build-asan
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV52_SANITIZE=ON -DKV52_BUILD_APP=OFF
           -DKV52_BUILD_TESTS=ON -DKV52_BUILD_BENCH=OFF)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  dir=build
  options=(-DCMAKE_BUILD_TYPE=Release -DKV52_BUILD_APP=ON -DKV52_BUILD_TESTS=ON -DKV52_BUILD_BENCH=ON)
fi

cmake -S . -B "$dir" -G Ninja "${options[@]}"
cmake --build "$dir" -j 2
cd "$dir"
ctest --output-on-failure --timeout 600 -j "${KV52_CTEST_JOBS:-1}"
