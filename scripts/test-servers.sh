# Sourced by scripts/test and the benchmarks: starts the test database servers on
# loopback with throw-away data directories and free ports, exports their
# connection strings, and stops them (by process id) on every way out.
#
# After sourcing: start_postgres; TAVRIN_TEST_POSTGRES is then set.

TAVRIN_SERVERS_DIR="$(mktemp -d /tmp/tavrin-servers.XXXXXX)"
chmod 755 "$TAVRIN_SERVERS_DIR"
# The database servers run as their own users and write logs and sockets here.
if [ "$(id -u)" -eq 0 ] && id postgres >/dev/null 2>&1; then chown postgres:postgres "$TAVRIN_SERVERS_DIR"; fi
_tavrin_pg_data=""
_tavrin_pg_bin=""

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

_as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

start_postgres() {
  _tavrin_pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$_tavrin_pg_bin" ]; then
    echo "start_postgres: PostgreSQL server binaries not found" >&2
    return 1
  fi
  _tavrin_pg_data="$TAVRIN_SERVERS_DIR/pg"
  mkdir -p "$_tavrin_pg_data"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$_tavrin_pg_data"; fi
  local port
  port="$(free_port)"
  _as_postgres "$_tavrin_pg_bin/initdb" -D "$_tavrin_pg_data" -U postgres --auth=trust -E UTF8 >"$TAVRIN_SERVERS_DIR/initdb.log" 2>&1
  _as_postgres "$_tavrin_pg_bin/pg_ctl" -D "$_tavrin_pg_data" -l "$TAVRIN_SERVERS_DIR/pg.log" -w -t 60 \
    -o "-h 127.0.0.1 -p $port -k $TAVRIN_SERVERS_DIR -c fsync=off -c max_connections=200" start >/dev/null
  export TAVRIN_TEST_POSTGRES="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
  export TAVRIN_TEST_POSTGRES_PORT="$port"
  echo "postgres started on 127.0.0.1:$port"
}

stop_servers() {
  if [ -n "$_tavrin_pg_data" ] && [ -f "$_tavrin_pg_data/postmaster.pid" ]; then
    local pid
    pid="$(head -n 1 "$_tavrin_pg_data/postmaster.pid")"
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$TAVRIN_SERVERS_DIR"
}
