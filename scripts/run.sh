#!/usr/bin/env bash
# Installs what is missing, builds the bridge and ecr-client, and runs the sandbox station:
# a seeded throwaway forecourt database and the bridge on 127.0.0.1:9000 (Ctrl+C stops both).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target RovOvuConn ecr-client
exec scripts/sandbox.sh build
