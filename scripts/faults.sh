#!/usr/bin/env bash
# The long form of the link fault tests: a 20 MB PDF and a DoIP session through a relay while
# the car's link loses 5% of its packets and adds 200 ms each way, and a link cut for 20 s and
# restored. The test command runs the same tests with a small file; this run takes about
# half an hour (TCP over such a link moves some tens of KB per second). Needs root.
#
#   scripts/faults.sh [-m MEGABYTES] [-c CUT_SECONDS]
#
# Prints the measured figures ("[figure] ...") and the full test output; the output also goes to
# build/faults/faults-long.log. VELKARO_FAULTS_BUILD names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
megabytes=20
cut=20
while getopts "m:c:" opt; do
  case $opt in
    m) megabytes=$OPTARG ;;
    c) cut=$OPTARG ;;
    *) echo "usage: $0 [-m MEGABYTES] [-c CUT_SECONDS]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "faults.sh: network namespaces and iptables need root" >&2
  exit 1
fi

build="${VELKARO_FAULTS_BUILD:-$root/build/faults}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARO_BENCH=OFF \
  >/dev/null
ninja -C "$build" -j2 e2e_test

VELKARO_FAULTS_FILE_KB=$((megabytes * 1024)) VELKARO_FAULTS_CUT_S=$cut \
  "$build/tests/e2e/e2e_test" --gtest_filter='FaultsNetns.*' 2>&1 | tee "$build/faults-long.log"
status=${PIPESTATUS[0]}
echo "--- figures"
grep '^\[figure\]' "$build/faults-long.log" || true
exit "$status"
