#!/usr/bin/env bash
# The PostgreSQL -> PostgreSQL benchmark at two sizes ten times apart (every
# table but the 1,000 customers grows tenfold): tavrin at its defaults on each,
# with the growth of its whole time and of its data phase (linear is 10x,
# within +-15%; the whole run also holds fixed costs) and of its peak memory
# (flat, within +-10%). The copy's contents are
# compared with the source's after each run.
# Scale: TAVRIN_BENCH_SCALE_ROWS rows in the main table of the smaller database
# (default 200,000); the larger one has ten times as many.
source "$(dirname "$0")/common.sh"
source "$root/scripts/test-servers.sh"
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT

small="${TAVRIN_BENCH_SCALE_ROWS:-200000}"
build_release
start_postgres
pg="postgres://postgres@127.0.0.1:$TAVRIN_TEST_POSTGRES_PORT"

declare -A secs data mem
for n in "$small" $((small * 10)); do
  echo "== $n rows in the main table"
  rows=$n
  gen_sqlite "$work/src$n.db"
  src=$(newdb scale_src$n)
  tavrin_run "load" "sqlite://$work/src$n.db" "$src" bulk_copy=true batch_size=10000 >/dev/null
  psqlq "$src" -c "VACUUM ANALYZE" >/dev/null
  rm -f "$work/src$n.db"
  dst=$(newdb scale_dst$n)
  r=$(tavrin_run "tavrin defaults, $n rows" "$src" "$dst"); echo "$r"
  pg_same "$src" "$dst" "tavrin, $n rows"
  secs[$n]=$(json_field "$r" seconds)
  data[$n]=$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['phases']['in_progress'])" "$r")
  mem[$n]=$(json_field "$r" peak_rss_mb)
  psqlq "$pg/postgres" -c "DROP DATABASE scale_src$n" -c "DROP DATABASE scale_dst$n"
done
large=$((small * 10))
echo "time: ${secs[$small]}s -> ${secs[$large]}s, grew $(ratio "${secs[$large]}" "${secs[$small]}")x   (goal 8.5x to 11.5x)"
echo "data phase: ${data[$small]}s -> ${data[$large]}s, grew $(ratio "${data[$large]}" "${data[$small]}")x   (goal 8.5x to 11.5x)"
echo "peak memory: ${mem[$small]} MB -> ${mem[$large]} MB, grew $(ratio "${mem[$large]}" "${mem[$small]}")x   (goal 0.9x to 1.1x)"
