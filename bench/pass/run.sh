#!/usr/bin/env bash
# Times one full sync pass over a tree of FILES files (default 100000) that is
# already in step, against find on the same tree, and reports the program's
# peak resident memory. Goals: ratio <= 0.5, under 32 MiB at 100,000 files and
# under 160 MiB at 1,000,000.
# With --changed N it then times N passes that the folder watch would start
# after one file changed (walking only that file's folder) against the whole
# pass, each checked to send that one file, and prints
# "changed-pass/full-pass ratio: R".
# Usage: bench/pass/run.sh [FILES] [PRESET] [--changed N]   (PRESET default: release)
set -euo pipefail
cd "$(dirname "$0")/../.."
files=${1:-100000}
[ $# -gt 0 ] && shift
preset=release
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --changed) extra+=(--changed "$2"); shift 2 ;;
    *) preset=$1; shift ;;
  esac
done
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target bench_pass quorvex-sync >/dev/null
exec "build/$preset/bench_pass" --files "$files" --program "build/$preset/quorvex-sync" "${extra[@]}"
