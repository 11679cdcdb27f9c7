# Shared by scripts/build-windows.sh and scripts/test-windows.sh (sourced, not run):
# the MinGW dependency prefix of one target triplet, with libpq cross-built from the
# Debian source of the installed PostgreSQL and cached outside the clone.
#
#   ROVOVU_WIN_CACHE   cache folder (default: ${XDG_CACHE_HOME:-$HOME/.cache}/rovovu-win)

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WIN_CACHE="${ROVOVU_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rovovu-win}"

win_log() { echo "[windows] $*" >&2; }

# The Debian source package and version behind the installed libpq (postgresql-15 15.x-...).
libpq_source() { dpkg-query -W -f='${source:Package} ${source:Version}\n' libpq5; }

# Adds deb-src entries for the suites of the machine's deb entries, once.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/rovovu-deb-src.sources
  [ -e "$list" ] && return 0
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src ' /etc/apt/sources.list; then
    return 0
  fi
  win_log "adding deb-src entries ($list)"
  local tmp
  tmp="$(mktemp)"
  {
    # deb822 files: same stanzas with the source type.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      awk 'BEGIN{RS="";ORS="\n\n"} /(^|\n)Types:[^\n]*deb/ && /deb\.debian\.org|security\.debian\.org|ftp\..*debian/ {
             sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
    # one-line format: turn each "deb" line into a deb822 stanza.
    if [ -f /etc/apt/sources.list ]; then
      awk '$1=="deb" { opts=""; i=2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
             printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $i, $(i+1);
             for (j=i+2; j<=NF; j++) printf " %s", $j; printf "\n\n" }' /etc/apt/sources.list
    fi
  } >"$tmp"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo install -m644 "$tmp" "$list"
  rm -f "$tmp"
  $sudo apt-get update -qq
}

# Prints the dependency prefix of triplet $1, building libpq into it when not cached.
# The prefix holds include/ (libpq headers and symlinks to the header-only libraries
# the build uses), lib/ (libpq import library) and bin/libpq.dll.
win_deps_prefix() {
  local triplet="$1" src ver prefix
  read -r src ver < <(libpq_source)
  prefix="$WIN_CACHE/$triplet/libpq-$ver"
  if [ ! -f "$prefix/.complete" ]; then
    build_libpq "$triplet" "$src" "$ver" "$prefix" >&2
  fi
  link_header_only_libs "$prefix"
  echo "$prefix"
}

build_libpq() {
  local triplet="$1" src="$2" ver="$3" prefix="$4" work
  ensure_deb_src
  work="$WIN_CACHE/$triplet/src-$ver"
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix"
  win_log "fetching $src=$ver source"
  (cd "$work" && apt-get source -qq --only-source "$src=$ver" >/dev/null)
  local dir
  dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "${src}-*" | head -1)"
  [ -n "$dir" ] || dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)"
  win_log "cross-building libpq for $triplet in $dir"
  (
    cd "$dir"
    ./configure --host="$triplet" --prefix=/ --without-readline --without-zlib --without-icu \
      --without-openssl --without-ldap --without-gssapi >configure.log 2>&1 ||
      { tail -30 configure.log; exit 1; }
    make -s -j"$(nproc)" -C src/interfaces/libpq >make.log 2>&1 || { tail -40 make.log; exit 1; }
    make -s -C src/interfaces/libpq install DESTDIR="$prefix" >>make.log 2>&1
    # The client headers libpq-fe.h needs beside it.
    install -m644 src/include/postgres_ext.h src/include/pg_config_ext.h "$prefix/include/"
  ) || return 1
  [ -f "$prefix/bin/libpq.dll" ] || { win_log "libpq.dll missing after the build"; return 1; }
  rm -rf "$work"
  touch "$prefix/.complete"
}

# Header-only libraries come from the host's Debian packages; only their own folders are
# linked in, so the host's C library headers never reach the cross compiler.
link_header_only_libs() {
  local inc="$1/include/header-only"
  mkdir -p "$inc"
  local h
  for h in /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp /usr/include/fmt; do
    ln -sfn "$h" "$inc/$(basename "$h")"
  done
  ln -sfn "$(httplib_header)" "$inc/httplib.h"
}

# Debian's /usr/include/httplib.h only declares what its compiled library defines; the
# source package of the same version holds the whole header-only library (with Debian's
# patches applied). Prints the path of that header, fetched once into the cache.
httplib_header() {
  local ver dir work
  ver="$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)"
  dir="$WIN_CACHE/cpp-httplib-$ver"
  if [ ! -f "$dir/httplib.h" ]; then
    ensure_deb_src >&2
    work="$(mktemp -d)"
    (cd "$work" && apt-get source -qq --only-source "cpp-httplib=$ver" >/dev/null 2>&1) || { rm -rf "$work"; return 1; }
    mkdir -p "$dir"
    install -m644 "$work"/cpp-httplib-*/httplib.h "$dir/httplib.h"
    rm -rf "$work"
  fi
  echo "$dir/httplib.h"
}

# Configures and builds RovOvuConn for triplet $1 into build folder $2 (extra cmake args after).
win_build() {
  local triplet="$1" dir="$2"; shift 2
  local prefix arch
  prefix="$(win_deps_prefix "$triplet")"
  case "$triplet" in i686-*) arch=i686 ;; x86_64-*) arch=x86_64 ;; esac
  cmake -S "$ROOT" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$arch.cmake" \
    -DROVOVU_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DROVOVU_BUILD_TESTS=OFF -DROVOVU_BUILD_BENCH=OFF "$@" >&2
  cmake --build "$dir" --target RovOvuConn >&2
}

# Windows DLLs every supported Windows has; anything else must ship in the package.
WIN_SYSTEM_DLLS="advapi32.dll kernel32.dll msvcrt.dll user32.dll ws2_32.dll mswsock.dll shell32.dll"
WIN_SYSTEM_DLLS+=" secur32.dll crypt32.dll wldap32.dll bcrypt.dll ntdll.dll ole32.dll iphlpapi.dll shlwapi.dll"

# Lists the imported DLL names of PE file $1 (lower case).
pe_imports() {
  local objdump=x86_64-w64-mingw32-objdump
  "$objdump" -p "$1" | awk '/DLL Name:/ {print tolower($3)}'
}

# Fails unless every DLL imported by the PE files in folder $1 is in the folder or is a
# Windows system DLL; prints what is missing.
check_package_imports() {
  local dir="$1" missing=0 f dll
  for f in "$dir"/*.exe "$dir"/*.dll; do
    [ -e "$f" ] || continue
    for dll in $(pe_imports "$f"); do
      case " $WIN_SYSTEM_DLLS " in *" $dll "*) continue ;; esac
      if [ -z "$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit)" ]; then
        win_log "MISSING: $(basename "$f") imports $dll"
        missing=1
      fi
    done
  done
  return $missing
}

# Prints the application manifest embedded in PE file $1 (it is stored as plain XML).
pe_manifest() { strings -a "$1" | sed -n '/<assembly/,/<\/assembly>/p'; }
