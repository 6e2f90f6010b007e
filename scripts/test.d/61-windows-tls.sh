#!/usr/bin/env bash
# The network layer's TLS on Schannel under wine, against Linux TLS peers on
# loopback: makes a test CA with a certificate for "localhost" and a second CA
# that stays untrusted, starts one `openssl s_server -rev` for each, puts the
# first CA into the LOCAL_MACHINE ROOT store of a throw-away wine prefix (the
# test helper trust_ca; the program itself never adds certificates) and
# runs tls_schannel_test there, also against the Linux stand-in service over
# TLS with that certificate (the live line). Headless: no display is used.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "61-windows-tls: $tool not found (scripts/setup installs scripts/packages.d/windows.txt)" >&2
    exit 1
  fi
done

cmake --preset windows >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake --build --preset windows -j "$jobs" --target tls_schannel_test trust_ca
service=build/release/quorvex-dev-service
if [ ! -x "$service" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target quorvex-dev-service
fi

tmp=$(mktemp -d /tmp/qv-wine-tls.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The certificates: a CA and a server certificate for localhost, per peer.
certs() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=Quorvex test CA $(basename "$dir")" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/srv.key" -out "$dir/srv.csr" -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$dir/ext"
  openssl x509 -req -in "$dir/srv.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/ext" -out "$dir/srv.pem" 2>/dev/null
}
# Starts a peer on a free loopback port and prints the port.
peer() {
  local dir=$1
  openssl s_server -accept 127.0.0.1:0 -cert "$dir/srv.pem" -key "$dir/srv.key" -rev \
    </dev/null >"$dir/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^ACCEPT' "$dir/server.log"; then
      sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$dir/server.log"
      return
    fi
    sleep 0.1
  done
  echo "61-windows-tls: s_server did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
}
certs "$tmp/trusted"
certs "$tmp/untrusted"
openssl x509 -in "$tmp/trusted/ca.pem" -outform DER -out "$tmp/trusted/ca.der"

if ! timeout 180 wineboot -i </dev/null >"$tmp/wineboot.log" 2>&1; then
  echo "61-windows-tls: wineboot failed" >&2
  cat "$tmp/wineboot.log" >&2
  exit 1
fi
timeout 60 wine build/windows/trust_ca.exe "Z:${tmp//\//\\}\\trusted\\ca.der" </dev/null

# The peers are started after the certificate run so that the ACCEPT lines
# are waited for while nothing else runs.
trusted_port=$(peer "$tmp/trusted")
untrusted_port=$(peer "$tmp/untrusted")
"$service" --host 127.0.0.1 --port 0 --tls "$tmp/trusted/srv.pem" "$tmp/trusted/srv.key" --token live-token \
  </dev/null >"$tmp/service.log" 2>&1 &
pids+=($!)
live_port=
for _ in $(seq 100); do
  live_port=$(sed -n 's|^listening https://127.0.0.1:\([0-9]*\)$|\1|p' "$tmp/service.log")
  [ -n "$live_port" ] && break
  sleep 0.1
done
if [ -z "$live_port" ]; then
  echo "61-windows-tls: the stand-in service did not start:" >&2
  cat "$tmp/service.log" >&2
  exit 1
fi

echo "-- tls_schannel_test under wine (peers on 127.0.0.1:$trusted_port and :$untrusted_port)"
# wine's Schannel writes "GnuTLS error: ..." lines to stderr for the refused
# handshakes; they are expected.
QV_TLS_TRUSTED_PORT=$trusted_port QV_TLS_UNTRUSTED_PORT=$untrusted_port \
  QV_LIVE_URL="https://localhost:$live_port" QV_LIVE_TOKEN=live-token \
  timeout 300 wine build/windows/tls_schannel_test.exe </dev/null
timeout 60 wineserver -w || true
echo "-- windows tls: all passed"
