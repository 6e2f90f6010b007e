#!/usr/bin/env bash
# The Windows installer: build/packages/QuorvexSync-<version>.msi from the
# windows preset's quorvex-sync.exe, made with wixl from
# packaging/windows/quorvex-sync.wxs.
#
# Signing: with QV_SIGN_CERT and QV_SIGN_KEY set (a PEM certificate and key, or
# one PKCS#12 file named by both, .p12 or .pfx), the program file and then the
# package are signed with osslsigncode; QV_SIGN_PASS is the key's password, if
# it has one (handed to osslsigncode in a private file, never on a command
# line). The signature carries no time stamp unless QV_SIGN_TIMESTAMP_URL names
# a time-stamping service. Without a certificate the package is built unsigned.
set -euo pipefail
version=$QV_PACKAGE_VERSION
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]]; then
  echo "package windows: version '$version' is not major.minor.patch" >&2
  exit 2
fi
next="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"

cmake --preset windows >/dev/null
cmake --build --preset windows --target quorvex-sync
exe=build/windows/quorvex-sync.exe
icon=assets/quorvex-sync.ico

stage=$(mktemp -d build/packages/.windows.XXXXXX)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/quorvex-sync.exe"

sign() {  # sign IN OUT
  local args=(sign -n "Quorvex Sync" -i "https://www.quorvex.example" -h sha256)
  case "$QV_SIGN_CERT" in
    *.p12 | *.pfx) args+=(-pkcs12 "$QV_SIGN_CERT") ;;
    *) args+=(-certs "$QV_SIGN_CERT" -key "$QV_SIGN_KEY") ;;
  esac
  if [ -n "${QV_SIGN_PASS:-}" ]; then
    (umask 077 && printf '%s' "$QV_SIGN_PASS" >"$stage/pass")
    args+=(-readpass "$stage/pass")
  fi
  if [ -n "${QV_SIGN_TIMESTAMP_URL:-}" ]; then
    args+=(-ts "$QV_SIGN_TIMESTAMP_URL")
  fi
  osslsigncode "${args[@]}" -in "$1" -out "$2" >/dev/null
  rm -f "$stage/pass"
}

signing=false
if [ -n "${QV_SIGN_CERT:-}" ] && [ -n "${QV_SIGN_KEY:-}" ]; then
  signing=true
  sign "$stage/quorvex-sync.exe" "$stage/signed.exe"
  mv "$stage/signed.exe" "$stage/quorvex-sync.exe"
fi

msi=build/packages/QuorvexSync-$version.msi
wixl -a x64 -D Version="$version" -D NextVersion="$next" -D Exe="$stage/quorvex-sync.exe" \
  -D Icon="$icon" -o "$stage/package.msi" packaging/windows/quorvex-sync.wxs 2>"$stage/wixl.log" || {
  cat "$stage/wixl.log" >&2
  exit 1
}
if $signing; then
  sign "$stage/package.msi" "$stage/signed.msi"
  mv "$stage/signed.msi" "$msi"
  echo "package windows: $msi (program and package signed)"
else
  mv "$stage/package.msi" "$msi"
  echo "package windows: $msi (unsigned: QV_SIGN_CERT and QV_SIGN_KEY are not set)"
fi
