#!/usr/bin/env bash
# The Windows service client (WinHTTP) under wine, against the Linux-built
# stand-in service of the release preset (built before this step), with TLS,
# tinyproxy and the Windows proxy settings; the test program's imports; and
# the network layer's Schannel TLS with the live line over it (openssl
# s_server, the stand-in over TLS, the live line's CONNECT through tinyproxy).
# The windows preset's own throw-away prefix is used (scripts/wine-run).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ ! -x build/release/quorvex-dev-service ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target quorvex-dev-service
fi
cmake --preset windows >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j 4 -R '^(api_|WinApiTest\.|Schannel\.)'
