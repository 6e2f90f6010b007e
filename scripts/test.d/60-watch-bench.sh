#!/usr/bin/env bash
# Smoke run of the watch benchmark on a small tree (the full figures come
# from bench/watch/run.sh with 100,000 files): the program must make its
# first pass, stay idle, and send each new file after a wake-up.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(bench/watch/run.sh 5000 5 3 release)
echo "$out"
echo "$out" | tail -n 1 | grep -Eq '^watch/tick latency ratio: [0-9]+\.[0-9]+$'
