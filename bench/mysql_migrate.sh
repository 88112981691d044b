#!/usr/bin/env bash
# Whole migrations out of MySQL (MariaDB here) against peers measured in the same
# run on the same data (the generated shop, loaded into MariaDB by tavrin itself):
#   MySQL -> PostgreSQL: tavrin vs pgloader (default heap and --dynamic-space-size 4096)
#   MySQL -> MySQL: tavrin (defaults; 4 table workers; 4 table and 4 segment workers)
#   vs `mariadb-dump | mariadb`
#   MySQL -> SQLite: tavrin
# and tavrin's peak memory at batch size 10,000.
# Scale: TAVRIN_BENCH_ROWS (default 1,000,000 rows in the main table).
source "$(dirname "$0")/common.sh"
source "$root/scripts/test-servers.sh"
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT

build_release
start_postgres
start_mysql
pg="postgres://postgres@127.0.0.1:$TAVRIN_TEST_POSTGRES_PORT"
my="mysql://root@127.0.0.1:$TAVRIN_TEST_MYSQL_PORT"
mariadbq() { mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$TAVRIN_TEST_MYSQL_PORT" -u root "$@"; }
newpg() { psql -X -q "$pg/postgres" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"; echo "$pg/$1?sslmode=disable"; }
newmy() { mariadbq -e "DROP DATABASE IF EXISTS $1; CREATE DATABASE $1"; echo "$my/$1"; }
median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"; }

echo "== generating $rows rows"
gen_sqlite "$work/src.db"
src=$(newmy shop)
r0=$(tavrin_run "load the shop into MySQL" "sqlite://$work/src.db" "$src" table_workers=4 batch_size=10000); echo "$r0"
mariadbq -e "SELECT table_name, table_rows FROM information_schema.tables WHERE table_schema = 'shop'" | tr '\n' ' '; echo

echo "== MySQL -> PostgreSQL"
dst=$(newpg my_tavrin)
r1=$(tavrin_run "tavrin defaults" "$src" "$dst"); echo "$r1"
dst=$(newpg my_tavrin_bulk)
r2=$(tavrin_run "tavrin bulk-copy, 4 table workers, batch 10000" "$src" "$dst" bulk_copy=true table_workers=4 batch_size=10000)
echo "$r2"
dst=$(newpg my_pgloader1)
t_pgl_default=$( (timeout 1800 pgloader --quiet "$src" "$dst" >"$work/pgloader1.log" 2>&1 && echo ok) || echo failed)
echo "pgloader at its default settings: $t_pgl_default"
dst=$(newpg my_pgloader2)
t_pgl=$(seconds pgloader --dynamic-space-size 4096 --quiet "$src" "$dst")
m_pgl=$(peak_mb pgloader --dynamic-space-size 4096 --quiet "$src" "$(newpg my_pgloader3)")
echo "pgloader --dynamic-space-size 4096: ${t_pgl}s, peak ${m_pgl} MB"
echo "ratio tavrin defaults / pgloader: $(ratio "$(json_field "$r1" seconds)" "$t_pgl")"
echo "ratio tavrin bulk+4 / pgloader:   $(ratio "$(json_field "$r2" seconds)" "$t_pgl")   (goal <= 0.35)"

echo "== MySQL -> MySQL"
t_dump=(); t_whole=(); t_four=(); t_seg=()
for i in 1 2 3; do
  newmy dump_pipe >/dev/null
  t_dump+=("$(seconds sh -c "mariadb-dump --no-defaults --protocol=tcp -h 127.0.0.1 -P $TAVRIN_TEST_MYSQL_PORT -u root shop | mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P $TAVRIN_TEST_MYSQL_PORT -u root dump_pipe")")
  dst=$(newmy my_tavrin)
  r3=$(tavrin_run "tavrin defaults" "$src" "$dst"); echo "$r3"
  t_whole+=("$(json_field "$r3" seconds)")
  dst=$(newmy my_tavrin4)
  r4=$(tavrin_run "tavrin 4 table workers, batch 10000" "$src" "$dst" table_workers=4 batch_size=10000); echo "$r4"
  t_four+=("$(json_field "$r4" seconds)")
  # The main table holds most rows: its key ranges copied by four workers too.
  dst=$(newmy my_tavrin4s)
  r4s=$(tavrin_run "tavrin 4 table workers, 4 segment workers, batch 10000" "$src" "$dst" table_workers=4 \
    segment_workers=4 batch_size=10000); echo "$r4s"
  t_seg+=("$(json_field "$r4s" seconds)")
done
echo "mariadb-dump | mariadb: ${t_dump[*]} s; tavrin defaults: ${t_whole[*]} s; tavrin 4 workers: ${t_four[*]} s;" \
  "4 workers and 4 segments: ${t_seg[*]} s"
echo "ratio tavrin defaults / dump pipe (medians):  $(ratio "$(median "${t_whole[@]}")" "$(median "${t_dump[@]}")")   (goal <= 1.0)"
echo "ratio tavrin 4 workers / dump pipe (medians): $(ratio "$(median "${t_four[@]}")" "$(median "${t_dump[@]}")")   (goal <= 0.5)"
echo "ratio tavrin 4 workers, 4 segments / dump pipe (medians): $(ratio "$(median "${t_seg[@]}")" "$(median "${t_dump[@]}")")   (goal <= 0.5)"

echo "== MySQL -> SQLite"
r5=$(tavrin_run "tavrin defaults" "$src" "sqlite://$work/out.db"); echo "$r5"
r6=$(tavrin_run "tavrin batch 10000" "$src" "sqlite://$work/out10k.db" batch_size=10000); echo "$r6"
echo "peak memory at batch 10000: $(json_field "$r6" peak_rss_mb) MB   (goal < 200)"
