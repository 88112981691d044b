#!/usr/bin/env bash
# What an open dashboard costs a running migration: the SQLite benchmark's
# migration timed without a page and with one headless Chromium page on its
# live view (polling every second, charts redrawn), alternated over a few rounds
# on the same data. The browser starts and loads the dashboard before each
# migration starts, as an open page would be; the CPU it spends while the run
# lasts is printed as watch_cpu_seconds. Also prints the dashboard's asset sizes, plain and gzip.
# Scale: TAVRIN_BENCH_ROWS (default 1,000,000 rows in the main table);
# rounds: TAVRIN_BENCH_ROUNDS (default 3).
source "$(dirname "$0")/common.sh"
trap 'rm -rf "$work"' EXIT
build_release
gen_sqlite "$work/src.db"

browser_dir="$root/build/release/browser"
if [ ! -d "$browser_dir/node_modules/puppeteer-core" ] || ! cmp -s "$root/tests/browser/package-lock.json" "$browser_dir/package-lock.json"; then
  mkdir -p "$browser_dir"
  cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" "$browser_dir/"
  (cd "$browser_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
export TAVRIN_NODE_MODULES="$browser_dir"

echo "asset sizes (bytes, plain / gzip -9):"
for f in $(cd "$root/api/web" && find . -type f \( -name '*.js' -o -name '*.css' -o -name '*.html' \) | sort); do
  printf '  %-28s %7d / %6d\n' "${f#./}" "$(wc -c <"$root/api/web/$f")" "$(gzip -9c "$root/api/web/$f" | wc -c)"
done

rounds="${TAVRIN_BENCH_ROUNDS:-3}"
plain=() watched=()
for i in $(seq 1 "$rounds"); do
  r=$(tavrin_run "no page" "sqlite://$work/src.db" "sqlite://$work/plain$i.db"); echo "$r"
  plain+=("$(json_field "$r" seconds)")
  r=$(tavrin_run "one page" "sqlite://$work/src.db" "sqlite://$work/watched$i.db" \
    --watch "node $bench_dir/dashboard_page.mjs {base} {token}"); echo "$r"
  watched+=("$(json_field "$r" seconds)")
done
python3 - "${plain[*]}" "${watched[*]}" <<'PY'
import statistics, sys
plain = [float(x) for x in sys.argv[1].split()]
watched = [float(x) for x in sys.argv[2].split()]
p, w = statistics.median(plain), statistics.median(watched)
print(f"median without a page: {p:.2f}s   with one page: {w:.2f}s   cost: {(w / p - 1) * 100:+.1f}%   (goal < 2%)")
PY
