#!/usr/bin/env bash
# The Debian package: scripts/package deb builds it, lintian finds no error in
# it, it installs with dpkg, the program runs from PATH, its application entry
# validates, and removing the package takes every file of it away again.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=build/packages/quorvex-sync_1.0.4_amd64.deb
rm -f "$deb"
scripts/package deb >/dev/null
[ -f "$deb" ] || { echo "package-deb: $deb was not built" >&2; exit 1; }

# lintian prints one line per finding; errors start with "E:".
findings=$(lintian "$deb" 2>/dev/null || true)
echo "$findings"
if grep -q '^E:' <<<"$findings"; then
  echo "package-deb: lintian reports errors" >&2
  exit 1
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if dpkg-query -W -f='${Status}' quorvex-sync 2>/dev/null | grep -q ' installed$'; then
  echo "package-deb: quorvex-sync is already installed on this machine; not touching it" >&2
  exit 1
fi
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$')
remove() { "${sudo_cmd[@]}" dpkg -r quorvex-sync >/dev/null 2>&1 || true; }
trap remove EXIT

"${sudo_cmd[@]}" dpkg -i "$deb" >/dev/null
[ "$(command -v quorvex-sync)" = /usr/bin/quorvex-sync ] || {
  echo "package-deb: quorvex-sync on PATH is $(command -v quorvex-sync || echo nothing)" >&2
  exit 1
}
usage=$(quorvex-sync -h 2>&1)
grep -q -- '-background' <<<"$usage" || { echo "package-deb: -h printed: $usage" >&2; exit 1; }
desktop-file-validate /usr/share/applications/quorvex-sync.desktop
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "package-deb: $f is missing after dpkg -i" >&2; exit 1; }
done

"${sudo_cmd[@]}" dpkg -r quorvex-sync >/dev/null
trap - EXIT
for f in "${files[@]}"; do
  [ ! -e "$f" ] || { echo "package-deb: $f is still there after dpkg -r" >&2; exit 1; }
done
if dpkg-query -W -f='${Status}' quorvex-sync 2>/dev/null | grep -q ' installed$'; then
  echo "package-deb: dpkg still lists quorvex-sync as installed" >&2
  exit 1
fi
echo "package-deb: ${#files[@]} files installed and removed again"
