#!/usr/bin/env bash
# Builds the 32-bit Windows release package on this Debian machine:
#
#   scripts/build-windows.sh            -> dist/RovOvuConn-win32/ and dist/RovOvuConn-win32.zip
#
# The package folder holds RovOvuConn.exe (MinGW runtime linked in), libpq.dll,
# libgcrypt-20.dll and libgpg-error-0.dll; the script fails if the executable or a DLL
# imports anything that is neither in the folder nor part of Windows, or if the manifest
# does not ask for administrator rights. Needs the packages of scripts/install-deps.sh
# --windows. libpq is cross-built from the Debian source of the installed PostgreSQL
# once and cached in ${ROVOVU_WIN_CACHE:-~/.cache/rovovu-win}.
#
# Environment: ROVOVU_WIN_BUILD (build folder, default build-win32),
#              ROVOVU_WIN_DIST (output folder, default dist); extra arguments go to cmake
#              (e.g. -DROVOVU_RUN_MODE=PROD for the production build).
set -euo pipefail
source "$(dirname "$0")/windows-common.sh"
cd "$ROOT"

TRIPLET=i686-w64-mingw32
BUILD="${ROVOVU_WIN_BUILD:-$ROOT/build-win32}"
DIST="${ROVOVU_WIN_DIST:-$ROOT/dist}"
PKG="$DIST/RovOvuConn-win32"

win_build "$TRIPLET" "$BUILD" "$@"
prefix="$(win_deps_prefix "$TRIPLET")"

rm -rf "$PKG" "$PKG.zip"
mkdir -p "$PKG"
install -m755 "$BUILD/RovOvuConn.exe" "$PKG/"
install -m755 "$prefix/bin/libpq.dll" /usr/$TRIPLET/bin/libgcrypt-20.dll /usr/$TRIPLET/bin/libgpg-error-0.dll "$PKG/"
"$TRIPLET-strip" "$PKG"/*.exe "$PKG"/*.dll

check_package_imports "$PKG" || { win_log "the package is incomplete"; exit 1; }
for f in "$PKG"/*.exe "$PKG"/*.dll; do
  "$TRIPLET-objdump" -f "$f" | grep -q 'file format pei-i386' || { win_log "$f is not a 32-bit PE file"; exit 1; }
done
manifest="$(pe_manifest "$PKG/RovOvuConn.exe")"
grep -q 'requestedExecutionLevel level="requireAdministrator"' <<<"$manifest" ||
  { win_log "the manifest does not ask for administrator rights"; exit 1; }
grep -q 'processorArchitecture="x86"' <<<"$manifest" || { win_log "the manifest does not name x86"; exit 1; }

(cd "$DIST" && zip -qr "RovOvuConn-win32.zip" "RovOvuConn-win32")
win_log "package: $PKG ($(ls "$PKG" | tr '\n' ' '))"
win_log "zip:     $PKG.zip"
