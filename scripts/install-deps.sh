#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sandbox need (only the missing ones).
# With --windows also what the Windows build needs (scripts/build-windows.sh and
# scripts/test-windows.sh): MinGW-w64, libgcrypt for MinGW, Wine, and the tools to fetch
# and build the PostgreSQL source for libpq.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev libgcrypt20-dev nlohmann-json3-dev libfmt-dev libasio-dev libcpp-httplib-dev
  postgresql-15 postgresql-client-15
  clang libclang-rt-14-dev
  tshark
)
WINDOWS_PACKAGES=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  libgcrypt-mingw-w64-dev wine64 dpkg-dev xz-utils zip python3 procps
)
if [ "${1:-}" = "--windows" ]; then
  PACKAGES+=("${WINDOWS_PACKAGES[@]}")
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
