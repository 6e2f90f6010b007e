#!/usr/bin/env bash
# Times one full sync pass over a tree of FILES files (default 100000) that is
# already in step, against find on the same tree, and reports the program's
# peak resident memory. Goals: ratio <= 0.5, under 32 MiB at 100,000 files and
# under 160 MiB at 1,000,000.
# Usage: bench/pass/run.sh [FILES] [PRESET]   (PRESET default: release)
set -euo pipefail
cd "$(dirname "$0")/../.."
files=${1:-100000}
preset=${2:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target bench_pass quorvex-sync >/dev/null
exec "build/$preset/bench_pass" --files "$files" --program "build/$preset/quorvex-sync"
