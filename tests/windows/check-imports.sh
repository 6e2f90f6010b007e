#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that Windows does not ship (a
# libcurl, an OpenSSL, zlib, or a compiler runtime left dynamic), by the
# import table that objdump shows.
#
#   check-imports.sh PROGRAM.exe...
set -euo pipefail
# DLLs of every Windows installation that the program's layers use.
allowed='^(kernel32|msvcrt|user32|shell32|advapi32|ole32|oleaut32|shlwapi|winhttp|ws2_32|crypt32|secur32|bcrypt|ncrypt|psapi|wtsapi32|userenv|iphlpapi)\.dll$'
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  if [ -z "$dlls" ]; then
    echo "check-imports: no import table read from $exe" >&2
    status=1
    continue
  fi
  for dll in $dlls; do
    if ! [[ $dll =~ $allowed ]]; then
      echo "check-imports: $exe imports $dll, which Windows does not ship" >&2
      status=1
    fi
  done
  echo "$(basename "$exe"): $(echo $dlls)"
done
exit $status
