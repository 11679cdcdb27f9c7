#!/usr/bin/env bash
# Builds the libFuzzer target of the ECR decoders with clang in build-fuzz and runs it.
#
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
#   SECONDS  how long to fuzz (default 60)
# The corpus grows in build-fuzz/corpus; crash inputs land in build-fuzz/crashes.
# Reproduce one with: build-fuzz/fuzz/fuzz_ecr_decoders build-fuzz/crashes/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROVOVU_BUILD_FUZZ=ON -DROVOVU_BUILD_TESTS=OFF -DROVOVU_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_ecr_decoders
mkdir -p build-fuzz/corpus build-fuzz/crashes
# -close_fd_mask=2: the debug log of every input goes nowhere; libFuzzer and the
# sanitizers still report on their own descriptor.
build-fuzz/fuzz/fuzz_ecr_decoders -max_total_time="$seconds" -max_len=1100 -close_fd_mask=2 \
  -artifact_prefix=build-fuzz/crashes/ "$@" build-fuzz/corpus fuzz/seeds
