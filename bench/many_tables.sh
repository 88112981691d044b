#!/usr/bin/env bash
# A database of many small tables, PostgreSQL -> PostgreSQL: tavrin (defaults)
# against `pg_dump | psql` on the same data in the same run, with tavrin's time
# to its first written row. Every table has a key, an index, a foreign key to a
# shared parent and one to the table before it. The contents of every table are
# compared on both sides after each run.
# Scale: TAVRIN_BENCH_TABLES tables (default 1,000) of 100 to
# TAVRIN_BENCH_MAX_ROWS rows each (default 10,000).
source "$(dirname "$0")/common.sh"
source "$root/scripts/test-servers.sh"
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT

tables="${TAVRIN_BENCH_TABLES:-1000}"
max_rows="${TAVRIN_BENCH_MAX_ROWS:-10000}"

build_release
start_postgres
pg="postgres://postgres@127.0.0.1:$TAVRIN_TEST_POSTGRES_PORT"
psqlq() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }
newdb() { psqlq "$pg/postgres" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"; echo "$pg/$1?sslmode=disable"; }

echo "== generating $tables tables of 100 to $max_rows rows"
src=$(newdb many_src)
psqlq "$src" <<SQL
CREATE TABLE parent (id int PRIMARY KEY, name text NOT NULL);
INSERT INTO parent SELECT g, 'parent ' || g FROM generate_series(1, 1000) g;
DO \$\$
DECLARE
  n int;
BEGIN
  FOR i IN 1..$tables LOOP
    -- 100 to max_rows rows, spread over the tables.
    n := 100 + (i * 7919) % ($max_rows - 99);
    EXECUTE format('CREATE TABLE t%s (id bigint PRIMARY KEY, parent_id int NOT NULL REFERENCES parent (id), '
                   'prev_id bigint%s, label text, amount numeric(12,2), created timestamptz)',
                   i, CASE WHEN i > 1 THEN format(' REFERENCES t%s (id)', i - 1) ELSE '' END);
    EXECUTE format('CREATE INDEX t%s_parent ON t%s (parent_id)', i, i);
    EXECUTE format('INSERT INTO t%s SELECT g, 1 + g %% 1000, CASE WHEN %s > 1 THEN 1 + g %% 100 END, '
                   '''row '' || g, (g * 7) %% 100000 / 100.0, ''2024-01-01''::timestamptz + g * interval ''1 minute'' '
                   'FROM generate_series(1, %s) g', i, i, n);
  END LOOP;
END
\$\$;
VACUUM ANALYZE;
SQL
psql -X -At "$src" -c "SELECT count(*), sum(n_live_tup) FROM pg_stat_user_tables" |
  awk -F'|' '{print "source:", $1, "tables,", $2, "rows"}'

# A digest of every table's contents, in key order: one statement over all
# tables, built from the source's catalog.
digest() {
  psql -X -At "$src" -c "SELECT string_agg(format('SELECT %L, md5(string_agg(x::text, '''' ORDER BY id)) FROM %I x',
      relname, relname), ' UNION ALL ') || ' ORDER BY 1' FROM pg_class
    WHERE relnamespace = 'public'::regnamespace AND relkind = 'r'" | psql -X -At "$1" | md5sum
}
want=$(digest "$src")
check() {
  local got
  got=$(digest "$1")
  if [ "$got" != "$want" ]; then echo "CONTENT MISMATCH in $2"; exit 1; fi
  echo "content of $2: same as the source"
}

dst=$(newdb many_dump)
t_dump=$(seconds sh -c "pg_dump '$src' | psql -X -q '$dst'")
echo "pg_dump | psql: ${t_dump}s"
check "$dst" "pg_dump | psql"

dst=$(newdb many_tavrin)
r1=$(tavrin_run "tavrin defaults" "$src" "$dst"); echo "$r1"
check "$dst" "tavrin"
echo "ratio tavrin / pg_dump|psql: $(ratio "$(json_field "$r1" seconds)" "$t_dump")   (goal <= 1.5)"
echo "first row written after $(json_field "$r1" first_row_seconds)s   (goal <= 2)"
