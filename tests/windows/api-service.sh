#!/usr/bin/env bash
# The Linux side of the Windows service-client and TLS tests: starts (or
# stops) the Linux-built stand-in service, once over plain HTTP and twice over
# TLS on "localhost" (one certificate from a test CA that the Windows tests
# trust, one from a CA that nobody trusts), a tinyproxy, and an openssl
# s_server that echoes lines reversed over TLS, all on loopback. CTest runs it
# as the fixture of those tests; they read what it writes to DIR.
#
#   api-service.sh start DIR SERVICE-PROGRAM
#   api-service.sh stop DIR
set -euo pipefail
cmd=$1 dir=$2

stop() {
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

# A free loopback port, found by binding port 0.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_service NAME ARGS...: the stand-in in the background; its URL in DIR/NAME.url.
start_service() {
  local name=$1
  shift
  setsid "$bin" "$@" </dev/null >"$dir/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
  for _ in $(seq 200); do
    if grep -q '^listening ' "$dir/$name.out"; then
      sed -n 's/^listening //p' "$dir/$name.out" >"$dir/$name.url"
      return 0
    fi
    sleep 0.05
  done
  echo "api-service: $name did not start:" >&2
  cat "$dir/$name.out" >&2
  exit 1
}

# make_cert NAME: a CA and a server certificate for localhost (and for the
# loopback host name, when there is one) signed by it.
make_cert() {
  local n=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvex test CA $n" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$dir/$n-ca.key" -out "$dir/$n-ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/$n.key" -out "$dir/$n.csr" 2>/dev/null
  local names=DNS:localhost
  [ -s "$dir/loopback.name" ] && names="$names,DNS:$(cat "$dir/loopback.name")"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$names" \
    >"$dir/$n.ext"
  openssl x509 -req -in "$dir/$n.csr" -CA "$dir/$n-ca.pem" -CAkey "$dir/$n-ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/$n.ext" -out "$dir/$n.pem" 2>/dev/null
  openssl x509 -in "$dir/$n-ca.pem" -outform DER -out "$dir/$n-ca.der"
}

case $cmd in
  start)
    bin=$3
    if [ ! -x "$bin" ]; then
      echo "api-service: $bin is missing: build the release preset first" >&2
      exit 1
    fi
    mkdir -p "$dir"
    stop
    rm -f "$dir"/*.url "$dir"/*.address "$dir/loopback.name"
    # A name other than "localhost" that resolves to loopback here, so that
    # the proxy rules do not leave it out and WinHTTP sends the proxy form.
    name=$(hostname)
    if getent ahostsv4 "$name" | grep -q '^127\.'; then echo "$name" >"$dir/loopback.name"; fi
    echo wine-test-token >"$dir/token"
    start_service plain --port 0 --token wine-test-token
    make_cert trusted
    make_cert untrusted
    start_service tls --host 127.0.0.1 --port 0 --tls "$dir/trusted.pem" "$dir/trusted.key" \
      --token wine-test-token
    start_service untrusted --host 127.0.0.1 --port 0 --tls "$dir/untrusted.pem" \
      "$dir/untrusted.key" --token wine-test-token
    port=$(free_port)
    printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\n' "$port" \
      >"$dir/tinyproxy.conf"
    setsid tinyproxy -d -c "$dir/tinyproxy.conf" </dev/null >"$dir/tinyproxy.log" 2>&1 &
    echo $! >"$dir/tinyproxy.pid"
    for _ in $(seq 200); do
      grep -q 'Accepting connections' "$dir/tinyproxy.log" && break
      sleep 0.05
    done
    echo "http://127.0.0.1:$port" >"$dir/proxy.url"
    # A TLS peer that sends each line back reversed, for the network layer's
    # own TLS: the trusted certificate, on 127.0.0.1.
    port=$(free_port)
    setsid openssl s_server -accept "127.0.0.1:$port" -cert "$dir/trusted.pem" -key "$dir/trusted.key" \
      -rev </dev/null >"$dir/echo.out" 2>&1 &
    echo $! >"$dir/echo.pid"
    for _ in $(seq 200); do
      grep -q '^ACCEPT' "$dir/echo.out" && break
      sleep 0.05
    done
    if ! grep -q '^ACCEPT' "$dir/echo.out"; then
      echo "api-service: openssl s_server did not start:" >&2
      cat "$dir/echo.out" >&2
      exit 1
    fi
    echo "127.0.0.1:$port" >"$dir/echo.address"
    ;;
  stop)
    stop
    ;;
esac
