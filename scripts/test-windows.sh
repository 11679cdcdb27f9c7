#!/usr/bin/env bash
# Builds RovOvuConn for 64-bit Windows (the same code as the shipped 32-bit build) and
# checks it under wine64, headless, in a throwaway Wine prefix:
#   - "version" prints exactly the JSON record's bytes ("\n" line ends, also on standard
#     error) and exits 0 even when its output cannot be written; an unknown option exits 2;
#   - install (service and event source in the registry), a second install fails with its
#     reason, start as a service, a real trade request from Linux over TCP answered from a
#     throwaway PostgreSQL, stop, restart, unknown action, uninstall;
#   - a production build run from the console writes "I: "/"E: " lines and stops on Ctrl+C;
#   - with "metrics_listen" configured, /metrics and /healthz answer over HTTP and count a trade;
#   - a production build running as the service updates itself from a local update
#     repository: its file is replaced, the old one removed or hidden, the service restarted.
#
#   scripts/test-windows.sh
#
# Needs the packages of scripts/install-deps.sh --windows and the Linux tools ecr-client,
# kst-keytool and kst-sign (built into $ROVOVU_HOST_BUILD, default build/, when missing).
# Environment: ROVOVU_WIN64_BUILD (default build-win64), ROVOVU_HOST_BUILD (default build).
set -euo pipefail
source "$(dirname "$0")/windows-common.sh"
source "$ROOT/scripts/lib/pg.sh"
cd "$ROOT"

TRIPLET=x86_64-w64-mingw32
BUILD="${ROVOVU_WIN64_BUILD:-$ROOT/build-win64}"
HOST_BUILD="${ROVOVU_HOST_BUILD:-$ROOT/build}"
WINE=/usr/lib/wine/wine64
SERVICE=RovOvuService
NEW_VERSION=rovovu.1.0.1.10   # published by the local update repository

WORK="$(mktemp -d /tmp/rovovu-wine.XXXXXX)"
chmod 755 "$WORK"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
HTTP_PID=""
PG_DATA="$WORK/pg/data"

cleanup() {
  set +e
  "${WINE%/*}/wineserver" -k 2>/dev/null
  [ -n "$HTTP_PID" ] && kill "$HTTP_PID" 2>/dev/null
  [ -d "$PG_DATA" ] && pg_cluster_down "$PG_DATA" immediate
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  # The bridge's last output, for the reason.
  [ -s "$WORK/last.err" ] && tail -n 4 "$WORK/last.err" | sed 's/^/      | /'
  return 0
}
# check <description> <command...>: the command's status decides.
check() {
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Waits up to $2 seconds for a TCP listener on 127.0.0.1:$1.
wait_listening() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# --- host tools and the throwaway forecourt database --------------------------------
host_tools() {
  if [ ! -x "$HOST_BUILD/ecr-client" ] || [ ! -x "$HOST_BUILD/kst-sign" ] || [ ! -x "$HOST_BUILD/kst-keytool" ]; then
    [ -f "$HOST_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$HOST_BUILD" -G Ninja >/dev/null
    cmake --build "$HOST_BUILD" --target ecr-client kst-sign kst-keytool >/dev/null
  fi
}

PG_PASSWORD="wine-test-secret"
start_database() {
  PG_PORT="$(free_port)"
  PG_SUPER_PASSWORD="$PG_PASSWORD" pg_cluster_up "$PG_DATA" "$WORK/pg" "$WORK/pg/server.log" "$PG_PORT" -c fsync=off
  psql_super postgres -c "CREATE ROLE ssfdbuser LOGIN PASSWORD '$PG_PASSWORD'" >/dev/null
  psql_super postgres -c "CREATE DATABASE vureravoded" >/dev/null
  psql_super vureravoded -f "$ROOT/tests/fixtures/forecourt-schema.sql" >/dev/null
  psql_super vureravoded -f "$ROOT/tests/fixtures/forecourt.sql" >/dev/null
  psql_super vureravoded -c "GRANT ALL ON ALL TABLES IN SCHEMA public TO ssfdbuser;
    GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO ssfdbuser" >/dev/null
}
psql_super() { pg_psql "$WORK/pg" "$PG_PORT" -d "$@"; }

# A folder with the executable, the DLLs it needs and the password file libpq reads
# beside it (the bridge's deployment layout).
make_install_dir() {
  local dir="$1" exe="$2" prefix
  prefix="$(win_deps_prefix "$TRIPLET")"
  mkdir -p "$dir"
  cp "$exe" "$dir/RovOvuConn.exe"
  cp "$prefix/bin/libpq.dll" /usr/$TRIPLET/bin/libgcrypt-20.dll /usr/$TRIPLET/bin/libgpg-error-0.dll "$dir/"
  {
    echo "127.0.0.1:$PG_PORT:vureravoded:postgres:$PG_PASSWORD"
    echo "127.0.0.1:$PG_PORT:vureravoded:ssfdbuser:$PG_PASSWORD"
  } >"$dir/pgpass.conf"
}

# Runs the bridge under Wine with a time limit; stdout, stderr and status land in $WORK/last.*.
run_bridge() {
  local dir="$1"; shift
  set +e
  (cd "$dir" && timeout 120 "$WINE" ./RovOvuConn.exe "$@" >"$WORK/last.out" 2>"$WORK/last.err" </dev/null)
  echo $? >"$WORK/last.status"
  set -e
}
last_status() { cat "$WORK/last.status"; }
last_err_has() { grep -qF -- "$1" "$WORK/last.err"; }

# Wine's tools write Windows line ends; the carriage returns are dropped.
service_state() { "$WINE" sc query "$SERVICE" 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
service_reg() {
  "$WINE" reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$SERVICE" 2>/dev/null | tr -d '\r' | grep -E '^ +[A-Za-z]+ +REG_' || true
}
event_source_reg() {
  "$WINE" reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$SERVICE" 2>/dev/null |
    tr -d '\r' | grep -E '^ +[A-Za-z]+ +REG_' || true
}
wait_state() {
  local want="$1" i
  for ((i = 0; i < 60; i++)); do
    [ "$(service_state)" = "$want" ] && return 0
    sleep 0.5
  done
  return 1
}
# Linux process ids of Windows processes started from $1 (the installed executable).
bridge_pids() { pgrep -f "$(basename "$(dirname "$1")").RovOvuConn.exe" | sort | tr '\n' ' ' || true; }

no_carriage_return() { ! grep -q $'\r' "$1"; }
not_listening() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
no_line() { ! grep -q -- "$1" "$2"; }
# attrib prints the attribute letters, then the Windows path (Z: is the Linux root).
old_file_hidden() { "$WINE" cmd /c attrib "Z:${1//\//\\}" 2>/dev/null | tr -d '\r' | grep -qE '^[A-Z ]*H[A-Z ]*Z:'; }

# ecr-client exits 0 only for response code 000; the reply must carry sales rows.
trade_ok() {
  "$HOST_BUILD/ecr-client" --port 9000 --timeout 10 trade >"$WORK/trade.out" 2>&1 &&
    grep -q '^Response: 000 OK' "$WORK/trade.out" && grep -qE '^[1-9][0-9]* sales?' "$WORK/trade.out" ||
    { sed 's/^/      > /' "$WORK/trade.out"; return 1; }
}

# --- builds -----------------------------------------------------------------------------
host_tools
start_database
HTTP_PORT="$(free_port)"

win_build "$TRIPLET" "$BUILD" -DROVOVU_RUN_MODE=DEV -DROVOVU_KEY_FILE= -DROVOVU_UPDATE_PUBLIC_KEY= \
  -DROVOVU_DB_PORT="$PG_PORT"
cp "$BUILD/RovOvuConn.exe" "$WORK/dev.exe"

# The production build: its own key set, the local update repository and its signing key.
"$HOST_BUILD/kst-keytool" generate "$WORK/prod.keys" "$WORK/prod.table" >/dev/null
"$HOST_BUILD/kst-sign" keygen "$WORK/update.key" >/dev/null
UPDATE_PUB="$("$HOST_BUILD/kst-sign" pubkey "$WORK/update.key")"
prod_build() {
  win_build "$TRIPLET" "$BUILD" -DROVOVU_RUN_MODE=PROD -DROVOVU_KEY_FILE="$WORK/prod.keys" \
    -DROVOVU_DB_PORT="$PG_PORT" -DROVOVU_UPDATE_VERSION_URL="http://127.0.0.1:$HTTP_PORT/version.json" "$@"
}
UPDATABLE=yes
if ! prod_build -DROVOVU_UPDATE_PUBLIC_KEY="$UPDATE_PUB"; then
  # Still check the console logging with a build that takes no updates.
  fail "production build with the update key"
  UPDATABLE=no
  prod_build -DROVOVU_UPDATE_PUBLIC_KEY=
fi
cp "$BUILD/RovOvuConn.exe" "$WORK/prod.exe"

DEV_DIR="$WORK/dev"
PROD_DIR="$WORK/prod"
make_install_dir "$DEV_DIR" "$WORK/dev.exe"
make_install_dir "$PROD_DIR" "$WORK/prod.exe"

echo "--- Wine prefix"
# One persistent Wine server for the whole run: otherwise it ends between commands, and
# each restart of its service manager would start the automatic-start service by itself.
# No Wine process may hold this script's output open, hence /dev/null everywhere.
# The prefix is made first and left to settle; starting the persistent server while it is
# being made ends with two service managers. Service processes inherit the service
# manager's standard error: services.log.
"$WINE" wineboot -i </dev/null >/dev/null 2>&1 || true
"${WINE%/*}/wineserver" -w
"${WINE%/*}/wineserver" -p </dev/null >/dev/null 2>&1 || fail "persistent Wine server"
"$WINE" cmd /c exit </dev/null >/dev/null 2>"$WORK/services.log" || true

# --- command line ----------------------------------------------------------------------
echo "--- command line"
run_bridge "$DEV_DIR" version
check "version exits 0" test "$(last_status)" = 0
check "version prints the JSON record" python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
assert list(r) == ["build_date", "os_type", "version", "path"], r
assert r["os_type"] == "windows" and r["version"] == "rovovu.1.0.1.4", r' "$WORK/last.out"
check "version output is indented by four blanks" grep -qE $'^    "os_type": "windows",$' "$WORK/last.out"
check "version output is exactly the record's bytes, lines ending in \\n alone" python3 -c '
import json, sys
data = open(sys.argv[1], "rb").read()
assert b"\r" not in data, data
assert data == (json.dumps(json.loads(data), indent=4) + "\n").encode(), data' "$WORK/last.out"
check "standard-logger lines end in \\n alone" no_carriage_return "$WORK/last.err"

# Writes that fail are dropped: the record still ends with status 0.
run_with_failing_output() {
  (cd "$DEV_DIR" && timeout 120 python3 -c '
import os, subprocess, sys
if sys.argv[1] == "pipe":
    r, w = os.pipe()
    os.close(r)  # nobody reads: every write fails
else:
    w = os.open("/dev/full", os.O_WRONLY)  # every write fails for lack of space
sys.exit(subprocess.run(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=w, stderr=w).returncode)' "$1" "$WINE" ./RovOvuConn.exe version)
}
check "version into a pipe nobody reads exits 0" run_with_failing_output pipe
check "version into a full device exits 0" run_with_failing_output full

run_bridge "$DEV_DIR" -nosuchoption
check "an unknown option exits 2" test "$(last_status)" = 2

# --- service control -----------------------------------------------------------------------
echo "--- service control"
run_bridge "$DEV_DIR" -port 9999 install
check "install exits 0" test "$(last_status)" = 0
check "install: Operation install OK" last_err_has "Operation install OK"
reg="$(service_reg)"
check "service registered to start automatically" grep -q 'Start[[:space:]]*REG_DWORD[[:space:]]*0x2' <<<"$reg"
check "service runs the executable without arguments" \
  grep -qE 'ImagePath[[:space:]]+REG_(EXPAND_)?SZ[[:space:]]+"[A-Z]:\\.*\\dev\\RovOvuConn.exe"$' <<<"$reg"
check "service display name" grep -q 'DisplayName[[:space:]]*REG_SZ[[:space:]]*Kestrani Oil Bridge Connection$' <<<"$reg"
check "service description" grep -q 'Description[[:space:]]*REG_SZ[[:space:]]*Kestrani Oil bridge service$' <<<"$reg"
src="$(event_source_reg)"
check "event source registered" grep -q 'TypesSupported[[:space:]]*REG_DWORD[[:space:]]*0x7' <<<"$src"

run_bridge "$DEV_DIR" install
check "second install exits 0" test "$(last_status)" = 0
check "second install fails with its reason" \
  last_err_has "Operation install Fail, Failed to install Kestrani Oil Bridge Connection: service RovOvuService already exists"

run_bridge "$DEV_DIR" start
check "start: Operation start OK" last_err_has "Operation start OK"
check "the service is running" wait_state RUNNING
check "the service listens on the default port 9000" wait_listening 9000 30
check "a trade request over TCP gets its reply from PostgreSQL" trade_ok
[ -f "$WORK/trade.out" ] && sed 's/^/    /' "$WORK/trade.out" | head -12

run_bridge "$DEV_DIR" stop
check "stop: Operation stop OK" last_err_has "Operation stop OK"
check "stop waits until the service has stopped" test "$(service_state)" = STOPPED
check "the listener is gone after stop" not_listening 9000

run_bridge "$DEV_DIR" stop
check "stopping a stopped service fails with its reason" last_err_has "Operation stop Fail, Failed to stop Kestrani Oil Bridge Connection: "

run_bridge "$DEV_DIR" start
wait_state RUNNING || true
before="$(bridge_pids "$DEV_DIR/RovOvuConn.exe")"
run_bridge "$DEV_DIR" restart
check "restart: Operation restart OK" last_err_has "Operation restart OK"
check "the service runs after restart" wait_state RUNNING
after="$(bridge_pids "$DEV_DIR/RovOvuConn.exe")"
check "restart replaced the service process ($before-> $after)" test -n "$after" -a "$before" != "$after"
check "the restarted service listens" wait_listening 9000 30
check "a trade request after restart" trade_ok

run_bridge "$DEV_DIR" Start
check "an unknown action is rejected" last_err_has "Operation Start Fail, Unknown action Start"
check "an unknown action exits 0" test "$(last_status)" = 0

run_bridge "$DEV_DIR" stop
run_bridge "$DEV_DIR" uninstall
check "uninstall: Operation uninstall OK" last_err_has "Operation uninstall OK"
check "the service is gone" test -z "$(service_reg)"
check "the event source is gone" test -z "$(event_source_reg)"
run_bridge "$DEV_DIR" uninstall
check "uninstalling again fails with its reason" last_err_has "Operation uninstall Fail, Failed to uninstall Kestrani Oil Bridge Connection: "

# --- production logging from the console ------------------------------------------------
echo "--- production build from the console"
# Port 9000 is taken, so the listener fails after the service logger is set: an "E: " line.
python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 9000)); s.listen(); time.sleep(60)' &
BLOCKER=$!
wait_listening 9000 10 || true
(cd "$PROD_DIR" && exec "$WINE" ./RovOvuConn.exe >"$WORK/console.out" 2>"$WORK/console.err" </dev/null) &
CONSOLE=$!
for _ in $(seq 1 100); do grep -q '^E: ' "$WORK/console.err" 2>/dev/null && break; sleep 0.2; done
kill -INT "$CONSOLE" 2>/dev/null || true
console_status=0
for _ in $(seq 1 50); do kill -0 "$CONSOLE" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$CONSOLE" 2>/dev/null; then kill "$CONSOLE"; console_status=timeout; else wait "$CONSOLE" || console_status=$?; fi
kill "$BLOCKER" 2>/dev/null || true
sed 's/^/    /' "$WORK/console.err"
check "banner on the standard logger" grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} INFO Kestrani Oil Socket Bridge ' "$WORK/console.err"
check "I: line with the time and no level word" grep -qE '^I: [0-9]{2}:[0-9]{2}:[0-9]{2} Bridge Server Listening 0\.0\.0\.0:9000'$'\r''?$' "$WORK/console.err"
check "E: line with the time" grep -qE '^E: [0-9]{2}:[0-9]{2}:[0-9]{2} Listener listen tcp 0\.0\.0\.0:9000: ' "$WORK/console.err"
check "no debug lines in production" no_line 'Debug ' "$WORK/console.err"
check "console lines end in \\n alone" no_carriage_return "$WORK/console.err"
check "Ctrl+C stops the run: I: KstConn  stopping!" grep -qE '^I: [0-9:]{8} KstConn  stopping!'$'\r''?$' "$WORK/console.err"
check "the console run ends with status 0 after Ctrl+C" test "$console_status" = 0

# --- metrics endpoint ------------------------------------------------------------------------
echo "--- metrics endpoint from the console"
METRICS_PORT="$(free_port)"
ECR_PORT="$(free_port)"
printf '{"bind_ip": "127.0.0.1", "metrics_listen": "127.0.0.1:%s"}\n' "$METRICS_PORT" >"$DEV_DIR/metrics.json"
(cd "$DEV_DIR" && exec "$WINE" ./RovOvuConn.exe -config metrics.json -port "$ECR_PORT" \
  >"$WORK/metrics.out" 2>"$WORK/metrics.err" </dev/null) &
METRICS_RUN=$!
check "metrics: the endpoint listens" wait_listening "$METRICS_PORT" 30
wait_listening "$ECR_PORT" 30 || true
"$HOST_BUILD/ecr-client" --port "$ECR_PORT" --timeout 10 trade >"$WORK/trade.out" 2>&1 || true
python3 - "$METRICS_PORT" "$WORK/scrape" <<'PY' || true
import sys, urllib.request, urllib.error
port, out = sys.argv[1], sys.argv[2]
for path in ("metrics", "healthz"):
    try:
        r = urllib.request.urlopen(f"http://127.0.0.1:{port}/{path}", timeout=10)
        status, head, body = r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        status, head, body = e.code, e.headers.get("Content-Type", ""), e.read()
    open(f"{out}.{path}", "wb").write(f"{status}\n{head}\n".encode() + body)
PY
check "metrics: /metrics answers 200 in the text format" \
  test "$(head -n 2 "$WORK/scrape.metrics" 2>/dev/null)" = $'200\ntext/plain; version=0.0.4'
check "metrics: the trade is counted" \
  grep -qxF 'rovovu_requests_total{operation="VEM",command="trade",code="000"} 1' "$WORK/scrape.metrics"
check "metrics: build info of the Windows build" grep -q '^rovovu_build_info{.*run_mode="DEV"} 1$' "$WORK/scrape.metrics"
check "metrics: /healthz answers 200 ok" test "$(cat "$WORK/scrape.healthz" 2>/dev/null)" = $'200\ntext/plain; charset=utf-8\nok'
kill -INT "$METRICS_RUN" 2>/dev/null || true
for _ in $(seq 1 50); do kill -0 "$METRICS_RUN" 2>/dev/null || break; sleep 0.2; done
kill "$METRICS_RUN" 2>/dev/null || true
wait "$METRICS_RUN" 2>/dev/null || true

# --- self-update of the running service ----------------------------------------------------
echo "--- self-update"
if [ "$UPDATABLE" = no ]; then
  fail "self-update not checked: no production build with an update key"
  echo; echo "test-windows: $failures check(s) failed"; exit 1
fi
REPO="$WORK/repo"
mkdir -p "$REPO"
cp "$WORK/dev.exe" "$WORK/RovOvuConn.exe"
KST_SIGN="$HOST_BUILD/kst-sign" scripts/publish-update.sh "$REPO" "http://127.0.0.1:$HTTP_PORT" \
  "$NEW_VERSION" "$WORK/RovOvuConn.exe" "$WORK/update.key" >/dev/null
python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1 --directory "$REPO" >"$WORK/http.log" 2>&1 &
HTTP_PID=$!
wait_listening "$HTTP_PORT" 10

run_bridge "$PROD_DIR" install
run_bridge "$PROD_DIR" start
check "the production service runs" wait_state RUNNING
old_pids="$(bridge_pids "$PROD_DIR/RovOvuConn.exe")"
# The update task waits a minute after the run begins, then downloads, replaces, restarts.
replaced=no
for _ in $(seq 1 60); do
  if cmp -s "$PROD_DIR/RovOvuConn.exe" "$WORK/dev.exe"; then replaced=yes; break; fi
  sleep 2
done
check "the executable was replaced by the published image" test "$replaced" = yes
check "the image and its signature were downloaded" grep -q "GET /$NEW_VERSION/RovOvuConn.exe.sig" "$WORK/http.log"
check "no .new file is left" test ! -e "$PROD_DIR/.RovOvuConn.exe.new"
old_left="$(ls -A "$PROD_DIR" | grep -c '^\.RovOvuConn\.exe\.old$' || true)"
if [ "$old_left" = 1 ]; then
  check "the old executable is hidden" old_file_hidden "$PROD_DIR/.RovOvuConn.exe.old"
else
  pass "the old executable was removed"
fi
restarted=no
for _ in $(seq 1 40); do
  new_pids="$(bridge_pids "$PROD_DIR/RovOvuConn.exe")"
  if [ "$(service_state)" = RUNNING ] && [ -n "$new_pids" ] && [ "$new_pids" != "$old_pids" ]; then restarted=yes; break; fi
  sleep 1
done
check "the restart command restarted the service ($old_pids-> ${new_pids:-})" test "$restarted" = yes
check "the restarted service listens" wait_listening 9000 30
check "the restarted service answers a trade request" trade_ok
run_bridge "$PROD_DIR" stop
run_bridge "$PROD_DIR" uninstall

echo
if ((failures)); then
  echo "--- service processes' standard error (last lines)"
  tail -n 20 "$WORK/services.log" | sed 's/^/    /'
  echo "test-windows: $failures check(s) failed"
  exit 1
fi
echo "test-windows: all checks passed"
