#!/usr/bin/env bash
# End-to-end benchmark at full capacity: the 101 x 101 x 41 case of
# examples/full (10 model years) run in a scratch directory, with its wall
# time, model years per hour and peak memory (from /usr/bin/time -v).
#
#   Usage: tools/benchmark_full.sh [OTHER_PROGRAM]
#
# With OTHER_PROGRAM (another build of boreholesim, e.g. an older version kept
# aside), both programs are run side by side in one hyperfine session (one run
# each, the other first), and every file and the console output of the two
# runs are compared byte for byte. The thread count follows OMP_NUM_THREADS
# (default: the machine's cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
other=${1:-}
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target boreholesim >/dev/null
program="$root/build/boreholesim"
years=10

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prepare() { rm -rf "$work/$1"; mkdir -p "$work/$1"; cp "$root/examples/full/Initdat" "$work/$1/"; }

measure() {  # measure NAME PROGRAM
  prepare "$1"
  (cd "$work/$1" && /usr/bin/time -v "$2" </dev/null >console.txt 2>"$work/$1.time")
  local wall peak seconds
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$1.time")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$1.time")
  seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
  awk -v name="$1" -v w="$wall" -v s="$seconds" -v p="$peak" -v y="$years" 'BEGIN {
    printf "%-9s wall %s (%.2f s), %.0f model years per hour, peak memory %.1f MB\n", name, w, s, y * 3600 / s, p / 1024 }'
}

measure current "$program"
if [ -n "$other" ]; then
  measure other "$other"
  status=0
  for f in "$work/other"/*; do
    cmp -s "$f" "$work/current/$(basename "$f")" || { echo "differs: $(basename "$f")"; status=1; }
  done
  [ $status = 0 ] && echo "all $(ls "$work/other" | wc -l) files, console included, identical"
  if command -v hyperfine >/dev/null; then
    hyperfine --runs 1 --prepare "rm -rf '$work/h'; mkdir -p '$work/h'; cp '$root/examples/full/Initdat' '$work/h/'" \
      -n other "cd '$work/h' && '$other' </dev/null >/dev/null" \
      -n current "cd '$work/h' && '$program' </dev/null >/dev/null"
  fi
  exit $status
fi
