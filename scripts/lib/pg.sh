# PostgreSQL plumbing shared by the scripts: the tools run as the postgres user, free
# ports, and a throwaway cluster on 127.0.0.1 brought up and down. Source it; it sets
# PG_BIN (the PostgreSQL 15 tools, else the newest installed) unless the caller has.

if [ -z "${PG_BIN:-}" ]; then
  PG_BIN=/usr/lib/postgresql/15/bin
  [ -d "$PG_BIN" ] || PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
fi

# Runs a command as the postgres user when this script runs as root: the PostgreSQL
# tools refuse root.
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
# What a person types for the same (for hints printed to the user).
as_postgres_text() {
  if [ "$(id -u)" -eq 0 ]; then echo "runuser -u postgres --"; fi
}

# Something listens on 127.0.0.1:PORT.
port_in_use() {
  if command -v ss >/dev/null 2>&1 && ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; then
    return 0
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# port_bound PORT: whether any local TCP socket holds PORT, in any state. A port our own
# connections use as their ephemeral end cannot be bound by a server either.
port_bound() {
  command -v ss >/dev/null 2>&1 && ss -Htan "sport = :$1" 2>/dev/null | grep -q .
}

# free_port [FROM]: the first port from FROM upwards that no socket holds; without FROM,
# one the system hands out.
free_port() {
  if [ $# -eq 0 ]; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
    return
  fi
  local p=$1
  while port_in_use "$p" || port_bound "$p"; do p=$((p + 1)); done
  echo "$p"
}

# pg_cluster_up DATA SOCKET_DIR LOG PORT [SERVER_OPTION...]
# Makes a cluster in DATA (superuser postgres, password PG_SUPER_PASSWORD when set, local
# connections trusted, TCP with scram-sha-256) and starts it on 127.0.0.1:PORT with its
# socket in SOCKET_DIR and its log (initdb's output first) in LOG. Status 1: initdb
# failed; 2: the server did not start. Either way LOG tells why.
pg_cluster_up() {
  local data="$1" sock="$2" log="$3" port="$4" pwfile=""
  shift 4
  mkdir -p "$data" "$sock" "$(dirname "$log")"
  : >"$log"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data" "$sock" "$log"; fi
  if [ -n "${PG_SUPER_PASSWORD:-}" ]; then
    pwfile="$sock/.pwfile"
    (umask 077 && printf '%s\n' "$PG_SUPER_PASSWORD" >"$pwfile")
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi
  fi
  as_postgres "$PG_BIN/initdb" -D "$data" -U postgres ${pwfile:+--pwfile "$pwfile"} --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync >>"$log" 2>&1
  local status=$?
  [ -z "$pwfile" ] || rm -f "$pwfile"
  [ "$status" -eq 0 ] || return 1
  as_postgres "$PG_BIN/pg_ctl" -D "$data" -l "$log" -w -t 60 \
    -o "-p $port -k $sock -c listen_addresses=127.0.0.1 $*" start >/dev/null || return 2
}

# pg_cluster_down DATA [immediate]: stops the cluster, fast (falling back to immediate) or
# at once; a cluster that is not running is no error.
pg_cluster_down() {
  if [ "${2:-fast}" = fast ]; then
    as_postgres "$PG_BIN/pg_ctl" -D "$1" stop -m fast -w >/dev/null 2>&1 && return 0
  fi
  as_postgres "$PG_BIN/pg_ctl" -D "$1" stop -m immediate -w >/dev/null 2>&1 || true
}

# pg_psql SOCKET_DIR PORT [PSQL_ARGS...]: psql as the superuser over the cluster's socket,
# stopping at the first error.
pg_psql() {
  local sock="$1" port="$2"
  shift 2
  as_postgres "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres "$@"
}
