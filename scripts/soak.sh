#!/usr/bin/env bash
# Soak and churn of the relay: builds the program and the soak driver, then runs a relay process
# under hundreds of paired sessions that connect, exchange data and disconnect in a loop, beside
# junk connections, wrong tokens and stalled handshakes from one IPv4 address and one IPv6 /64.
# Afterwards the relay's threads, descriptors and memory must be back at their idle level and its
# counters and journals must add up. Prints its figures; exit status 0 when every check passed.
#
#   scripts/soak.sh [SECONDS] [SESSIONS]      (default 600 s, 300 concurrent sessions)
#
# The load runs in two rounds of half the time each. Memory after the first round may hold
# allocator caches and thread stacks of the peak (up to 256 MiB over idle); a leak shows as growth
# from the first round to the second (at most 32 MiB allowed).
# Run it as root for the IPv6 /64 part (a network namespace of its own); without root that part
# is skipped. The build folder is build/soak (VELKARO_SOAK_BUILD chooses another).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ "$seconds" -ge 2 ] || { echo "soak.sh: SECONDS must be at least 2" >&2; exit 2; }
sessions=${2:-300}
build=${VELKARO_SOAK_BUILD:-$root/build/soak}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 velkaro soak_driver
exec "$build/tests/soak/soak_driver" --velkaro "$build/velkaro" --seconds $((seconds / 2)) \
  --rounds 2 --sessions "$sessions" --junk 8 --rss-margin-mb 256 --rss-round-growth-mb 32
