#!/usr/bin/env bash
# Fuzzes the live line's frame reader for about a minute: a clang build of the
# libFuzzer target with AddressSanitizer and UBSan, started from a few seed
# frames. Any crash, leak, single allocation over 8 MiB or memory use over
# 2 GiB fails the step; the input that did it is kept in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# libstdc++ 12 hides std::expected from clang unless told its concepts level.
flags="$flags -D__cpp_concepts=202002L -Wno-macro-redefined"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQV_FUZZ=ON -DQV_WERROR="${QV_WERROR:-OFF}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target ws_frame_fuzz -j "${QV_FUZZ_JOBS:-8}"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# First byte: piece size for the reader; then frames.
printf '\x00\x81\x02hi' >"$corpus/text"
printf '\x05\x01\x03Hel\x89\x01p\x00\x03lo \x80\x05world' >"$corpus/fragments"
printf '\x10\x81\x85\x11\x22\x33\x44abcde\x82\x00\x88\x02\x03\xe8' >"$corpus/masked-binary-close"
printf '\x00\x81\x7e\x01\x00' >"$corpus/len16"
printf '\x00\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01' >"$corpus/over-limit"
printf '\x00\x01\x7f\x00\x00\x00\x00\x00\x10\x00\x00' >"$corpus/limit-fragment"

ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64 "$build/ws_frame_fuzz" -max_total_time="${QV_FUZZ_SECONDS:-60}" \
  -malloc_limit_mb=8 -rss_limit_mb=2048 -max_len=8192 -timeout=10 \
  -artifact_prefix="$build/" -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
echo "fuzz: frame reader ran clean"
