#!/usr/bin/env bash
# The control page in headless Chromium (Debian's, driven by playwright-core
# from npm, no browser download): the program on 127.0.0.1:47321 against the
# stand-in service, paired, given a folder, paused, resumed, checked and
# disconnected. Screenshots at 1280 and 390 px wide go to build/screenshots/.
# Runs after ctest, so nothing else holds the port.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

if ! command -v npm >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# The first preset that scripts/test built (release unless told otherwise).
presets=${QV_TEST_PRESETS:-"release asan"}
build=
for p in release $presets; do
  if [ -x "build/$p/quorvex-sync" ] && [ -x "build/$p/quorvex-dev-service" ]; then build="build/$p"; break; fi
done
if [ -z "$build" ]; then echo "40-browser: no built program under build/" >&2; exit 1; fi

cd tests/browser
npm ci --no-audit --no-fund --loglevel=error
QV_BUILD="$root/$build" QV_SHOTS="$root/build/screenshots" timeout 300 node --test page.test.mjs
