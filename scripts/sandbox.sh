#!/usr/bin/env bash
# Sandbox station: a throwaway PostgreSQL seeded with a forecourt, its password file, and
# the bridge in the foreground on 127.0.0.1:9000 with debug logging. Ctrl+C stops the
# bridge and the database and removes the sandbox folder.
#
#   scripts/sandbox.sh [BUILD_DIR]      (default: build; RovOvuConn and ecr-client must be built)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/lib/pg.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
BRIDGE_HOST=127.0.0.1
BRIDGE_PORT=9000
SEED="$ROOT/scripts/sandbox-seed.sql"
DEV_KEYS="$ROOT/keys/dev-keyset.keys"

say() { echo "sandbox: $*" >&2; }
die() { say "$*"; exit 1; }

# The bridge connects where its build settings point; the sandbox database goes there.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }

[ -x "$BUILD/RovOvuConn" ] || die "no bridge in $BUILD (build it first: cmake --build $BUILD)"
[ -x "$BUILD/ecr-client" ] || die "no ecr-client in $BUILD (build it first: cmake --build $BUILD)"
[ -f "$BUILD/CMakeCache.txt" ] || die "$BUILD is not a CMake build folder"
[ "$(cache_value ROVOVU_RUN_MODE)" != "PROD" ] ||
  die "$BUILD is a production build; the sandbox needs a development build (debug logging, postgres account)"
DB_HOST="$(cache_value ROVOVU_DB_HOST)"
DB_PORT="$(cache_value ROVOVU_DB_PORT)"
DB_NAME="$(cache_value ROVOVU_DB_NAME)"
[ "$DB_HOST" = "127.0.0.1" ] || die "the build's database host is '$DB_HOST'; the sandbox serves only 127.0.0.1"
[ -n "$DB_PORT" ] && [ -n "$DB_NAME" ] || die "cannot read the database settings from $BUILD/CMakeCache.txt"
for tool in initdb pg_ctl psql; do
  [ -x "$PG_BIN/$tool" ] || die "$PG_BIN/$tool is missing (scripts/install-deps.sh installs PostgreSQL 15)"
done

# The folder of a sandbox left behind by a killed run, if one holds this port.
stale_sandbox_hint() {
  local d
  for d in "${TMPDIR:-/tmp}"/rovovu-sandbox.*; do
    [ -f "$d/pg/data/postmaster.pid" ] || continue
    if [ "$(sed -n 4p "$d/pg/data/postmaster.pid" 2>/dev/null)" = "$1" ]; then
      echo " A sandbox left behind by a killed run holds it; stop and remove it with:"
      echo "   $(as_postgres_text) $PG_BIN/pg_ctl -D $d/pg/data stop -m fast && rm -rf $d"
    fi
  done
}

check_port() {
  local port="$1" what="$2" who=""
  port_in_use "$port" || return 0
  if command -v ss >/dev/null 2>&1; then
    who="$(ss -Hltnp "sport = :$port" 2>/dev/null | sed -n 's/.*users:((\("[^"]*"\).*/ (held by \1)/p' | head -1)"
  fi
  die "port $port for the $what is already in use$who. Stop whatever listens there (another" \
    "sandbox or bridge?) and run again.$(stale_sandbox_hint "$port")"
}

if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || die "the PostgreSQL tools refuse root and there is no 'postgres' user"
fi

check_port "$BRIDGE_PORT" "bridge"
check_port "$DB_PORT" "sandbox database"

SANDBOX="$(mktemp -d "${TMPDIR:-/tmp}/rovovu-sandbox.XXXXXX")"
BRIDGE_PID=""
PG_STARTED=0

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$BRIDGE_PID" ] && kill -0 "$BRIDGE_PID" 2>/dev/null; then
    kill -INT "$BRIDGE_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$BRIDGE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$BRIDGE_PID" 2>/dev/null || true
  fi
  [ -n "$BRIDGE_PID" ] && wait "$BRIDGE_PID" 2>/dev/null || true
  [ "$PG_STARTED" = 1 ] && pg_cluster_down "$SANDBOX/pg/data"
  rm -rf "$SANDBOX"
  say "stopped; bridge, database and $SANDBOX are gone"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Layout: pg/ belongs to the postgres user (data, socket, log); bridge/ holds a copy of the
# bridge with its password file beside it, where the bridge looks for it.
chmod 0711 "$SANDBOX"
mkdir -p "$SANDBOX/pg" "$SANDBOX/bridge"
PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"

say "creating the database cluster in $SANDBOX/pg"
PG_STARTED=1  # from here on, cleanup stops the server (harmless if it never came up)
PG_SUPER_PASSWORD="$PASSWORD" pg_cluster_up "$SANDBOX/pg/data" "$SANDBOX/pg" "$SANDBOX/pg/postgres.log" "$DB_PORT" ||
  {
    status=$?
    [ "$status" -eq 2 ] && grep -q "Address already in use" "$SANDBOX/pg/postgres.log" 2>/dev/null &&
      die "port $DB_PORT for the sandbox database was taken just now; stop whatever listens there and run again"
    cat "$SANDBOX/pg/postgres.log" >&2
    [ "$status" -eq 1 ] && die "initdb failed"
    die "PostgreSQL did not start on port $DB_PORT"
  }

psql_local() { pg_psql "$SANDBOX/pg" "$DB_PORT" "$@"; }
psql_local -d postgres -c "CREATE DATABASE \"$DB_NAME\"" >/dev/null
psql_local -d "$DB_NAME" <"$ROOT/tests/fixtures/forecourt-schema.sql" >/dev/null
psql_local -d "$DB_NAME" <"$SEED" >/dev/null
SALES="$(psql_local -d "$DB_NAME" -At -c "SELECT count(*) FROM ssf_pump_sales")"

# The password file: pgpass format, owner-only (libpq ignores it otherwise).
cp "$BUILD/RovOvuConn" "$SANDBOX/bridge/RovOvuConn"
(umask 077 && printf '127.0.0.1:%s:%s:postgres:%s\n' "$DB_PORT" "$DB_NAME" "$PASSWORD" >"$SANDBOX/bridge/pgpass.conf")

CLIENT="$BUILD/ecr-client"
case "$CLIENT" in "$PWD"/*) CLIENT="${CLIENT#"$PWD"/}" ;; esac
KEYS="$DEV_KEYS"
case "$KEYS" in "$PWD"/*) KEYS="${KEYS#"$PWD"/}" ;; esac
cat >&2 <<EOF

  Sandbox station
    database  $DB_HOST:$DB_PORT/$DB_NAME, $SALES sales on four pumps
    bridge    $BRIDGE_HOST:$BRIDGE_PORT, debug log below
    folder    $SANDBOX (removed on exit)

  Try, from another terminal in $PWD:
    $CLIENT trade
    $CLIENT SETFLOW 1036
    $CLIENT --version 2 --key-file $KEYS --key-indices 1,2,3 trade

  Ctrl+C stops the bridge and the database.

EOF

"$SANDBOX/bridge/RovOvuConn" -bind "$BRIDGE_HOST" -port "$BRIDGE_PORT" &
BRIDGE_PID=$!
set +e
wait "$BRIDGE_PID"
status=$?
set -e
BRIDGE_PID=""
[ "$status" -eq 0 ] || say "the bridge ended with status $status"
exit "$status"
