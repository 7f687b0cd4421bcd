#!/bin/bash
# The walk figures in one command: the first and the later full walk of a
# backup against `find -printf` at 100,000 files (best of 3), 300,000 and
# 1,000,000 files (one round each), and the incremental scan after 100
# changes at each size, each run between two readings of the machine's load.
# Each walk's ratio to `find` is printed twice: in wall time, and in CPU time
# of all the walk's threads (the walk's own, its listing helpers, the writer
# and the journal recorder, until the recorder has taken what the walk handed
# it) against `find`'s CPU time, with the page faults a file of each.
#
# Only the first round's first walk of a process is a first walk in every
# way (a new database, the journal recorder started by it and fed its
# listings, the file-id index filled): before each full run, the same tree
# is walked for the first time in processes of their own (`--first-walk`,
# three at 100,000 and 300,000 files, two at 1,000,000), which give the
# first walk's CPU and the writer's cost a file at each size alike. A summary
# of the ratios ends the output, with the medians of the first walks alone
# at each size and their writer's CPU and bytes a file against those at
# 100,000 files.
#
#   bash bench/walks.sh [release build folder]   # build-rel by default
#
# The build folder is configured with -DCMAKE_BUILD_TYPE=Release
# -DVENDREL_BENCH=ON (see bench/README.md); the benchmark is built in it
# first. Each size's tree is made under /tmp (about 1.5 GB on disk for the
# million files), kept from run to run of that size and removed after them;
# the whole takes about 10 to 15 minutes on a quiet machine, most of it
# making and removing the trees.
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
tree_now=""  # the tree of the size being run, removed also when a run fails
trap 'rm -f "$out"; if [ -n "$tree_now" ]; then rm -rf "$tree_now"; fi' EXIT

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
    grep -E '^first walk,|^parts of a walk|^(first walk|later full walk) / find|^written by|^cpu of the first|^incremental' "$out.run" |
      sed 's/^/  /'
  } >>"$out"
  rm -f "$out.run"
}

# files, rounds of the full run, first walks alone
size() {
  local i
  tree_now=$(mktemp -d /tmp/walks-tree.XXXXXX)
  for i in $(seq "$3"); do run "$1" --first-walk --keep-tree "$tree_now"; done
  run "$1" --rounds "$2" --no-grow --keep-tree "$tree_now"
  rm -rf "$tree_now"
  tree_now=""
}

echo "commit $(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
size 100000 3 3
size 300000 1 3
size 1000000 1 2
echo "== summary"
cat "$out"
echo
# The first walks alone, by size: the median of each figure, and the
# writer's CPU and the bytes a file at each size against those at the
# smallest (the goal: within 15 %).
echo "first walks alone, medians (wall and CPU of all threads against find's; the writer's CPU and the bytes a file):"
sed -n 's/^  first walk, \([0-9]*\) files: .*(\([0-9.]*\)); cpu of all its threads .*(\([0-9.]*\)): .*(\([0-9.]*\) us a file).*; \([0-9]*\) bytes written a file.*/\1 \2 \3 \4 \5/p' "$out" |
  sort -n -k1,1 -s |
  awk '
    function median(list, count,    sorted, i, j, t) {
      for (i = 1; i <= count; i++) sorted[i] = list[i]
      for (i = 2; i <= count; i++)
        for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
      return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
    }
    function flush(    w, c, u, b) {
      if (n == 0) return
      w = median(wall, n); c = median(cpu, n); u = median(writer, n); b = median(bytes, n)
      if (first == "") { first = size; firstWriter = u; firstBytes = b }
      printf "  %d files (%d runs): wall %.2f, cpu %.2f, writer %.2f us a file (%.2f times %d files), %d bytes a file (%.2f times)\n",
             size, n, w, c, u, u / firstWriter, first, b, b / firstBytes
      n = 0
    }
    $1 != size { flush(); size = $1 }
    { n++; wall[n] = $2; cpu[n] = $3; writer[n] = $4; bytes[n] = $5 }
    END { flush() }'
