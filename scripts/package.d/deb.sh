#!/usr/bin/env bash
# The Debian package: build/packages/quorvex-sync_<version>_amd64.deb, made by
# CPack from a release build of its own (build/package-deb) that is configured
# with the install rules of cmake/parts/package.cmake and Debian's hardening
# flags (fortified functions, full RELRO, PIE).
set -euo pipefail
dir=build/package-deb
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_PACKAGE=ON \
  -DQV_PACKAGE_VERSION="$QV_PACKAGE_VERSION" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" --target quorvex-sync -j "${QV_JOBS:-4}"
(cd "$dir" && cpack -G DEB >/dev/null)
deb=build/packages/quorvex-sync_${QV_PACKAGE_VERSION}_amd64.deb
[ -f "$deb" ] || { echo "package deb: $deb was not made" >&2; exit 1; }
echo "package deb: $deb"
