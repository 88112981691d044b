#!/usr/bin/env bash
# Every throughput benchmark in one run, each against its peer measured in the
# same script on the same data and servers, with ratios and peak memory:
#   PostgreSQL -> PostgreSQL and SQLite -> PostgreSQL (pg_migrate.sh),
#   SQLite -> SQLite against ATTACH (engine_copy.sh),
#   1,000 tables, PostgreSQL -> PostgreSQL and SQLite -> PostgreSQL (many_tables.sh),
#   the PostgreSQL benchmark at two sizes ten times apart (scaling.sh),
#   MySQL out to MySQL, PostgreSQL and SQLite (mysql_migrate.sh).
# Each part keeps its own environment settings (TAVRIN_BENCH_ROWS and so on);
# the parts to run can be named as arguments, in this list's spelling
# (for example: bench/all.sh many_tables scaling).
set -uo pipefail
cd "$(dirname "$0")"
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(pg_migrate engine_copy many_tables scaling mysql_migrate)
failed=()
for part in "${parts[@]}"; do
  echo
  echo "######## $part ($(date -u +%H:%M:%S))"
  if ! bash "./$part.sh"; then failed+=("$part"); fi
done
echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "every part completed"
