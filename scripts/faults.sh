#!/usr/bin/env bash
# The long form of the link fault tests: a 20 MB PDF and a DoIP session through a relay while
# the car's link loses 5% of its packets and adds 200 ms each way, and a link cut for 20 s and
# restored. The test command runs the same tests with a 2 MB file. Needs root.
#
#   scripts/faults.sh [-m MEGABYTES] [-c CUT_SECONDS] [-C CONGESTION_CONTROL]
#
# -C sets the TCP congestion control of the car, relay and diag namespaces (one that the host
# allows in namespaces: see net.ipv4.tcp_allowed_congestion_control); without it they use the
# host's default. It decides most of the throughput under random loss: BBR keeps its rate, a
# loss-based one (reno; CUBIC behaves like it at such small windows) halves its window at each
# loss and moves some tens of KB/s, so use -m 2 with it.
#
# Prints the measured figures ("[figure] ...") and the full test output; the output also goes to
# build/faults/faults-long.log. VELKARO_FAULTS_BUILD names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
megabytes=20
cut=20
cc=""
while getopts "m:c:C:" opt; do
  case $opt in
    m) megabytes=$OPTARG ;;
    c) cut=$OPTARG ;;
    C) cc=$OPTARG ;;
    *) echo "usage: $0 [-m MEGABYTES] [-c CUT_SECONDS] [-C CONGESTION_CONTROL]" >&2; exit 2 ;;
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

VELKARO_FAULTS_FILE_KB=$((megabytes * 1024)) VELKARO_FAULTS_CUT_S=$cut VELKARO_FAULTS_CC=$cc \
  "$build/tests/e2e/e2e_test" --gtest_filter='FaultsNetns.*' 2>&1 | tee "$build/faults-long.log"
status=${PIPESTATUS[0]}
echo "--- figures"
grep '^\[figure\]' "$build/faults-long.log" || true
exit "$status"
