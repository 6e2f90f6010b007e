#!/usr/bin/env bash
# The folder watch's idle cost and its close-to-PUT time on a tree of FILES
# files (default 100000) in 5,000 folders, against the stand-in service: CPU
# ticks of the program over IDLE seconds (default 60) with nothing changing,
# its memory and inotify watches, and the median time from a file's close to
# its PUT over SAMPLES files (default 20), compared with the minute tick's.
# Usage: bench/watch/run.sh [FILES] [IDLE] [SAMPLES] [PRESET]   (PRESET default: release)
set -euo pipefail
cd "$(dirname "$0")/../.."
files=${1:-100000}
idle=${2:-60}
samples=${3:-20}
preset=${4:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target bench_watch quorvex-sync >/dev/null
exec "build/$preset/bench_watch" --files "$files" --idle "$idle" --samples "$samples" \
  --program "build/$preset/quorvex-sync"
