#!/usr/bin/env bash
# Whole migrations into PostgreSQL against peers measured in the same run on the
# same data:
#   SQLite -> PostgreSQL: tavrin (defaults; bulk copy, pipelined, with 2 table workers
#   and 2 key-range segments per table) vs pgloader
#   PostgreSQL -> PostgreSQL: tavrin vs `pg_dump | psql`, and tavrin's data phase vs a
#   raw `COPY ... TO STDOUT | COPY ... FROM STDIN` pipe per table; and what
#   verification (`validate`) adds to tavrin's copy.
# After each tavrin run the copy's contents are compared with the source's
# (into PostgreSQL from SQLite, the row counts).
# Scale: TAVRIN_BENCH_ROWS (default 1,000,000 rows in the main table).
source "$(dirname "$0")/common.sh"
source "$root/scripts/test-servers.sh"
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT

build_release
start_postgres
pg="postgres://postgres@127.0.0.1:$TAVRIN_TEST_POSTGRES_PORT"

# The bulk configuration: COPY that never falls back to upserts, the next batch
# read while one is written, two tables at a time and two key ranges of each;
# more workers than that only contend on a machine of two cores.
bulk="bulk_copy=true async_pipeline=true table_workers=2 segment_workers=2 batch_size=10000"
bulk_label="bulk-copy, pipelined, 2 table workers x 2 segments, batch 10000"

echo "== generating $rows rows"
gen_sqlite "$work/src.db"
ls -la "$work/src.db" | awk '{print "sqlite source:", $5, "bytes"}'

echo "== SQLite -> PostgreSQL"
dst=$(newdb sq_tavrin)
r1=$(tavrin_run "tavrin defaults" "sqlite://$work/src.db" "$dst"); echo "$r1"
sqlite_pg_same "$work/src.db" "$dst" "tavrin defaults"
dst=$(newdb sq_tavrin_bulk)
r2=$(tavrin_run "tavrin $bulk_label" "sqlite://$work/src.db" "$dst" $bulk); echo "$r2"
sqlite_pg_same "$work/src.db" "$dst" "tavrin bulk-copy"
dst=$(newdb sq_pgloader)
t_pgl_default=$( (timeout 1800 pgloader --quiet "sqlite://$work/src.db" "$dst" >"$work/pgloader1.log" 2>&1 && echo ok) || echo failed)
echo "pgloader at its default settings: $t_pgl_default"
dst=$(newdb sq_pgloader2)
t_pgl=$(seconds pgloader --dynamic-space-size 4096 --quiet "sqlite://$work/src.db" "$dst")
m_pgl=$(peak_mb pgloader --dynamic-space-size 4096 --quiet "sqlite://$work/src.db" "$(newdb sq_pgloader3)")
echo "pgloader --dynamic-space-size 4096: ${t_pgl}s, peak ${m_pgl} MB"
echo "ratio tavrin defaults / pgloader: $(ratio "$(json_field "$r1" seconds)" "$t_pgl")   (goal <= 0.35)"
echo "ratio tavrin bulk / pgloader:     $(ratio "$(json_field "$r2" seconds)" "$t_pgl")   (goal <= 0.25)"

echo "== PostgreSQL -> PostgreSQL"
src=$(newdb pg_src)
# The same data, loaded once into PostgreSQL by pgloader's output: copy the sq_pgloader2 tables.
pg_dump "$pg/sq_pgloader2" | psqlq "$src" >/dev/null
# pgloader puts tables in a schema named after the file; move them to public.
schema=$(psql -X -At "$src" -c "select nspname from pg_namespace where nspname not in ('public','pg_catalog','information_schema','pg_toast') and nspname not like 'pg_%' limit 1")
if [ -n "$schema" ]; then
  for t in $(psql -X -At "$src" -c "select tablename from pg_tables where schemaname='$schema'"); do
    psqlq "$src" -c "ALTER TABLE \"$schema\".\"$t\" SET SCHEMA public"
  done
fi
psql -X -At "$src" -c "select relname, n_live_tup from pg_stat_user_tables order by 1" | tr '\n' ' '; echo

# A vacuumed source, as a production database is: the first reader of freshly
# loaded rows would otherwise pay for setting their hint bits.
psqlq "$src" -c "VACUUM ANALYZE" >/dev/null
tables=$(psql -X -At "$src" -c "select tablename from pg_tables where schemaname='public' order by 1")
copy_all() {
  for t in $tables; do
    psql -X -q "$src" -c "COPY \"$t\" TO STDOUT" | psql -X -q "$dst" -c "COPY \"$t\" FROM STDIN"
  done
}
median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"; }

# Each comparison runs three times, alternating the two sides, and compares medians.
t_dump=(); t_whole=(); t_copy=(); t_data=(); t_bulk=()
for i in 1 2 3; do
  dst=$(newdb pg_dump_psql)
  t_dump+=("$(seconds sh -c "pg_dump '$src' | psql -X -q '$dst'")")
  dst=$(newdb pg_tavrin)
  r3=$(tavrin_run "tavrin defaults" "$src" "$dst"); echo "$r3"
  pg_same "$src" "$dst" "tavrin defaults"
  t_whole+=("$(json_field "$r3" seconds)")
  dst=$(newdb pg_tavrin_bulk)
  r6=$(tavrin_run "tavrin $bulk_label" "$src" "$dst" $bulk); echo "$r6"
  pg_same "$src" "$dst" "tavrin bulk"
  t_bulk+=("$(json_field "$r6" seconds)")

  # Data phase only: both sides start from the same pre-created schema.
  dst=$(newdb pg_copy_pipe)
  pg_dump --section=pre-data "$src" | psqlq "$dst" >/dev/null
  t_copy+=("$(seconds copy_all)")
  dst=$(newdb pg_tavrin_data)
  pg_dump --section=pre-data "$src" | psqlq "$dst" >/dev/null
  r4=$(tavrin_run "tavrin data phase, bulk copy, batch 10000" "$src" "$dst" data_only=true bulk_copy=true batch_size=10000)
  echo "$r4"
  pg_same "$src" "$dst" "tavrin data phase"
  t_data+=("$(json_field "$r4" seconds)")
done
echo "pg_dump | psql: ${t_dump[*]} s; tavrin defaults: ${t_whole[*]} s; tavrin bulk: ${t_bulk[*]} s"
echo "ratio tavrin / pg_dump|psql (medians): $(ratio "$(median "${t_whole[@]}")" "$(median "${t_dump[@]}")")   (goal <= 1.0)"
echo "ratio tavrin bulk / pg_dump|psql (medians): $(ratio "$(median "${t_bulk[@]}")" "$(median "${t_dump[@]}")")   (goal <= 0.85)"
echo "raw COPY pipe (data only): ${t_copy[*]} s; tavrin data phase: ${t_data[*]} s"
echo "ratio tavrin data phase / raw COPY pipe (medians): $(ratio "$(median "${t_data[@]}")" "$(median "${t_copy[@]}")")   (goal <= 1.2)"
dst=$(newdb pg_tavrin_10k)
r5=$(tavrin_run "tavrin batch 10000" "$src" "$dst" batch_size=10000); echo "$r5"
pg_same "$src" "$dst" "tavrin batch 10000"
echo "peak memory at batch 10000: $(json_field "$r5" peak_rss_mb) MB   (goal < 200)"

# What verification adds to a copy: the same migration with every table compared
# on both sides afterwards, against the median of the unverified runs above.
dst=$(newdb pg_tavrin_verify)
r7=$(tavrin_run "tavrin defaults, verified" "$src" "$dst" validate=true); echo "$r7"
pg_same "$src" "$dst" "tavrin verified"
plain=$(median "${t_whole[@]}")
verified=$(json_field "$r7" seconds)
echo "verification cost: $(python3 -c "print(f'{($verified / $plain - 1) * 100:.0f}%')") of the copy's time (goal < 40%); peak memory verified $(json_field "$r7" peak_rss_mb) MB"
