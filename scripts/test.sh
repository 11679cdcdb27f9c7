#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# The PostgreSQL tools refuse to run as root; tests then run their clusters as 'postgres'.
ctest --test-dir build --output-on-failure -j2
