#!/usr/bin/env bash
# Smoke run of the scan benchmark: it must build its tree, scan all 100,000
# wanted files and end with the ratio line. The figure itself is printed, not
# judged: timings belong to the benchmark, not to a pass or fail.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(QV_BENCH_PAIRS=5 bench/scan)
echo "$out" | tail -4
echo "$out" | grep -qx 'files in snapshot: 100000'
echo "$out" | tail -1 | grep -Eqx 'scan/find ratio: [0-9]+\.[0-9]+'
