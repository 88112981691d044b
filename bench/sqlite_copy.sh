#!/usr/bin/env bash
# Builds the SQLite copy benchmark in Release and runs it: one generated table
# copied through the adapters (batches of 1000 and 10000) and through the
# sqlite3 shell's ATTACH ... INSERT ... SELECT, with the ratio of the times and
# the peak memory of the adapter copy.
#
# Environment: TAVRIN_BENCH_ROWS (default 1000000), TAVRIN_BENCH_BUILD_DIR
# (default build/bench), TAVRIN_BENCH_SQLITE3 (default sqlite3).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v "${TAVRIN_BENCH_SQLITE3:-sqlite3}" >/dev/null || { echo "sqlite_copy: the sqlite3 shell is not installed" >&2; exit 1; }

build_dir="${TAVRIN_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target tavrin_bench_sqlite_copy -- -j 2

"$build_dir/bench/tavrin_bench_sqlite_copy"
