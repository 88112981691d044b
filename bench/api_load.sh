#!/usr/bin/env bash
# Service responsiveness under load: 64 concurrent keep-alive clients (wrk) poll a
# running SQLite migration's statistics and the health check; prints the p99
# latency and the migration's slowdown against the same migration without load.
# Scale: TAVRIN_BENCH_ROWS (default 1,000,000 rows in the main table).
source "$(dirname "$0")/common.sh"
trap 'rm -rf "$work"' EXIT
build_release
gen_sqlite "$work/src.db"

base_run=$(tavrin_run "no load" "sqlite://$work/src.db" "sqlite://$work/dst1.db"); echo "$base_run"
t0=$(json_field "$base_run" seconds)
dur=$(python3 -c "print(max(2, int($t0 * 0.8)))")
loaded=$(tavrin_run "under load" "sqlite://$work/src.db" "sqlite://$work/dst2.db" \
  --during "STATS_PATH=/api/v1/migrations/{mid}/stats TAVRIN_TOKEN={token} wrk -t2 -c64 -d${dur}s --latency -s $bench_dir/api_load.lua {base}" \
  2>"$work/wrk.out"); echo "$loaded"
cat "$work/wrk.out"
t1=$(json_field "$loaded" seconds)
p99=$(awk '/^ *99%/ {print $2}' "$work/wrk.out")
echo "p99 latency: $p99   (goal < 10ms)"
echo "slowdown under load: $(python3 -c "print(f'{($t1 / $t0 - 1) * 100:.1f}%')")   (goal < 10%)"
