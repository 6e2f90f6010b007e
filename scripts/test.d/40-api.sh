#!/usr/bin/env bash
# Smoke run of the service client's benchmark against the stand-in service:
# it must finish, reuse one TLS connection for the whole batch of stubs, keep
# the upload's memory growth under 8 MiB, and end with the two ratio lines.
# The ratios themselves are printed, not judged.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(bench/api)
echo "$out"
echo "$out" | grep -qx 'stub connections: client 1, curl 1'
rss=$(echo "$out" | sed -n 's/^upload peak RSS growth: \([0-9-]*\) KiB.*/\1/p')
[ -n "$rss" ] && [ "$rss" -lt 8192 ]
echo "$out" | tail -2 | head -1 | grep -Eqx 'stubs/curl ratio: [0-9]+\.[0-9]+'
echo "$out" | tail -1 | grep -Eqx 'upload/curl ratio: [0-9]+\.[0-9]+'
