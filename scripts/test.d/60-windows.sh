#!/usr/bin/env bash
# Cross-builds the Windows program's layer and its portable suites (windows
# preset) and runs their cases under wine: ctest starts each through
# scripts/wine-run, in the build's own throw-away prefix, headless. The
# service client's and the Schannel cases, which need the release build's
# stand-in service, are 61-windows-api.sh's; the program's own cases under
# wine (label wine) ran in the release preset's ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "60-windows: $tool not found (scripts/setup installs scripts/packages.d/windows.txt)" >&2
    exit 1
  fi
done

jobs=${QV_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
cmake --preset windows -DQV_WERROR="${QV_WERROR:-OFF}" >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs" -E '^(api_|WinApiTest\.|Schannel\.)' -LE '^wine$'
