#!/usr/bin/env bash
# Builds the program (installing what the build needs) and runs it with the given arguments.
# Without arguments it opens the desktop application; with a command it is the console tool:
#   ./run.sh relay -token T
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELKARO_TESTS=OFF -DVELKARO_BENCH=OFF >/dev/null
fi
ninja -C "$build" velkaro >&2
exec "$build/velkaro" "$@"
