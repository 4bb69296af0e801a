#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)

run_suite() {
  local name=$1; shift
  local build="$root/build/$name"
  echo "=== $name: сборка" >&2
  cmake -S "$root" -B "$build" -G Ninja -DVELKARO_BENCH=OFF "$@" >/dev/null
  ninja -C "$build" -j"$jobs"
  echo "=== $name: тесты" >&2
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300
}

run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DVELKARO_SANITIZE=address
