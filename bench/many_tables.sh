#!/usr/bin/env bash
# A database of many small tables, PostgreSQL -> PostgreSQL: tavrin (defaults)
# against `pg_dump | psql` on the same data in the same run, with tavrin's time
# to its first written row; then the same tables SQLite -> PostgreSQL, tavrin
# against pgloader. Every table has a key, an index, a foreign key to a
# shared parent and one to the table before it. After each run the contents of
# every table are compared on both sides (into PostgreSQL from SQLite, the row
# counts).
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

dst=$(newdb many_dump)
t_dump=$(seconds sh -c "pg_dump '$src' | psql -X -q '$dst'")
echo "pg_dump | psql: ${t_dump}s"
pg_same "$src" "$dst" "pg_dump | psql"

dst=$(newdb many_tavrin)
r1=$(tavrin_run "tavrin defaults" "$src" "$dst"); echo "$r1"
pg_same "$src" "$dst" "tavrin"
echo "ratio tavrin / pg_dump|psql: $(ratio "$(json_field "$r1" seconds)" "$t_dump")   (goal <= 1.5)"
echo "first row written after $(json_field "$r1" first_row_seconds)s   (goal <= 2)"

echo "== SQLite -> PostgreSQL, the same tables"
tavrin_run "into SQLite" "$src" "sqlite://$work/many.db" >/dev/null
dst=$(newdb many_sqlite_tavrin)
r2=$(tavrin_run "tavrin defaults" "sqlite://$work/many.db" "$dst"); echo "$r2"
sqlite_pg_same "$work/many.db" "$dst" "tavrin"
dst=$(newdb many_pgloader)
if t_pgl=$(seconds timeout 1800 pgloader --dynamic-space-size 4096 --quiet "sqlite://$work/many.db" "$dst"); then
  echo "pgloader --dynamic-space-size 4096: ${t_pgl}s"
  echo "ratio tavrin / pgloader: $(ratio "$(json_field "$r2" seconds)" "$t_pgl")"
else
  echo "pgloader failed or took over 30 minutes"
fi
