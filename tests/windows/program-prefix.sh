#!/usr/bin/env bash
# Makes a fresh wine prefix for one program-level test case, quickly: a
# template prefix is booted once (scripts/wine-run, under a lock, its
# wineserver waited for so that the registry is on disk), and each case gets a
# copy of it whose files are hard links, except the registry files, which wine
# rewrites and which are copied. A copy has a wineserver of its own, started in
# the case's network namespace.
#
#   tests/windows/program-prefix.sh TEMPLATE DEST
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
template=$1 dest=$2

mkdir -p "$(dirname "$template")"
(
  flock 9
  if [ ! -f "$template/.qv-template-ready" ]; then
    rm -rf "$template"
    QV_WINEPREFIX="$template" "$here/scripts/wine-run" wineboot </dev/null >"$template.log" 2>&1 ||
      { echo "program-prefix: booting the template failed:" >&2; cat "$template.log" >&2; exit 1; }
    WINEPREFIX="$template" wineserver -w
    touch "$template/.qv-template-ready"
  fi
) 9>"$template.copy-lock"

rm -rf "$dest"
cp -al "$template" "$dest"
for reg in "$template"/*.reg; do
  cp --remove-destination "$reg" "$dest/"
done
