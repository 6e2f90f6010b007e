#!/usr/bin/env bash
# Cross-builds the Windows desktop layer and the store (windows preset), runs its test
# program under wine in a throw-away prefix, and then reads the autostart value
# back with wine's own reg, from outside the program that wrote it.
# Headless: no display is used; wine prints nothing unless something fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "60-windows: $tool not found (scripts/setup installs scripts/packages.d/windows.txt)" >&2
    exit 1
  fi
done

cmake --preset windows -DQV_WERROR="${QV_WERROR:-OFF}" >/dev/null
jobs=${QV_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
cmake --build --preset windows -j "$jobs"

tmp=$(mktemp -d /tmp/qv-wine.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEARCH=win64
# No mono or gecko installer prompts; no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir "$tmp/work"
winwork="Z:${tmp//\//\\}\\work"

if ! timeout 180 wineboot -i </dev/null >"$tmp/wineboot.log" 2>&1; then
  echo "60-windows: wineboot failed" >&2
  cat "$tmp/wineboot.log" >&2
  exit 1
fi

echo "-- platform_windows_test under wine"
QV_WORK_DIR="$winwork" QV_EXPECT_HOSTNAME="$(uname -n | cut -d. -f1)" \
  timeout 300 wine build/windows/platform_windows_test.exe --leave-run-value </dev/null

echo "-- Run value read back with reg query"
want="    QuorvexSync    REG_SZ    \"$winwork\\other place\\qv.exe\" --background"
got=$(timeout 60 wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v QuorvexSync </dev/null |
  tr -d '\r' | grep 'QuorvexSync' || true)
if [ "$got" != "$want" ]; then
  echo "60-windows: reg query shows" >&2
  printf '  %s\nwanted\n  %s\n' "$got" "$want" >&2
  exit 1
fi
echo "$got"
timeout 60 wineserver -w || true
echo "-- windows layer: all passed"
