#!/usr/bin/env bash
# The Windows installer, tested under wine in a throw-away prefix:
# - a package signed with a throw-away certificate, whose program file and
#   package both pass osslsigncode's verification against that certificate;
# - msiexec /i /qn installs the program, the Start-menu shortcut and the Run
#   value, and the installed program starts with --background and serves the
#   page;
# - installing the same package again, and then a newer build, leaves one
#   product; an older one is refused;
# - msiexec /x /qn removes the files, the shortcut and the Run value, and keeps
#   the data directory.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The installed program claims 127.0.0.1:47321. As root, the whole step runs in
# a network namespace of its own (wine's server makes the sockets, so it must
# start in there too), so that no other program on the port gets in the way.
if [ "$(id -u)" -eq 0 ] && [ -z "${QV_PRIVATE_NET:-}" ]; then
  scripts/setup  # before the namespace, which has no way out
  exec env QV_PRIVATE_NET=1 unshare -n bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

upgrade_code='{6E0C4A2F-4D1B-4E55-9A8B-2F5B7C1D3E90}'
tmp=$(mktemp -d /tmp/qv-msi.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEARCH=win64 WINEDEBUG=-all
# No mono or gecko prompts, and no menu entries written into the Linux desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "70-package-windows: $*" >&2
  exit 1
}

echo "-- signed package"
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=Quorvex Sync test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -passout pass:test-pass -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
QV_SIGN_CERT="$tmp/cert.pem" QV_SIGN_KEY="$tmp/key.pem" QV_SIGN_PASS=test-pass \
  QV_PACKAGE_VERSION=1.0.4 scripts/package windows
msi=build/packages/QuorvexSync-1.0.4.msi
mkdir "$tmp/extract"
(cd "$tmp/extract" && msiextract "$OLDPWD/$msi" >/dev/null)
exe=$(find "$tmp/extract" -name quorvex-sync.exe)
[ -n "$exe" ] || fail "no quorvex-sync.exe inside the package"
osslsigncode verify -CAfile "$tmp/cert.pem" -in "$msi" >"$tmp/verify-msi.log" 2>&1 ||
  { cat "$tmp/verify-msi.log" >&2; fail "the package's signature does not verify"; }
osslsigncode verify -CAfile "$tmp/cert.pem" -in "$exe" >"$tmp/verify-exe.log" 2>&1 ||
  { cat "$tmp/verify-exe.log" >&2; fail "the program's signature does not verify"; }
echo "signatures of the package and the program verify"

echo "-- unsigned package, a newer one and an older one"
QV_PACKAGE_VERSION=1.0.4 scripts/package windows | tee "$tmp/unsigned.log"
grep -q unsigned "$tmp/unsigned.log" || fail "an unsigned build does not say so"
cp build/packages/QuorvexSync-1.0.4.msi "$tmp/current.msi"
QV_PACKAGE_VERSION=1.0.5 scripts/package windows >/dev/null
mv build/packages/QuorvexSync-1.0.5.msi "$tmp/newer.msi"
QV_PACKAGE_VERSION=1.0.3 scripts/package windows >/dev/null
mv build/packages/QuorvexSync-1.0.3.msi "$tmp/older.msi"
# Leave the package of this version as the build's result.
cp "$tmp/current.msi" build/packages/QuorvexSync-1.0.4.msi

timeout 180 wineboot -i </dev/null >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log" >&2; fail "wineboot"; }
x86_64-w64-mingw32-g++ -municode -static -O2 -o "$tmp/msi_products.exe" tests/windows/msi_products.cpp -lmsi
win() { echo "Z:${1//\//\\}"; }
products() { timeout 60 wine "$tmp/msi_products.exe" "$upgrade_code" </dev/null | tr -d '\r'; }
msiexec() { timeout 300 wine msiexec "$@" </dev/null; }

users="$WINEPREFIX/drive_c/users/$(whoami)"
program="$users/AppData/Local/Programs/Quorvex Sync/quorvex-sync.exe"
shortcut="$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quorvex Sync.lnk"
datadir="$users/AppData/Roaming/QuorvexSync"
run_value() {
  timeout 60 wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v QuorvexSync \
    </dev/null 2>/dev/null | tr -d '\r' | grep QuorvexSync || true
}

echo "-- install"
msiexec /i "$(win "$tmp/current.msi")" /qn || fail "msiexec /i failed"
[ -f "$program" ] || fail "the program is not in %LocalAppData%\\Programs\\Quorvex Sync"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
want='    QuorvexSync    REG_SZ    "C:\users\'"$(whoami)"'\AppData\Local\Programs\Quorvex Sync\quorvex-sync.exe" --background'
[ "$(run_value)" = "$want" ] || fail "Run value is '$(run_value)', wanted '$want'"
[ "$(products | wc -l)" -eq 1 ] || fail "after install: $(products)"

echo "-- the installed program serves the page"
QUORVEX_SERVER=http://127.0.0.1:9 wine "$program" --background </dev/null >/dev/null 2>&1 &
started=false
for _ in $(seq 1 300); do
  if curl -fsS -o "$tmp/page.html" --max-time 2 http://127.0.0.1:47321/ 2>/dev/null; then
    started=true
    break
  fi
  sleep 0.2
done
$started || fail "the installed program did not serve http://127.0.0.1:47321/"
grep -q "Quorvex Sync" "$tmp/page.html" || fail "the page does not name the program"
[ -d "$datadir" ] || fail "the program made no data directory"
wineserver -k 2>/dev/null || true
wait || true
echo "page served; data directory made"

echo "-- same package again, then a newer one, then an older one"
msiexec /i "$(win "$tmp/current.msi")" /qn || fail "second install of the same package failed"
[ "$(products | wc -l)" -eq 1 ] || fail "after the same package again: $(products)"
msiexec /i "$(win "$tmp/newer.msi")" /qn || fail "upgrade failed"
[ "$(products)" = "$(products | grep ' 1.0.5$')" ] && [ "$(products | wc -l)" -eq 1 ] ||
  fail "after the upgrade: $(products)"
if msiexec /i "$(win "$tmp/older.msi")" /qn; then fail "an older package was installed over a newer one"; fi
[ "$(products | wc -l)" -eq 1 ] || fail "after the refused downgrade: $(products)"

echo "-- uninstall"
msiexec /x "$(win "$tmp/newer.msi")" /qn || fail "msiexec /x failed"
[ -z "$(products)" ] || fail "still installed: $(products)"
[ ! -e "$program" ] || fail "the program file is left behind"
[ ! -e "$shortcut" ] || fail "the shortcut is left behind"
[ -z "$(run_value)" ] || fail "the Run value is left behind: $(run_value)"
[ -d "$datadir" ] || fail "uninstalling removed the data directory"
echo "-- windows installer: all passed"
