#!/usr/bin/env bash
# Fault injection against a real bridge: a development build on its own throwaway PostgreSQL
# 15 (default max_connections), six probes, one table of figures and limits; exits non-zero
# when a limit does not hold.
#
#   scripts/chaos.sh [--short] [BUILD_DIR]     (default build dir: build)
#
# Probes: 1 table lock under 150 concurrent trades, 2 server paused (SIGSTOP) under trades,
# 3 backends terminated and server restarted under trades, 4 descriptor exhaustion under a
# low hard limit, 5 garbage flood, 6 log reader gone. --short (CI) shortens the holds and
# floods; the full mode runs by hand (about four minutes).
# Needs RovOvuConn and ecr-client built in BUILD_DIR (a development build, database host
# 127.0.0.1). ROVOVU_CHAOS_KEEP=1 keeps the work folder with the logs; ROVOVU_CHAOS_PROBES
# picks probes by number (default "1 2 3 4 5 6").
set -uo pipefail  # not -e: probes gather their figures and judge them themselves

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SHORT=0
BUILD_ARG=""
for arg in "$@"; do
  case "$arg" in
    --short) SHORT=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "usage: $0 [--short] [BUILD_DIR]" >&2; exit 2 ;;
    *) BUILD_ARG="$arg" ;;
  esac
done
BUILD="$(cd "${BUILD_ARG:-$ROOT/build}" 2>/dev/null && pwd)" || { echo "chaos: no build folder ${BUILD_ARG:-$ROOT/build}" >&2; exit 2; }
source "$ROOT/scripts/lib/pg.sh"

if ((SHORT)); then
  LOCK_S=10           # table lock held
  PAUSE_S=8           # server stopped
  PAUSE_ECRS=50       # concurrent ECRs while the server is stopped
  RESTART_ECRS=10     # concurrent ECRs while backends are killed and the server restarts
  AFTER_RESTART_S=5   # load kept on after the restart
  PEERS_HOLD_S=6      # silent peers held under the low descriptor limit
  FLOOD_CONNS=1000    # garbage connections
else
  LOCK_S=20
  PAUSE_S=20
  PAUSE_ECRS=150
  RESTART_ECRS=20
  AFTER_RESTART_S=10
  PEERS_HOLD_S=20
  FLOOD_CONNS=5000
fi
LOCK_ECRS=150         # concurrent ECRs while the table is locked
IDLE_CHECK_S=40       # after the lock: idle connections beyond the kept ones are closed by then
KEPT_IDLE=2           # idle server connections the bridge keeps
PEERS=300             # silent peers against the descriptor limit
PEERS_HARD_LIMIT=256  # hard open-file limit of that bridge
PEERS_SOFT_LIMIT=64   # its soft limit at start; the bridge raises it to the hard limit
LOAD_TIMEOUT_S=20     # ecr-client --timeout of the load
FD_SLACK=3            # descriptors allowed above the level before a probe
RSS_SLACK_KB=2048     # resident memory allowed above the level before a probe

# ======================================================================= shared helpers

say() { echo "chaos [$(((${EPOCHREALTIME/./} / 1000 - STARTED) / 1000)) s]: $*" >&2; }
die() { say "$*"; exit 1; }

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
STARTED=$(now_ms)
sleep_until() {  # MS
  local left=$(($1 - $(now_ms)))
  ((left > 0)) && sleep "$(secs "$left")"
  return 0
}
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }  # milliseconds as seconds
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }

# --- the result table

TABLE="" # tab-separated rows: probe, figure, limit, result
FAULTS=0
# row PROBE FIGURE LIMIT HELD(1/0)
row() {
  local result=held
  if [ "$4" != 1 ]; then result=FAULT; FAULTS=$((FAULTS + 1)); fi
  TABLE+="$1"$'\t'"$2"$'\t'"$3"$'\t'"$result"$'\n'
  say "  $1: $2 (limit: $3) $result"
}
print_table() {
  printf 'probe\tfigure\tlimit\tresult\n%s' "$TABLE" | awk -F'\t' '
    { for (i = 1; i <= 4; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
      for (r = 1; r <= NR; r++) {
        line = "|"
        for (i = 1; i <= 4; i++) line = line sprintf(" %-" w[i] "s |", cell[r, i])
        print line
        if (r == 1) {
          line = "|"
          for (i = 1; i <= 4; i++) { d = ""; for (k = 0; k < w[i] + 2; k++) d = d "-"; line = line d "|" }
          print line
        }
      }
    }'
}

# --- the bridge process as the kernel sees it

proc_threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
proc_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
proc_fds() { find "/proc/$1/fd" -mindepth 1 2>/dev/null | wc -l; }
proc_soft_nofile() { awk '/^Max open files/ { print $4 }' "/proc/$1/limits" 2>/dev/null; }
# TCP sockets of the process whose peer is the database port, in any state.
db_sockets() {
  local port
  port=$(printf '%04X' "$DB_PORT")
  { echo 0; find "/proc/$1/fd" -mindepth 1 -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n'; } |
    awk -v port="$port" 'NR == FNR { ino[$1] = 1; next }
      FNR > 1 { split($3, r, ":"); if (r[2] == port && ($10 in ino) && $10 != 0) n++ }
      END { print n + 0 }' - /proc/net/tcp /proc/net/tcp6
}
# Descriptors other than the server connections (those are counted on their own).
other_fds() { echo $(($(proc_fds "$1") - $(db_sockets "$1"))); }
alive() { kill -0 "$1" 2>/dev/null; }

# A snapshot of one process: "descriptors rss_kb threads" into the named variables.
snapshot() {  # PID PREFIX
  printf -v "$2_FDS" '%s' "$(other_fds "$1")"
  printf -v "$2_RSS" '%s' "$(proc_rss_kb "$1")"
  printf -v "$2_THREADS" '%s' "$(proc_threads "$1")"
}

# --- the throwaway database

psql_su() { pg_psql "$WORK/pg" "$DB_PORT" -At -d "$DB_NAME" "$@"; }
# The bridge's backends: named by it, or (should a build not name itself) its user over TCP.
BRIDGE_BACKENDS="backend_type = 'client backend' AND (application_name = 'RovOvuConn' OR (usename = 'postgres' AND client_addr IS NOT NULL))"
# "total named idle lock-waiting" over the bridge's backends; "- - - -" when the server
# does not answer within 3 s.
server_conns() {
  timeout 3 "$PG_BIN/psql" -X -At -F ' ' -h "$WORK/pg" -p "$DB_PORT" -U postgres -d "$DB_NAME" -c \
    "SELECT count(*), count(*) FILTER (WHERE application_name = 'RovOvuConn'),
            count(*) FILTER (WHERE state = 'idle'), count(*) FILTER (WHERE wait_event_type = 'Lock')
     FROM pg_stat_activity WHERE $BRIDGE_BACKENDS" 2>/dev/null || echo "- - - -"
}
sales_fingerprint() {
  psql_su -c "SELECT md5((SELECT string_agg(s::text, '|' ORDER BY sale_id) FROM ssf_pump_sales s) ||
                         (SELECT string_agg(p::text, '|' ORDER BY pay_sale_id) FROM ssf_addin_payments_data p))"
}
postmaster_pid() { head -n 1 "$WORK/pg/data/postmaster.pid"; }
server_processes() {  # the postmaster, then its children
  local pm
  pm=$(postmaster_pid)
  echo "$pm"
  ps -o pid= --ppid "$pm" | awk '{ print $1 }'
}

# lock_sales: the sales table locked (ACCESS EXCLUSIVE) by a session of its own until
# unlock_sales, as a long maintenance statement of the controller would.
lock_sales() {
  local i
  rm -f "$WORK/lock.sql"
  mkfifo "$WORK/lock.sql"
  psql_su <"$WORK/lock.sql" >/dev/null &
  LOCK_PID=$!
  exec {LOCK_FD}>"$WORK/lock.sql"
  echo "BEGIN; LOCK TABLE ssf_pump_sales IN ACCESS EXCLUSIVE MODE;" >&"$LOCK_FD"
  for i in $(seq 100); do
    [ "$(psql_su -c "SELECT count(*) FROM pg_locks WHERE relation = 'ssf_pump_sales'::regclass
                     AND mode = 'AccessExclusiveLock' AND granted")" = 1 ] && return 0
    sleep 0.1
  done
  die "the sales table could not be locked"
}
# Commits and quits; children started meanwhile hold the pipe too, so psql is told to quit.
unlock_sales() {
  printf 'COMMIT;\n\\q\n' >&"$LOCK_FD"
  exec {LOCK_FD}>&-
  wait "$LOCK_PID"
  LOCK_PID=""
}

# --- bridges: copies of the build's executable with the password file beside them

BRIDGE_PIDS=()
# launch_bridge PORT LOG [SOFT HARD]: starts a bridge on 127.0.0.1:PORT with standard error
# (and output) to LOG, optionally under these open-file limits; sets LAUNCHED_PID. Fails
# when it does not listen within 10 s.
launch_bridge() {
  local port=$1 log=$2 soft=${3:-} hard=${4:-}
  (
    if [ -n "$hard" ]; then ulimit -Sn "$soft" && ulimit -Hn "$hard" || exit 97; fi
    for fd in /proc/"$BASHPID"/fd/*; do  # nothing of this script's pipes and files
      fd=${fd##*/}
      ((fd > 2)) && eval "exec $fd>&-"
    done
    exec "$WORK/bridge/RovOvuConn" -bind 127.0.0.1 -port "$port" </dev/null >"$log" 2>&1
  ) &
  LAUNCHED_PID=$!
  BRIDGE_PIDS+=("$LAUNCHED_PID")
  local i
  for i in $(seq 100); do
    port_in_use "$port" && return 0
    alive "$LAUNCHED_PID" || return 1
    sleep 0.1
  done
  return 1
}
stop_bridge() {
  local pid=$1 i
  alive "$pid" || { wait "$pid" 2>/dev/null; return; }
  kill -INT "$pid" 2>/dev/null
  for i in $(seq 50); do alive "$pid" || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
# The status a dead bridge ended with ("signal N" for a signal).
end_status() {
  local st
  wait "$1" 2>/dev/null; st=$?
  if ((st > 128)); then echo "signal $((st - 128)), SIG$(kill -l $((st - 128)))"; else echo "status $st"; fi
}

# --- ECR traffic with ecr-client

# one_trade PORT TIMEOUT [SCRATCH-FILE [TERMINAL-ID]]: prints "start-ms elapsed-ms code", code being the
# reply's DB27, or x<exit status> of ecr-client when there was none (3 closed unanswered,
# 4 time-out, 5 cannot connect, 6 malformed reply). Forks nothing but ecr-client: hundreds
# of these run at once on two cores.
one_trade() {
  local scratch=${3:-$WORK/scratch/one.$BASHPID} start end st out="" code=""
  start=${EPOCHREALTIME/./}
  "$CLIENT" --port "$1" --timeout "$2" ${4:+--terminal "$4"} --json trade >"$scratch" 2>/dev/null; st=$?
  end=${EPOCHREALTIME/./}
  read -r -d '' out <"$scratch"
  [[ $out =~ \"response_code\":\ \"([^\"]*)\" ]] && code=${BASH_REMATCH[1]}
  echo "$((start / 1000)) $(((end - start) / 1000)) ${code:-x$st}"
}
# The raw reply frame of one trade, as hex.
trade_reply_hex() {
  "$CLIENT" --port "$1" --timeout 10 --json --hex trade 2>/dev/null |
    sed -n 's/^ *"reply_hex": "\([0-9A-F]*\)".*/\1/p'
}

LOAD_PIDS=()
# start_load NAME ECRS PORT [append]: that many ECRs, each asking for a trade once a second
# (or as soon as the previous one is answered, when that takes longer) until stop_load; one
# line per reply in $WORK/NAME.replies.
start_load() {
  local name=$1 ecrs=$2 port=$3 i
  rm -f "$WORK/$name.stop"
  [ "${4:-}" = append ] || : >"$WORK/$name.replies"
  for ((i = 0; i < ecrs; i++)); do
    (
      while [ ! -e "$WORK/$name.stop" ]; do
        t0=${EPOCHREALTIME/./}
        one_trade "$port" "$LOAD_TIMEOUT_S" "$WORK/scratch/$name.$i"
        left=$((1000000 - ${EPOCHREALTIME/./} + t0))
        ((left > 0)) && sleep "0.$(printf '%06d' "$left")"
      done >>"$WORK/$name.replies"
    ) &
    LOAD_PIDS+=($!)
  done
}
stop_load() {
  touch "$WORK/$1.stop"
  ((${#LOAD_PIDS[@]})) && wait "${LOAD_PIDS[@]}" 2>/dev/null
  LOAD_PIDS=()
}
# tally FILE [FROM-MS]: "000: 12, 376: 3, x4 time-out: 1" over the replies to requests
# started from then on.
tally() {
  local t
  t=$(awk -v from="${2:-0}" '$1 >= from { n[$3]++ }
        END {
          name["x3"] = " unanswered"; name["x4"] = " time-out"; name["x5"] = " no connection"; name["x6"] = " malformed"
          for (c in n) print c name[c] ": " n[c]
        }' "$1" | sort | paste -sd, - | sed 's/,/, /g')
  echo "${t:-none}"
}
# count_codes FILE REGEX [FROM-MS]: replies whose code matches, to requests started from then on.
count_codes() {
  awk -v re="^($2)\$" -v from="${3:-0}" '$1 >= from && $3 ~ re { n++ } END { print n + 0 }' "$1"
}

# --- sampling during a probe

SAMPLER_PID=""
# start_sampler NAME PID WITH_SQL: every half second "ms threads other-fds db-sockets rss-kb"
# and, with WITH_SQL=1, the server's view of the bridge's connections (see server_conns).
start_sampler() {
  local name=$1 pid=$2 sql=$3
  rm -f "$WORK/$name.sampling-stop"
  (
    while [ ! -e "$WORK/$name.sampling-stop" ] && alive "$pid"; do
      s="- - - -"
      ((sql)) && s=$(server_conns)
      echo "$(now_ms) $(proc_threads "$pid") $(other_fds "$pid") $(db_sockets "$pid") $(proc_rss_kb "$pid") $s"
      sleep 0.5
    done >"$WORK/$name.samples"
  ) &
  SAMPLER_PID=$!
}
stop_sampler() {
  touch "$WORK/$1.sampling-stop"
  wait "$SAMPLER_PID" 2>/dev/null
  SAMPLER_PID=""
}
# sample_max NAME COLUMN: the highest value of a column (2 threads, 3 other fds, 4 db
# sockets, 5 RSS in KiB, 6 server connections, 7 of them named, 8 idle, 9 waiting on a lock).
sample_max() {
  awk -v c="$2" '$c != "-" && $c + 0 > m { m = $c + 0 } END { print m + 0 }' "$WORK/$1.samples"
}

# --- rows every probe shares

# Threads never above the level the bridge settled at after its warm-up.
check_threads() {  # PROBE SAMPLES BASE
  local max
  max=$(sample_max "$2" 2)
  row "$1" "threads: $3 before, at most $max during" "no more than before ($3)" $((max <= $3))
}
# Descriptors and resident memory back to their level before the probe.
check_return() {  # PROBE PID BEFORE-PREFIX SAMPLES
  local probe=$1 pid=$2 b=$3 fds rss bf br i
  bf=${b}_FDS; br=${b}_RSS
  # Closing connections takes the bridge a moment; give it up to 10 s.
  for i in $(seq 20); do
    fds=$(other_fds "$pid")
    ((fds <= ${!bf} + FD_SLACK)) && break
    sleep 0.5
  done
  rss=$(proc_rss_kb "$pid")
  row "$probe" "descriptors: ${!bf} before, at most $(sample_max "$4" 3) during, $fds after" \
    "after <= before + $FD_SLACK" $((fds <= ${!bf} + FD_SLACK))
  row "$probe" "resident memory: $(kib_to_mib "${!br}") MiB before, at most $(kib_to_mib "$(sample_max "$4" 5)") during, $(kib_to_mib "$rss") after" \
    "after <= before + $((RSS_SLACK_KB / 1024)) MiB" $((rss <= ${!br} + RSS_SLACK_KB))
}
# Server connections held during the probe and 10 s after its fault ended.
check_server_conns() {  # PROBE PID SAMPLES FAULT-END-MS
  local probe=$1 pid=$2 socks named total after_socks after
  socks=$(sample_max "$3" 4)
  total=$(sample_max "$3" 6)
  named=$(sample_max "$3" 7)
  row "$probe" "server connections during: at most $socks sockets, $total backends in pg_stat_activity" \
    "<= $MAX_CONNS" $((socks <= MAX_CONNS && total <= MAX_CONNS))
  if ((total > 0)); then
    row "$probe" "of them named RovOvuConn: at most $named of $total" "all" $((named == total))
  fi
  sleep_until $(($4 + 10000))
  after_socks=$(db_sockets "$pid")
  read -r after _ <<<"$(server_conns)"
  row "$probe" "server connections 10 s after: $after_socks sockets, $after backends" "<= $MAX_CONNS" \
    $((after_socks <= MAX_CONNS && ${after/-/0} <= MAX_CONNS))
}
# Every request was answered with 000 or 376: none closed unanswered, none malformed, none
# refused. Time-outs count as faults unless ALLOW_TIMEOUTS=1.
check_replies() {  # PROBE FILE ALLOW_TIMEOUTS [FIGURE-PREFIX]
  local good="000|376" bad
  (($3)) && good+="|x4"
  bad=$(($(count_codes "$2" '.*') - $(count_codes "$2" "$good")))
  row "$1" "${4:-}replies: $(tally "$2"); slowest $(secs "$(awk '$2 > m { m = $2 } END { print m + 0 }' "$2")") s" "000 or 376$( (($3)) && echo ', or time-out while the server is stopped'); none unanswered" $((bad == 0))
}

# ======================================================================= set-up

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$WORK" ] || exit "$status"
  touch "$WORK"/stop-everything 2>/dev/null
  local f pid
  for f in "$WORK"/*.replies; do [ -e "$f" ] && touch "${f%.replies}.stop"; done
  for f in "$WORK"/*.samples; do [ -e "$f" ] && touch "${f%.samples}.sampling-stop"; done
  ((${#LOAD_PIDS[@]})) && kill "${LOAD_PIDS[@]}" 2>/dev/null
  [ -n "$PEERS_PID" ] && kill "$PEERS_PID" 2>/dev/null
  for pid in "${PAUSED[@]}"; do kill -CONT "$pid" 2>/dev/null; done
  for pid in "${BRIDGE_PIDS[@]}"; do stop_bridge "$pid"; done
  if ((PG_STARTED)); then pg_cluster_down "$WORK/pg/data"; fi
  if [ "${ROVOVU_CHAOS_KEEP:-0}" = 1 ]; then
    say "logs kept in $WORK"
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}

WORK=""
PG_STARTED=0
PEERS_PID=""
LOCK_PID=""
PAUSED=()
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -x "$BUILD/RovOvuConn" ] && [ -x "$BUILD/ecr-client" ] ||
  die "RovOvuConn and ecr-client must be built in $BUILD (ninja -C $BUILD RovOvuConn ecr-client)"
[ -f "$BUILD/CMakeCache.txt" ] || die "$BUILD is not a CMake build folder"
[ "$(cache_value ROVOVU_RUN_MODE)" != PROD ] || die "$BUILD is a production build; the probes need a development build"
[ "$(cache_value ROVOVU_DB_HOST)" = 127.0.0.1 ] || die "the build's database host is not 127.0.0.1"
DB_PORT=$(cache_value ROVOVU_DB_PORT)
DB_NAME=$(cache_value ROVOVU_DB_NAME)
MAX_CONNS=$(cache_value ROVOVU_DB_MAX_CONNECTIONS); MAX_CONNS=${MAX_CONNS:-8}
WAIT_MS=$(cache_value ROVOVU_DB_WAIT_MS); WAIT_MS=${WAIT_MS:-5000}
LOCK_TIMEOUT_MS=$(cache_value ROVOVU_DB_LOCK_TIMEOUT_MS); LOCK_TIMEOUT_MS=${LOCK_TIMEOUT_MS:-10000}
REPLY_BOUND_MS=$((WAIT_MS + 2000))  # the wait bound plus slack for a busy machine
for tool in initdb pg_ctl psql postgres; do
  [ -x "$PG_BIN/$tool" ] || die "$PG_BIN/$tool is missing (scripts/install-deps.sh installs PostgreSQL 15)"
done
! port_in_use "$DB_PORT" || die "the build's database port $DB_PORT is in use; stop what listens there"
CLIENT="$BUILD/ecr-client"
ulimit -n "$(ulimit -Hn)"  # the garbage flood and the silent peers need descriptors here too

WORK=$(mktemp -d "${TMPDIR:-/tmp}/rovovu-chaos.XXXXXX")
chmod 0711 "$WORK"
mkdir -p "$WORK/bridge" "$WORK/scratch"

say "$( ((SHORT)) && echo 'short run' || echo 'full run'): throwaway PostgreSQL on 127.0.0.1:$DB_PORT, pool cap $MAX_CONNS, wait bound $WAIT_MS ms"
DB_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
OTHER_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
PG_STARTED=1
# Default max_connections (100): the bridge must leave the controller its slots.
PG_SUPER_PASSWORD="$DB_PASSWORD" pg_cluster_up "$WORK/pg/data" "$WORK/pg" "$WORK/pg/postgres.log" "$DB_PORT" ||
  { [ $? -eq 1 ] && die "initdb failed"; die "PostgreSQL did not start on port $DB_PORT"; }
psql_su -d postgres -c "CREATE DATABASE \"$DB_NAME\"" -c "CREATE ROLE chaos_other LOGIN PASSWORD '$OTHER_PASSWORD'" ||
  die "cannot create the database"
psql_su <"$ROOT/tests/fixtures/forecourt-schema.sql" >/dev/null || die "cannot load the schema"
psql_su <"$ROOT/scripts/sandbox-seed.sql" >/dev/null || die "cannot seed the forecourt"

cp "$BUILD/RovOvuConn" "$WORK/bridge/RovOvuConn"
(umask 077 && printf '127.0.0.1:%s:%s:postgres:%s\n' "$DB_PORT" "$DB_NAME" "$DB_PASSWORD" >"$WORK/bridge/pgpass.conf")

BRIDGE_PORT=$(free_port 19460)
launch_bridge "$BRIDGE_PORT" "$WORK/bridge.log" || die "the bridge did not start (see $WORK/bridge.log)"
BRIDGE_PID=$LAUNCHED_PID

# burst PORT ECRS: that many trades at once, replies appended to $WORK/warm-up.replies.
burst() {
  local i pids=()
  for ((i = 0; i < $2; i++)); do
    one_trade "$1" 15 "$WORK/scratch/warm-up.$i" >>"$WORK/warm-up.replies" &
    pids+=($!)
  done
  wait "${pids[@]}"
}
# Warm-up: the largest probe's number of ECRs at once, served, then queued behind a locked
# table, so that whatever the bridge starts or allocates on demand (threads, connections,
# buffers of waiting requests) exists before the first level is taken.
warm_up() {  # PORT ECRS
  local queued
  : >"$WORK/warm-up.replies"
  burst "$1" "$2"
  lock_sales
  burst "$1" "$2" &
  queued=$!
  sleep "$(secs $((WAIT_MS + 1500)))"  # those not on a worker have had their 376 by now
  unlock_sales
  wait "$queued"
  sleep 1
}
warm_up "$BRIDGE_PORT" "$LOCK_ECRS"
snapshot "$BRIDGE_PID" WARM
[ "$(count_codes "$WORK/warm-up.replies" 000)" -gt 0 ] || die "the bridge answers no trade: $(tally "$WORK/warm-up.replies")"
BASE_THREADS=$(proc_threads "$BRIDGE_PID")
say "bridge pid $BRIDGE_PID on port $BRIDGE_PORT: $BASE_THREADS threads after warm-up ($(tally "$WORK/warm-up.replies"))"

# A dead main bridge is a fault of the probe it died in (which then ends); the next probes
# get a new one.
ensure_bridge() {  # PROBE
  alive "$BRIDGE_PID" && return 0
  row "$1" "bridge ended ($(end_status "$BRIDGE_PID")); last log line: $(tail -n 1 "$WORK/bridge.log" | cut -c1-60)" "keeps running" 0
  cp "$WORK/bridge.log" "$WORK/bridge-died-in-$1.log"
  launch_bridge "$BRIDGE_PORT" "$WORK/bridge.log" || die "the bridge does not start again"
  BRIDGE_PID=$LAUNCHED_PID
  warm_up "$BRIDGE_PORT" "$LOCK_ECRS"
  snapshot "$BRIDGE_PID" WARM
  BASE_THREADS=$(proc_threads "$BRIDGE_PID")
  return 1
}

# ======================================================================= probes

# 1. Table lock: the sales table locked by another session while 150 ECRs ask for trades.
# The lock is held for LOCK_S, and at least until the checks made under it are done.
probe_table_lock() {
  local p="1 table lock ${LOCK_S}s" locked lock_end i sent elapsed code waiting waited read_at login_ms login_ok idle youngest login_pid probe_pid until fill
  say "probe $p, $LOCK_ECRS ECRs"
  snapshot "$BRIDGE_PID" B
  start_sampler lock "$BRIDGE_PID" 1
  lock_sales
  locked=$(now_ms)
  : >"$WORK/lock.replies"
  # First as many trades as there are workers: each takes one and waits on the lock until
  # lock_timeout. Then, while they all wait, one more trade must be refused within the wait
  # bound, and the controller's own roles must still get in; the 150 ECRs come right after.
  fill=()
  for ((i = 0; i < MAX_CONNS; i++)); do
    one_trade "$BRIDGE_PORT" "$LOAD_TIMEOUT_S" "$WORK/scratch/fill.$i" >>"$WORK/lock.replies" &
    fill+=($!)
  done
  until=$(($(now_ms) + 30000))
  while (($(now_ms) < until)); do
    read -r waiting waited <<<"$(psql_su -F ' ' -c "SELECT count(*), coalesce(round(extract(epoch FROM max(now() - query_start)) * 1000), 0)
                                                  FROM pg_stat_activity WHERE $BRIDGE_BACKENDS AND wait_event_type = 'Lock'")"
    ((waiting >= MAX_CONNS)) && break
    sleep 0.1
  done
  one_trade "$BRIDGE_PORT" 20 "$WORK/scratch/lock-probe" 99999999 >"$WORK/lock-probe.reply" &
  probe_pid=$!
  login_ms=$(now_ms)
  PGPASSWORD=$OTHER_PASSWORD PGCONNECT_TIMEOUT=20 timeout 30 "$PG_BIN/psql" -X -At -h 127.0.0.1 -p "$DB_PORT" \
    -U chaos_other -d "$DB_NAME" -c "SELECT 1" >"$WORK/other-login.out" 2>&1 &
  login_pid=$!
  start_load lock "$LOCK_ECRS" "$BRIDGE_PORT" append
  wait "$probe_pid"
  read -r sent elapsed code <"$WORK/lock-probe.reply"
  wait "$login_pid" && login_ok=1 || login_ok=0
  login_ms=$(($(now_ms) - login_ms))
  sleep_until $((locked + LOCK_S * 1000))
  unlock_sales
  lock_end=$(now_ms)
  stop_load lock
  wait "${fill[@]}"
  stop_sampler lock
  ensure_bridge "$p" || return
  # When the bridge read it (its log clock has whole seconds): queueing in the bridge, or
  # a client that took its time to start.
  read_at=$(grep -m 1 "Operation VEM -> 99999999" "$WORK/bridge.log" | cut -c1-19 | tr / -)
  read_at=$( [ -n "$read_at" ] && echo "$(($(date -d "$read_at" +%s) - sent / 1000)) s" || echo never)
  row "$p" "a trade while every pool connection waits on the lock: $code after $(secs "$elapsed") s (sent when $waiting backends waited, the longest for $(secs "$waited") s; read by the bridge after $read_at)" \
    "376 within $(secs "$REPLY_BOUND_MS") s" \
    "$([ "$code" = 376 ] && ((elapsed <= REPLY_BOUND_MS)) && echo 1 || echo 0)"
  row "$p" "another role logs in during the lock: $( ((login_ok)) && echo "yes, in $(secs "$login_ms") s" || echo "no, after $(secs "$login_ms") s: $(tr '\n' ' ' <"$WORK/other-login.out" | cut -c1-90)")" \
    "logs in" "$login_ok"
  check_replies "$p" "$WORK/lock.replies" 0 "lock held $(secs $((lock_end - locked))) s; "
  check_threads "$p" lock "$BASE_THREADS"
  check_server_conns "$p" "$BRIDGE_PID" lock "$lock_end"
  sleep_until $((lock_end + IDLE_CHECK_S * 1000))
  read -r _ _ idle _ <<<"$(server_conns)"
  youngest=$(psql_su -c "SELECT coalesce(round(extract(epoch FROM min(now() - state_change)))::text, '-')
                         FROM pg_stat_activity WHERE $BRIDGE_BACKENDS AND state = 'idle'")
  row "$p" "idle server connections ${IDLE_CHECK_S} s after the lock: $idle, idle for ${youngest} s and more ($(db_sockets "$BRIDGE_PID") sockets)" \
    "<= $KEPT_IDLE" $((${idle/-/99} <= KEPT_IDLE && $(db_sockets "$BRIDGE_PID") <= KEPT_IDLE))
  check_return "$p" "$BRIDGE_PID" B lock
}

# 2. Server paused: the postmaster and every backend stopped with SIGSTOP under trades.
probe_server_paused() {
  local p="2 server paused ${PAUSE_S}s" pid cont code elapsed
  say "probe $p, $PAUSE_ECRS ECRs"
  snapshot "$BRIDGE_PID" B
  start_sampler pause "$BRIDGE_PID" 0  # a stopped server answers no query: count sockets
  start_load pause "$PAUSE_ECRS" "$BRIDGE_PORT"
  sleep 2
  mapfile -t PAUSED < <(server_processes)
  for pid in "${PAUSED[@]}"; do kill -STOP "$pid"; done
  sleep "$PAUSE_S"
  for ((i = ${#PAUSED[@]} - 1; i >= 0; i--)); do kill -CONT "${PAUSED[i]}"; done
  PAUSED=()
  cont=$(now_ms)
  stop_load pause
  stop_sampler pause
  ensure_bridge "$p" || return
  read -r _ elapsed code <<<"$(one_trade "$BRIDGE_PORT" 10)"
  row "$p" "a trade after SIGCONT and the load: $code after $(secs "$elapsed") s, same process" "000" \
    "$([ "$code" = 000 ] && echo 1 || echo 0)"
  check_replies "$p" "$WORK/pause.replies" 1
  check_threads "$p" pause "$BASE_THREADS"
  check_server_conns "$p" "$BRIDGE_PID" pause "$cont"
  check_return "$p" "$BRIDGE_PID" B pause
}

# 3. Backends terminated, then the server restarted (fast), under trades.
probe_server_restart() {
  local p="3 backends killed, restart" killed restarted after bad
  say "probe $p, $RESTART_ECRS ECRs"
  snapshot "$BRIDGE_PID" B
  start_sampler restart "$BRIDGE_PID" 1
  start_load restart "$RESTART_ECRS" "$BRIDGE_PORT"
  sleep 2
  killed=$(psql_su -c "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity WHERE $BRIDGE_BACKENDS")
  sleep 2
  as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/postgres.log" -m fast -w -t 60 \
    -o "-p $DB_PORT -k $WORK/pg -c listen_addresses=127.0.0.1" restart >/dev/null ||
    die "PostgreSQL did not restart"
  restarted=$(now_ms)
  sleep "$AFTER_RESTART_S"
  stop_load restart
  stop_sampler restart
  ensure_bridge "$p" || return
  after=$(count_codes "$WORK/restart.replies" '.*' "$restarted")
  bad=$((after - $(count_codes "$WORK/restart.replies" 000 "$restarted")))
  row "$p" "$killed backends terminated; replies to trades after the restart: $(tally "$WORK/restart.replies" "$restarted")" \
    "all 000" $((after > 0 && bad == 0))
  check_replies "$p" "$WORK/restart.replies" 0
  check_threads "$p" restart "$BASE_THREADS"
  check_server_conns "$p" "$BRIDGE_PID" restart "$restarted"
  check_return "$p" "$BRIDGE_PID" B restart
}

# 4. Descriptor exhaustion: a bridge under a low hard limit and more silent peers than it
# can hold.
probe_descriptor_exhaustion() {
  local p="4 descriptors ${PEERS} peers, limit ${PEERS_HARD_LIMIT}" port pid log="$WORK/bridge-fds.log" base soft opened start gone
  local lines per_sec code elapsed held_s
  say "probe $p"
  port=$(free_port $((BRIDGE_PORT + 1)))
  if ! launch_bridge "$port" "$log" "$PEERS_SOFT_LIMIT" "$PEERS_HARD_LIMIT"; then
    row "$p" "the bridge under hard limit $PEERS_HARD_LIMIT did not start: $(tail -n 1 "$log")" "starts" 0
    return
  fi
  pid=$LAUNCHED_PID
  soft=$(proc_soft_nofile "$pid")
  row "$p" "open-file soft limit: $PEERS_SOFT_LIMIT at exec, $soft once running" "raised to the hard limit ($PEERS_HARD_LIMIT)" \
    $((soft == PEERS_HARD_LIMIT))
  : >"$WORK/warm-up.replies"
  burst "$port" 20
  base=$(proc_threads "$pid")
  snapshot "$pid" B
  start_sampler fds "$pid" 0
  start=$(now_ms)
  (
    trap '' PIPE
    n=0
    for ((i = 0; i < PEERS; i++)); do
      exec {fd}<>"/dev/tcp/127.0.0.1/$port" && n=$((n + 1))
    done 2>/dev/null
    echo "$n" >"$WORK/peers.opened"
    while [ ! -e "$WORK/peers.stop" ] && [ ! -e "$WORK/stop-everything" ]; do sleep 0.2; done
  ) &
  PEERS_PID=$!
  for i in $(seq 100); do [ -e "$WORK/peers.opened" ] && break; sleep 0.1; done
  sleep "$PEERS_HOLD_S"
  touch "$WORK/peers.stop"
  wait "$PEERS_PID"
  PEERS_PID=""
  gone=$(now_ms)
  opened=$(cat "$WORK/peers.opened" 2>/dev/null || echo 0)
  stop_sampler fds
  if ! alive "$pid"; then
    row "$p" "bridge ended ($(end_status "$pid")) with $opened peers open" "keeps running" 0
    return
  fi
  row "$p" "$opened silent peers held ${PEERS_HOLD_S} s, then closed: bridge still running" "keeps running" 1
  # "Listener Accept Fail" at most about once a second: lines per second of the log clock.
  lines=$(grep -c "Listener Accept Fail" "$log")
  per_sec=$(grep "Listener Accept Fail" "$log" | awk '{ n[$1 " " $2]++ } END { for (s in n) if (n[s] > m) m = n[s]; print m + 0 }')
  held_s=$(((gone - start + 999) / 1000))
  row "$p" "\"Listener Accept Fail\" lines: $lines in ${held_s} s, at most $per_sec in one second" \
    "<= 1 a second (+1)" $((lines <= held_s + 1 && per_sec <= 2))
  # Give the bridge the moment it needs to drop the closed peers, then a trade.
  for i in $(seq 20); do (($(other_fds "$pid") <= B_FDS + FD_SLACK)) && break; sleep 0.5; done
  read -r _ elapsed code <<<"$(one_trade "$port" 10)"
  row "$p" "a trade once the peers are gone: $code after $(secs "$elapsed") s" "000" "$([ "$code" = 000 ] && echo 1 || echo 0)"
  check_threads "$p" fds "$base"
  row "$p" "server connections during: at most $(sample_max fds 4)" "<= $MAX_CONNS" $(($(sample_max fds 4) <= MAX_CONNS))
  check_return "$p" "$pid" B fds
  stop_bridge "$pid"
}

# Garbage payloads as printf %b escapes: random bytes, truncated and corrupted frames,
# frames larger than the bridge reads, and nothing at all.
make_garbage() {
  local frame="01 00 1C 01 01 01 DB A7 03 56 45 4D CC 00 05 74 72 61 64 65 DB 29 08 30 30 30 30 30 30 30 31 68" i len
  frame=${frame// /}  # the trade request of docs/ECR_CLIENT.md
  GARBAGE=("")
  random_hex() { head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'; }
  for len in 1 2 7 22 23 31 64 200 1023 1024 1025 3000; do GARBAGE+=("$(random_hex "$len")"); done
  for ((i = 2; i < ${#frame}; i += 6)); do GARBAGE+=("${frame:0:i}"); done  # truncated frames
  GARBAGE+=("${frame:0:62}00" "${frame:0:6}02${frame:8}" "${frame:0:8}02${frame:10}")  # bad LRC, version 2, class 2
  GARBAGE+=("01FFFF010101$(random_hex 5000)" "010400010101$(random_hex 1100)" "01001C010101DBA7FF$(random_hex 40)")
  GARBAGE+=("${frame}${frame}" "$(printf '01%.0s' $(seq 1500))")
  for i in "${!GARBAGE[@]}"; do GARBAGE[i]=$(sed 's/../\\x&/g' <<<"${GARBAGE[i]}"); done
}

# 5. Garbage flood: thousands of connections that send anything but a request.
probe_garbage_flood() {
  local p="5 garbage flood" before_hex after_hex before_sales after_sales flood_start flood_end w refused
  say "probe $p, $FLOOD_CONNS connections"
  before_hex=$(trade_reply_hex "$BRIDGE_PORT")
  before_sales=$(sales_fingerprint)
  make_garbage
  snapshot "$BRIDGE_PID" B
  refused=$(grep -c 'Protocol Problem' "$WORK/bridge.log")
  start_sampler flood "$BRIDGE_PID" 1
  flood_start=$(now_ms)
  local workers=4 pids=()
  for ((w = 0; w < workers; w++)); do
    (
      trap '' PIPE
      n=${#GARBAGE[@]}
      for ((i = w; i < FLOOD_CONNS; i += workers)); do
        exec {fd}<>"/dev/tcp/127.0.0.1/$BRIDGE_PORT" || continue
        printf '%b' "${GARBAGE[i % n]}" >&"$fd"
        exec {fd}>&-
      done 2>/dev/null
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  flood_end=$(now_ms)
  stop_sampler flood
  ensure_bridge "$p" || return
  refused=$(($(grep -c 'Protocol Problem' "$WORK/bridge.log") - refused))
  row "$p" "$FLOOD_CONNS garbage connections in $(secs $((flood_end - flood_start))) s, $refused refused as \"Protocol Problem\": bridge still running" \
    "keeps running" 1
  after_hex=$(trade_reply_hex "$BRIDGE_PORT")
  after_sales=$(sales_fingerprint)
  row "$p" "trade reply after the flood: $((${#after_hex} / 2)) bytes, $([ "$after_hex" = "$before_hex" ] && echo identical || echo DIFFERENT) to the one before; sales $([ "$after_sales" = "$before_sales" ] && echo unchanged || echo CHANGED)" \
    "identical, sales unchanged" "$([ -n "$after_hex" ] && [ "$after_hex" = "$before_hex" ] && [ "$after_sales" = "$before_sales" ] && echo 1 || echo 0)"
  check_threads "$p" flood "$BASE_THREADS"
  check_server_conns "$p" "$BRIDGE_PID" flood "$flood_end"
  check_return "$p" "$BRIDGE_PID" B flood
}

# 6. Log reader gone: standard error is a pipe whose reader leaves once the bridge listens.
probe_log_reader_gone() {
  local p="6 log reader gone" port pid reader fifo="$WORK/log.fifo" ok i
  say "probe $p"
  port=$(free_port $((BRIDGE_PORT + 2)))
  mkfifo "$fifo"
  # (read by the shell: awk may wait for a full buffer before it looks at a line)
  while IFS= read -r line; do
    printf '%s\n' "$line"
    [[ $line == *"Bridge Server Listening"* ]] && break
  done <"$fifo" >"$WORK/log-reader.out" &
  reader=$!
  if ! launch_bridge "$port" "$fifo"; then
    row "$p" "the bridge ended before it listened ($(end_status "$LAUNCHED_PID"))" "keeps running" 0
    return
  fi
  pid=$LAUNCHED_PID
  wait "$reader"
  : >"$WORK/warm-up.replies"
  burst "$port" 20
  if ! alive "$pid"; then
    row "$p" "bridge ended ($(end_status "$pid")) at its first log lines after the reader left; $(tally "$WORK/warm-up.replies")" "keeps running" 0
    return
  fi
  snapshot "$pid" B
  start_sampler logpipe "$pid" 0
  : >"$WORK/logpipe.replies"
  for i in $(seq 20); do one_trade "$port" 10 >>"$WORK/logpipe.replies"; done
  local pids=()
  for i in $(seq 20); do one_trade "$port" 10 "$WORK/scratch/logpipe.$i" >>"$WORK/logpipe.replies" & pids+=($!); done
  wait "${pids[@]}"
  stop_sampler logpipe
  if ! alive "$pid"; then
    row "$p" "bridge ended ($(end_status "$pid")) writing to a pipe without reader" "keeps running" 0
    return
  fi
  ok=$(count_codes "$WORK/logpipe.replies" 000)
  row "$p" "40 trades after the reader left: $(tally "$WORK/logpipe.replies"), bridge still running" "all 000" $((ok == 40))
  check_return "$p" "$pid" B logpipe
  stop_bridge "$pid"
}

# ======================================================================= run

for probe in ${ROVOVU_CHAOS_PROBES:-1 2 3 4 5 6}; do
  case "$probe" in
    1) probe_table_lock ;;
    2) probe_server_paused ;;
    3) probe_server_restart ;;
    4) probe_descriptor_exhaustion ;;
    5) probe_garbage_flood ;;
    6) probe_log_reader_gone ;;
    *) die "no probe $probe" ;;
  esac
done

# Small rises within each probe's slack must not add up over the run.
if alive "$BRIDGE_PID"; then
  snapshot "$BRIDGE_PID" END
  row "all, main bridge" "from warm-up to the end: threads $WARM_THREADS -> $END_THREADS, descriptors $WARM_FDS -> $END_FDS, resident memory $(kib_to_mib "$WARM_RSS") -> $(kib_to_mib "$END_RSS") MiB" \
    "no more threads, +$FD_SLACK descriptors, +$((RSS_SLACK_KB / 1024)) MiB" \
    $((END_THREADS <= WARM_THREADS && END_FDS <= WARM_FDS + FD_SLACK && END_RSS <= WARM_RSS + RSS_SLACK_KB))
fi

echo
echo "RovOvuConn chaos probes$( ((SHORT)) && echo ' (short)'): pool cap $MAX_CONNS, wait bound $WAIT_MS ms," \
  "PostgreSQL $("$PG_BIN/postgres" --version | awk '{print $3}') with max_connections $(psql_su -c 'SHOW max_connections'), $(nproc) cores, $(secs $(($(now_ms) - STARTED))) s"
echo
print_table
echo
if ((FAULTS)); then
  echo "$FAULTS FAULT(s)"
  exit 1
fi
echo "all limits held"
