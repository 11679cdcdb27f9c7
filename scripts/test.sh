#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# The PostgreSQL tools refuse to run as root; tests then run their clusters as 'postgres'.
ctest --test-dir build --output-on-failure -j2
# Fault injection against the bridge just built (locked table, stopped and restarted server,
# descriptor exhaustion, garbage, lost log reader); a limit that does not hold fails the run.
scripts/chaos.sh --short build
# The benchmark once in its short mode, so that it keeps working; no goal is asserted.
scripts/bench.sh --short
scripts/fuzz.sh 60
# Windows: the 32-bit release package, then the 64-bit build of the same code under Wine.
scripts/build-windows.sh
scripts/test-windows.sh
