#!/bin/bash
# The walk figures in one command: the first and the later full walk of a
# backup against `find -printf` at 100,000 files (best of 3), 300,000 and
# 1,000,000 files (one round each), and the incremental scan after 100
# changes at each size, each run between two readings of the machine's load.
# Each walk's ratio to `find` is printed twice: in wall time, and in CPU time
# of all the walk's threads (the walk's own, its listing helpers, the writer
# and the journal recorder, until the recorder has taken what the walk handed
# it) against `find`'s CPU time. A summary of the ratios and of the writer's
# cost per file ends the output.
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

out=$(mktemp)
trap 'rm -f "$out"' EXIT

run() {
  echo "== vendrel-bench-backupscan $*"
  local before after
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "load before: $before"
  # (the lines of the logging's own set-up are left out)
  "$bench" "$@" 2>/dev/null | grep --line-buffered -v '^can not ' | tee "$out.run"
  after=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "load after:  $after"
  echo
  {
    echo "$1 files (load $before -> $after):"
    grep -E '^(first walk|later full walk) / find|^written by|^cpu of the first walk|^incremental' "$out.run" | sed 's/^/  /'
  } >>"$out"
  rm -f "$out.run"
}

echo "commit $(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
run 100000 --no-grow
run 300000 --rounds 1 --no-grow
run 1000000 --rounds 1 --no-grow
echo "== summary"
cat "$out"
