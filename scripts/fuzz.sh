#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer and runs each for a bounded time.
#
#   scripts/fuzz.sh [-t SECONDS] [-m] [TARGET...]
#
#   -t SECONDS  how long each target runs (default 60)
#   -m          merge the new inputs that reach new code into the committed corpus (minimised)
#   TARGET      names such as link_fuzz; all targets when none are given
#
# The committed corpus of a target (fuzz/corpus/NAME) is only read; the run works on a copy.
# A crash, a hang over 10 s, a leak or a sanitizer report fails the run and leaves the input in
# build/fuzz/artifacts/ (VELKARO_FUZZ_BUILD names another build folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
merge=0
while getopts "t:m" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    m) merge=1 ;;
    *) echo "usage: $0 [-t SECONDS] [-m] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build="${VELKARO_FUZZ_BUILD:-$root/build/fuzz}"
CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKARO_FUZZ=ON -DVELKARO_TESTS=OFF -DVELKARO_BENCH=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
ninja -C "$build" -j"$(nproc)" "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  mkdir -p "$seeds" "$work/$t"
  echo "=== $t: ${seconds} s" >&2
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
      "$work/$t" "$seeds" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log" >&2
    failed+=("$t")
    continue
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$work/$t.log" >&2 || true
  if [ "$merge" -eq 1 ]; then
    "$build/fuzz/$t" -merge=1 "$seeds" "$work/$t" >/dev/null 2>&1
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Ошибки фаззинга: ${failed[*]} (входы в $build/artifacts/)" >&2
  exit 1
fi
echo "Фаззинг: ${#targets[@]} целей без ошибок" >&2
