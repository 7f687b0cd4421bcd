#!/bin/bash
# The walk figures in one command: the first and the later full walk of a
# backup against `find -printf` at 100,000 files (best of 3) and at 1,000,000
# files (one round), and the incremental scan after 100 changes at both
# sizes, each run between two readings of the machine's load.
#
#   bash bench/walks.sh [release build folder]   # build-rel by default
#
# The build folder is configured with -DCMAKE_BUILD_TYPE=Release
# -DVENDREL_BENCH=ON (see bench/README.md); the benchmark is built in it
# first. The trees are made under /tmp (about 1.5 GB on disk for the million
# files) and removed at the end of each run; the whole takes about 6 to 10
# minutes on a quiet machine, most of it making and removing the trees.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-rel}
[ -d "$build" ] || { echo "no build folder $build" >&2; exit 1; }
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is not a Release build folder" >&2
  exit 1
fi
cmake --build "$build" --target vendrel-bench-backupscan >/dev/null
bench=$build/bench/vendrel-bench-backupscan

run() {
  echo "== vendrel-bench-backupscan $*"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  # (the lines of the logging's own set-up are left out)
  "$bench" "$@" 2>/dev/null | grep -v '^can not '
  echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
}

echo "commit $(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
run 100000 --no-grow
run 1000000 --rounds 1 --no-grow
