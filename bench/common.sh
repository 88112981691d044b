# Shared by the benchmark scripts: builds the release binary, and times commands.
set -euo pipefail
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
rows="${TAVRIN_BENCH_ROWS:-1000000}"
work="$(mktemp -d /tmp/tavrin-bench.XXXXXX)"
chmod 755 "$work"

build_release() {
  "$root/scripts/deps"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target tavrin >/dev/null
  tavrin="$root/build/release/cmd/tavrin/tavrin"
}

# Generates the benchmark SQLite database at $1 with $rows rows in the main table.
gen_sqlite() {
  rm -f "$1"
  { echo "CREATE TABLE n (v INTEGER); INSERT INTO n VALUES ($rows);"; cat "$bench_dir/gen_sqlite.sql"; } | sqlite3 "$1" >/dev/null
}

# seconds COMMAND...: runs the command and prints its wall time in seconds.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.2f}')"
}

# peak_mb COMMAND...: runs the command and prints its peak resident memory in MB.
peak_mb() {
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" >/dev/null 2>&1 || true
  python3 -c "print(f'{int(open(\"$work/time.out\").read().split()[-1]) / 1024:.0f}')"
}

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# After start_postgres: psqlq runs psql quietly, stopping at the first error;
# newdb NAME makes a fresh database NAME on that server and prints its URL.
psqlq() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }
newdb() {
  local server="postgres://postgres@127.0.0.1:$TAVRIN_TEST_POSTGRES_PORT"
  psqlq "$server/postgres" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"
  echo "$server/$1?sslmode=disable"
}

# pg_digest CATALOG DB: a digest of the contents of DB's tables of the public
# schema that CATALOG (a database URL) has, each table's rows in the order of
# their text.
pg_digest() {
  psql -X -At "$1" -c "SELECT string_agg(format('SELECT %L, md5(string_agg(x::text, '''' ORDER BY x::text)) FROM %I x',
      relname, relname), ' UNION ALL ') || ' ORDER BY 1' FROM pg_class
    WHERE relnamespace = 'public'::regnamespace AND relkind IN ('r', 'p') AND NOT relispartition" |
    psql -X -At "$2" | md5sum
}

# pg_same SOURCE DB LABEL: stops the benchmark unless every table of SOURCE has
# the same rows in DB.
pg_same() {
  if [ "$(pg_digest "$1" "$1")" != "$(pg_digest "$1" "$2")" ]; then
    echo "CONTENT MISMATCH in $3"
    exit 1
  fi
  echo "content of $3: same as the source"
}

# sqlite_pg_same FILE DB LABEL: stops the benchmark unless DB has every table of
# the SQLite file, with as many rows.
sqlite_pg_same() {
  local t want got
  for t in $(sqlite3 "$1" "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"); do
    want=$(sqlite3 "$1" "SELECT count(*) FROM \"$t\"")
    got=$(psql -X -At "$2" -c "SELECT count(*) FROM \"$t\"" 2>&1 || true)
    if [ "$got" != "$want" ]; then
      echo "ROW COUNT MISMATCH in $3: table $t has $want rows in the source, $got in the copy"
      exit 1
    fi
  done
  echo "row counts of $3: same as the source"
}

# tavrin_run LABEL SOURCE TARGET [key=value ...] [--analyze [--plan-out FILE]]: one
# migration through the service (see tavrin_run.py).
tavrin_run() {
  local label="$1" src="$2" dst="$3"
  shift 3
  local sets=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --during) sets+=(--during "$2"); shift 2 ;;
      --watch) sets+=(--watch "$2"); shift 2 ;;
      --analyze) sets+=(--analyze); shift ;;
      --plan-out) sets+=(--plan-out "$2"); shift 2 ;;
      *) sets+=(--set "$1"); shift ;;
    esac
  done
  python3 "$bench_dir/tavrin_run.py" --tavrin "$tavrin" --label "$label" --source "$src" --target "$dst" "${sets[@]}"
}

json_field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }
