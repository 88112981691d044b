#!/usr/bin/env bash
# Whole migrations MongoDB -> PostgreSQL through a real `tavrin server`, on a
# generated collection at two sizes (default 50,000 and 200,000 documents;
# TAVRIN_BENCH_DOCS="N1 N2 ..." overrides), against a peer measured on the same
# data in the same run: bench/mongo_copy_peer.py, a copy as one writes it by
# hand (one cursor over the collection, its documents placed into the columns
# of tavrin's plan, rows into COPY). Printed: the time ratio tavrin / peer at
# the default batch size (goal: within 1.2), rows per second, the service's
# peak resident memory and the share of the run spent converting documents,
# next to their goals (conversion under 20% of the run; memory flat as the
# collection grows).
#
# The peer writes into the tables tavrin made, created afresh from tavrin's
# copy by pg_dump: the table definitions before its rows, the keys and
# foreign keys after them (timed as part of the peer, as tavrin builds them
# too), and its copy must hold the same rows as tavrin's.
#
# Each size: tavrin_bench_mongo gen inserts the documents (nested documents,
# arrays of strings and of documents, int32/int64/double/decimal128 in one field,
# strings, dates, ObjectIds, booleans, nulls, fields missing from some documents);
# the project is analysed through the service, which samples the collection and
# saves its schema plan; the migration runs with default settings; the target's
# row count is checked against the documents inserted.
#
# Peak memory is the service's VmHWM during the migration alone: tavrin_run.py
# resets the peak after the analysis and reports the analysis's peak apart.
#
# The conversion share. Converting happens inside the migration's reader, where it
# cannot be timed from outside, so `tavrin_bench_mongo read` converts the same
# collection again with the plan the analysis saved, in pages of the migration's
# batch size, exactly as the source adapter's ReadBatch does (CollectionPlan::
# Convert, null filling included), and times only that: no network, no server.
# Two shares are printed: conversion wall time over the migration's wall time,
# and conversion CPU time over the service's CPU time during the migration (the
# steadier of the two on a shared machine; wall times there include waiting for
# a core). For the first size the binary also reads the collection through the
# adapter's ReadBatch loop alone, without writing, for reference.
#
# The MongoDB server here is the JavaScript wire-protocol test server that
# scripts/test uses: it keeps everything in memory and answers far slower than a
# real MongoDB server (each find sorts the whole collection). tavrin reads each
# table through one cursor, as the peer does; a child table (the array of
# documents of each document) reads the collection again. Against a fast server
# the conversion share of the run would be larger than the wall-time share
# printed here; the CPU share is the better guide.
source "$(dirname "$0")/common.sh"
source "$root/scripts/test-servers.sh"
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT

sizes="${TAVRIN_BENCH_DOCS:-50000 200000}"
coll=customers

build_release
cmake -S "$root" -B "$root/build/release" -DTAVRIN_BENCH=ON >/dev/null
cmake --build "$root/build/release" --target tavrin_bench_mongo >/dev/null
bench_mongo="$root/build/release/bench/tavrin_bench_mongo"

start_postgres
start_mongo
# The peer's libraries are Debian's, for Debian's interpreter.
peer_python=/usr/bin/python3
pg="postgres://postgres@127.0.0.1:$TAVRIN_TEST_POSTGRES_PORT"
psqlq() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }
newdb() {
  psqlq "$pg/postgres" -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"
  echo "$pg/$1?sslmode=disable"
}
pyval() { python3 -c "import sys; print($1)"; }

summary=()
peaks=()
for n in $sizes; do
  echo "== $n documents"
  src="${TAVRIN_TEST_MONGO%/*}/bench_$n"
  gen=$("$bench_mongo" gen "$src" "$coll" "$n")
  echo "generated: $gen"
  dst=$(newdb mongo_$n)
  run=$(tavrin_run "tavrin defaults, $n documents" "$src" "$dst" --analyze --plan-out "$work/plan_$n.json")
  echo "$run"
  [ "$(json_field "$run" status)" = completed ] || { echo "the migration failed" >&2; exit 1; }
  count=$(psql -X -At "$dst" -c "SELECT count(*) FROM \"$coll\"")
  if [ "$count" != "$n" ]; then
    echo "row count on the target: $count, expected $n" >&2
    exit 1
  fi
  echo "target row count: $count (as inserted)"

  # The peer, into tables made like tavrin's.
  peer=$(newdb mongo_peer_$n)
  pg_dump --schema-only --section=pre-data "$dst" | psqlq "$peer" >/dev/null
  peer_start=$(date +%s.%N)
  peer_out=$("$peer_python" "$bench_dir/mongo_copy_peer.py" "$src" "$coll" "$work/plan_$n.json" "$peer")
  pg_dump --schema-only --section=post-data "$dst" | psqlq "$peer" >/dev/null
  peer_end=$(date +%s.%N)
  peer_secs=$(pyval "round($peer_end - $peer_start, 3)")
  echo "peer (cursor then COPY): $peer_out in $peer_secs s"
  pg_same "$dst" "$peer" "the peer's copy against tavrin's"
  read_args=()
  [ "$n" = "$(echo "$sizes" | awk '{print $1}')" ] && read_args=(adapter)
  read=$("$bench_mongo" read "$src" "$coll" "$work/plan_$n.json" "${read_args[@]}")
  echo "conversion alone: $read"
  if [ ${#read_args[@]} -gt 0 ]; then
    echo "reading alone through the adapter (no writing): $(json_field "$read" adapter_s) s; conversion is" \
      "$(pyval "round(100 * $(json_field "$read" convert_s) / $(json_field "$read" adapter_s), 1)")% of it"
  fi
  "$bench_mongo" drop "$src" >/dev/null

  secs=$(json_field "$run" seconds)
  cpu=$(json_field "$run" cpu_seconds)
  rss=$(json_field "$run" peak_rss_mb)
  conv=$(json_field "$read" convert_s)
  conv_cpu=$(json_field "$read" convert_cpu_s)
  peaks+=("$rss")
  summary+=("$(printf '%7s docs: %6.0f docs/s  %7.2f s, peer %7.2f s: ratio %s  peak %6.1f MB  conversion %5.2f s = %4.1f%% of the run, %5.2f CPU s = %4.1f%% of the service CPU' \
    "$n" "$(pyval "$n / $secs")" "$secs" "$peer_secs" "$(ratio "$secs" "$peer_secs")" "$rss" "$conv" \
    "$(pyval "100 * $conv / $secs")" "$conv_cpu" "$(pyval "100 * $conv_cpu / $cpu")")")
done

echo "== summary (MongoDB side: the in-memory JavaScript test server)"
printf '%s\n' "${summary[@]}"
echo "goals: tavrin / peer within 1.2 at the default batch size; conversion under 20% of the run"
if [ "${#peaks[@]}" -ge 2 ]; then
  first_n=$(echo "$sizes" | awk '{print $1}')
  last_n=$(echo "$sizes" | awk '{print $NF}')
  echo "peak memory ${last_n} / ${first_n} documents: $(ratio "${peaks[-1]}" "${peaks[0]}")   (goal: flat, near 1.0)"
fi
