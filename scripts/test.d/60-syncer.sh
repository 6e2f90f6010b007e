#!/usr/bin/env bash
# Smoke run of the pass benchmark on a small tree (the full figure comes from
# bench/pass/run.sh with 100,000 files): the pass must find the tree in step
# and the program must make its first pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(bench/pass/run.sh 20000 release)
echo "$out"
echo "$out" | tail -n 1 | grep -Eq '^pass/find ratio: [0-9]+\.[0-9]+$'
