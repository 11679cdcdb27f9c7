#!/usr/bin/env bash
# Measures a release build of the bridge in production run mode against its floors (the
# query in PostgreSQL, pgbench, a bare loopback TCP round trip) on a throwaway PostgreSQL
# holding a forecourt of generated sales, and prints one table of ratios.
#   scripts/bench.sh           full run (a few minutes)
#   scripts/bench.sh --short   a few hundred requests and 1,000 idle connections (CI)
#   --metrics                  with the metrics endpoint on, scraped by the load generator
#   --scrape-every SECONDS     the interval of those scrapes (default 1)
#   --before REV               also builds revision REV the same way, runs it beside this
#                              tree's bridge and prints a before/after table, round by round
# Environment: ROVOVU_BENCH_BUILD_DIR (default build-bench), ROVOVU_BENCH_SALES.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SHORT=0
METRICS=0
SCRAPE_EVERY=1
BEFORE_REV=""
while (($#)); do
  case "$1" in
    --short) SHORT=1 ;;
    --metrics) METRICS=1 ;;
    --scrape-every) SCRAPE_EVERY=${2:?--scrape-every needs seconds}; shift ;;
    --before) BEFORE_REV=${2:?--before needs a revision}; shift ;;
    *) echo "usage: $0 [--short] [--metrics [--scrape-every SECONDS]] [--before REV]" >&2; exit 2 ;;
  esac
  shift
done

if ((SHORT)); then
  LOADGEN_ARGS=(--requests 300 --setflow-requests 100 --rounds 3 --throughput-rounds 1
                --seconds 3 --idle 1000)
  SALES=${ROVOVU_BENCH_SALES:-10000}
else
  LOADGEN_ARGS=(--requests 2000 --setflow-requests 1000 --rounds 5 --throughput-rounds 3
                --seconds 5 --idle 10000)
  SALES=${ROVOVU_BENCH_SALES:-100000}
fi
FIRST_SALE=1001  # generated sales follow the fixture's ids

scripts/install-deps.sh
BUILD=${ROVOVU_BENCH_BUILD_DIR:-$ROOT/build-bench}
source "$ROOT/scripts/lib/pg.sh"
PGBIN=$PG_BIN

WORK=$(mktemp -d /tmp/rovovu-bench.XXXXXX)
chmod 755 "$WORK"
BRIDGE_PID=""
BEFORE_PID=""
PG_STARTED=0
cleanup() {
  local status=$?
  for pid in $BRIDGE_PID $BEFORE_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if ((PG_STARTED)); then pg_cluster_down "$WORK/data"; fi
  if ((status != 0)); then
    for log in "$WORK/bridge.log" "$WORK/pg.log"; do
      [ -f "$log" ] && { echo "--- last lines of $(basename "$log")" >&2; tail -n 25 "$log" >&2; }
    done
  fi
  rm -f "$BUILD/pgpass.conf" "$BUILD-before/build/pgpass.conf"
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

# --- the throwaway cluster -------------------------------------------------------------
PGPORT=$(free_port 56432)
PG_STARTED=1
# pg_stat_statements: the server's own time for the sales query, apart from the round trips.
pg_cluster_up "$WORK/data" "$WORK/sock" "$WORK/pg.log" "$PGPORT" -c max_connections=300 -c log_connections=on \
  -c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track_planning=on

DB_PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
psql_su() { pg_psql "$WORK/sock" "$PGPORT" "$@"; }
psql_su -d postgres -c "CREATE ROLE ssfdbuser LOGIN PASSWORD '$DB_PASSWORD'" -c "CREATE DATABASE vureravoded"
cat "$ROOT/tests/fixtures/forecourt-schema.sql" "$ROOT/tests/fixtures/forecourt.sql" | psql_su -d vureravoded -f -
psql_su -d vureravoded -c "CREATE EXTENSION pg_stat_statements"
# A forecourt of generated sales after the fixture's, each with its payment row; the
# grades are the fixture's four products.
psql_su -d vureravoded -v first="$FIRST_SALE" -v last="$((FIRST_SALE + SALES - 1))" <<'SQL'
INSERT INTO ssf_pump_sales (sale_id, end_date, end_time, pump_id, hose_id, grade_id, volume,
    money, ppu, "level", sale_type, initial_volume, final_volume, start_date, start_time,
    preset_amount, sale_auth, authorizer)
SELECT g, s.day, s.clock, 1 + g % 6, 1 + g % 3, s.grade, s.volume, round(s.volume * s.ppu, 2),
       s.ppu, 1, g % 2, 100000 + g * 30.5, 100000 + g * 30.5 + s.volume, s.day,
       s.clock - interval '3 minutes', CASE WHEN g % 2 = 1 THEN round(s.volume * s.ppu, 2) ELSE 0 END,
       CASE WHEN g % 2 = 1 THEN 'PREPAY' ELSE 'POSTPAY' END,
       CASE g % 3 WHEN 0 THEN 'AUTO' WHEN 1 THEN 'CASHIER01' ELSE 'CASHIER02' END
FROM generate_series(:first, :last) AS g,
     LATERAL (SELECT date '2019-03-15' + (g - :first) / 150 AS day,
                     time '06:00' + ((g - :first) % 150) * interval '6 minutes' AS clock,
                     1 + g % 4 AS grade,
                     round((5 + (g * 37) % 5500 / 100.0)::numeric, 3) AS volume,
                     (ARRAY[21.500, 23.800, 25.000, 24.300])[1 + g % 4]::numeric AS ppu) AS s;
INSERT INTO ssf_addin_payments_data (pay_sale_id, pay_payment_type, last_modified_date, pay_payment_info)
SELECT g, CASE WHEN g % 3 = 0 THEN 'Cash' ELSE 'Automatic' END,
       CASE WHEN g % 3 = 0 THEN '20190315120000' END, CASE WHEN g % 3 = 0 THEN 'CASH' ELSE '' END
FROM generate_series(:first, :last) AS g;
VACUUM ANALYZE;
SQL

# --- the bridge: release build, production run mode --------------------------------------
# A PROD build must name its own terminal key set: a throwaway one made by the key tool.
KEYS=$BUILD/bench-keys/bench.keys
CMAKE_COMMON=(-S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVOVU_BUILD_TESTS=OFF)
if [ ! -f "$KEYS" ]; then
  cmake "${CMAKE_COMMON[@]}" -DROVOVU_RUN_MODE=DEV -DROVOVU_KEY_FILE= >"$WORK/cmake.log" 2>&1 ||
    { cat "$WORK/cmake.log" >&2; exit 1; }
  cmake --build "$BUILD" --target kst-keytool >/dev/null
  mkdir -p "$BUILD/bench-keys"
  "$BUILD/kst-keytool" generate "$KEYS" "$BUILD/bench-keys/bench.table" >/dev/null
fi
cmake "${CMAKE_COMMON[@]}" -DROVOVU_RUN_MODE=PROD -DROVOVU_KEY_FILE="$KEYS" \
  -DROVOVU_DB_HOST=127.0.0.1 -DROVOVU_DB_PORT="$PGPORT" -DROVOVU_DB_NAME=vureravoded \
  >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log" >&2; exit 1; }
cmake --build "$BUILD" --target RovOvuConn loadgen bench_protocol bench_trade_reply >"$WORK/build.log" 2>&1 ||
  { tail -n 40 "$WORK/build.log" >&2; exit 1; }

# The revision to compare with: its own checkout and build beside this one, configured alike.
BEFORE_EXE=""
if [ -n "$BEFORE_REV" ]; then
  # Named in this checkout (HEAD is this tree's HEAD, not the build checkout's).
  BEFORE_COMMIT=$(git -C "$ROOT" rev-parse --verify "$BEFORE_REV^{commit}")
  BEFORE_SRC=$BUILD-before/src
  if [ -d "$BEFORE_SRC" ]; then
    git -C "$BEFORE_SRC" checkout -q --detach "$BEFORE_COMMIT"
  else
    mkdir -p "$BUILD-before"
    git -C "$ROOT" worktree add -q --detach "$BEFORE_SRC" "$BEFORE_COMMIT"
  fi
  cmake -S "$BEFORE_SRC" -B "$BUILD-before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVOVU_BUILD_TESTS=OFF \
    -DROVOVU_RUN_MODE=PROD -DROVOVU_KEY_FILE="$KEYS" \
    -DROVOVU_DB_HOST=127.0.0.1 -DROVOVU_DB_PORT="$PGPORT" -DROVOVU_DB_NAME=vureravoded \
    >"$WORK/cmake-before.log" 2>&1 || { cat "$WORK/cmake-before.log" >&2; exit 1; }
  cmake --build "$BUILD-before/build" --target RovOvuConn >"$WORK/build-before.log" 2>&1 ||
    { tail -n 40 "$WORK/build-before.log" >&2; exit 1; }
  BEFORE_EXE=$BUILD-before/build/RovOvuConn
fi

# The database password reaches the bridge in the pgpass file beside its executable.
umask 077
printf '127.0.0.1:%s:vureravoded:ssfdbuser:%s\n' "$PGPORT" "$DB_PASSWORD" >"$BUILD/pgpass.conf"
[ -z "$BEFORE_EXE" ] || cp "$BUILD/pgpass.conf" "$BUILD-before/build/pgpass.conf"
umask 022

# Every idle connection is a descriptor of the bridge.
ulimit -n "$(ulimit -Hn)"
BRIDGE_PORT=$(free_port 19000)
BRIDGE_ARGS=(-bind 127.0.0.1 -port "$BRIDGE_PORT")
if ((METRICS)); then
  METRICS_PORT=$(free_port 19464)
  printf '{"metrics_listen": "127.0.0.1:%s"}\n' "$METRICS_PORT" >"$WORK/metrics.json"
  BRIDGE_ARGS+=(-config "$WORK/metrics.json")
fi
# start_bridge PORT LOG EXE [ARG...]: starts a bridge in the background (its pid in
# STARTED_PID) and waits until it listens on PORT.
start_bridge() {
  local port=$1 log=$2
  shift 2
  "$@" </dev/null >"$log" 2>&1 &
  STARTED_PID=$!
  for _ in $(seq 100); do
    port_in_use "$port" && return 0
    kill -0 "$STARTED_PID" 2>/dev/null || { echo "the bridge $1 did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "the bridge $1 does not listen on $port" >&2
  exit 1
}
start_bridge "$BRIDGE_PORT" "$WORK/bridge.log" "$BUILD/RovOvuConn" "${BRIDGE_ARGS[@]}"
BRIDGE_PID=$STARTED_PID

# One scrape of the metrics endpoint, the body on stdout.
scrape() {
  exec 3<>"/dev/tcp/127.0.0.1/$METRICS_PORT" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: bench\r\n\r\n' >&3
  sed '1,/^\r$/d' <&3
  exec 3>&-
}
if ((METRICS)); then
  scrape >"$WORK/scrape.txt" || true
  grep -q '^rovovu_build_info' "$WORK/scrape.txt" || { echo "the metrics endpoint does not answer" >&2; exit 1; }
  # Scraped from the load generator's own thread while it measures: no process per scrape.
  LOADGEN_ARGS+=(--scrape-port "$METRICS_PORT" --scrape-every-ms "$(awk -v s="$SCRAPE_EVERY" 'BEGIN { printf "%d", s * 1000 }')")
fi

# --- the run ----------------------------------------------------------------------------
# The protocol micro-benchmarks first, reported beside the round trips they are part of.
MICRO_ARGS=()
for micro in bench_protocol bench_trade_reply; do
  "$BUILD/bench/$micro" --benchmark_format=json --benchmark_min_time=$( ((SHORT)) && echo 0.05 || echo 0.5) \
    >"$WORK/$micro.json" 2>"$WORK/$micro.err" || { cat "$WORK/$micro.err" >&2; exit 1; }
  MICRO_ARGS+=(--micro-json "$WORK/$micro.json")
done
POOL_CAP=$(sed -n 's/^ROVOVU_DB_MAX_CONNECTIONS:STRING=//p' "$BUILD/CMakeCache.txt")
echo "RovOvuConn benchmark$( ((SHORT)) && echo ' (short)'): $(nproc) cores, $(uname -sr)," \
  "PostgreSQL $("$PGBIN/postgres" --version | awk '{print $3}'), $SALES generated sales"
"$BUILD/loadgen" --bridge-port "$BRIDGE_PORT" --bridge-pid "$BRIDGE_PID" \
  --db-port "$PGPORT" --db-user ssfdbuser --db-name vureravoded --passfile "$BUILD/pgpass.conf" \
  --pgbench "$PGBIN/pgbench" --pg-log "$WORK/pg.log" --first-sale-id "$FIRST_SALE" \
  --pool-cap "${POOL_CAP:-8}" "${MICRO_ARGS[@]}" "${LOADGEN_ARGS[@]}"
if ((METRICS)); then
  echo "Metrics endpoint on 127.0.0.1:$METRICS_PORT, scraped every $SCRAPE_EVERY s; at the end:"
  scrape | grep -E '^rovovu_(requests_total\{operation="VEM",command="(trade|SETFLOW)",code="000"\}|request_duration_seconds_(count|sum)|db_errors_total|db_pool_open_connections)'
fi

# The revision before: started only now, so that the table above counts one bridge's server
# connections; then both are driven alike, round by round, on sales not marked yet.
if [ -n "$BEFORE_EXE" ]; then
  BEFORE_PORT=$(free_port $((BRIDGE_PORT + 1)))
  start_bridge "$BEFORE_PORT" "$WORK/bridge-before.log" "$BEFORE_EXE" -bind 127.0.0.1 -port "$BEFORE_PORT"
  BEFORE_PID=$STARTED_PID
  echo
  echo "Before: $BEFORE_REV ($(git -C "$BEFORE_SRC" log -1 --format='%h %s')); after: this tree."
  "$BUILD/loadgen" --bridge-port "$BRIDGE_PORT" --bridge-pid "$BRIDGE_PID" --before-port "$BEFORE_PORT" --before-pid "$BEFORE_PID" \
    --db-port "$PGPORT" --db-user ssfdbuser --db-name vureravoded --passfile "$BUILD/pgpass.conf" \
    --pgbench "$PGBIN/pgbench" --pg-log "$WORK/pg.log" --first-sale-id "$((FIRST_SALE + SALES / 2))" \
    "${LOADGEN_ARGS[@]}"
fi
