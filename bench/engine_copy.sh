#!/usr/bin/env bash
# Builds the whole-migration benchmark in Release and runs it: the generated
# orders table migrated SQLite to SQLite through Engine::Run (default settings
# with batches of 10000 and 1000, and 4 segment workers) against the sqlite3
# shell's ATTACH ... INSERT INTO ... SELECT, with the ratios, each
# configuration's peak memory and the share of time spent in state-store writes.
#
# Environment: TAVRIN_BENCH_ROWS (default 1000000), TAVRIN_BENCH_ROUNDS (default
# 1; on a busy machine 3 or 5 give steadier medians), TAVRIN_BENCH_BUILD_DIR
# (default build/bench), TAVRIN_BENCH_SQLITE3 (default sqlite3).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v "${TAVRIN_BENCH_SQLITE3:-sqlite3}" >/dev/null || { echo "engine_copy: the sqlite3 shell is not installed" >&2; exit 1; }

build_dir="${TAVRIN_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target tavrin_bench_engine_copy -- -j 2

"$build_dir/bench/tavrin_bench_engine_copy"
