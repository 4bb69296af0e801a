#!/usr/bin/env bash
# Builds and runs every test twice, in a normal build and with AddressSanitizer and
# UndefinedBehaviorSanitizer; the concurrency-heavy tests also run under ThreadSanitizer, and
# every fuzz target runs for a short bounded time.
# Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)

# run_suite NAME "TARGETS" CMAKE-OPTIONS...: builds TARGETS (all when empty) and runs their tests.
run_suite() {
  local name=$1 targets=$2; shift 2
  local build="$root/build/$name"
  echo "=== $name: сборка" >&2
  cmake -S "$root" -B "$build" -G Ninja -DVELKARO_BENCH=OFF "$@" >/dev/null
  # shellcheck disable=SC2086
  ninja -C "$build" -j"$jobs" $targets
  echo "=== $name: тесты" >&2
  local labels=()
  [ -n "$targets" ] && labels=(-L "^(${targets// /|})\$")
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 "${labels[@]}"
}

run_suite test "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The status site through the sample nginx configuration in a real browser.
echo "=== site: браузер" >&2
timeout 900 "$root/tests/site/run.sh" "$root/build/test"
# The concurrency-heavy parts once more under ThreadSanitizer.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan "net_test tunnel_test relay_test vehicle_test" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKARO_SANITIZE=thread
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan "" -DCMAKE_BUILD_TYPE=Debug -DVELKARO_SANITIZE=address
# A short run of every fuzz target (scripts/fuzz.sh -t 600 for a long one).
"$root/scripts/fuzz.sh" -t 15
