#!/usr/bin/env bash
# Builds the libFuzzer targets of the ECR decoders with clang in build-fuzz and runs each:
# fuzz_ecr_decoders (frame check, version-1 decoder, rendering) and fuzz_level2_decoder
# (the level-2 decoder under the build's terminal keys).
#
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
#   SECONDS  how long to fuzz each target (default 60)
# The corpus of each target grows in build-fuzz/corpus/<target>; crash inputs land in
# build-fuzz/crashes. Reproduce one with: build-fuzz/fuzz/<target> build-fuzz/crashes/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=(fuzz_ecr_decoders fuzz_level2_decoder)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROVOVU_BUILD_FUZZ=ON -DROVOVU_BUILD_TESTS=OFF -DROVOVU_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}"
mkdir -p build-fuzz/crashes
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  echo "== $target: $seconds s"
  # -close_fd_mask=2: the debug log of every input goes nowhere; libFuzzer and the
  # sanitizers still report on their own descriptor.
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=1100 -close_fd_mask=2 \
    -artifact_prefix=build-fuzz/crashes/ "$@" "build-fuzz/corpus/$target" "fuzz/seeds/$target"
done
