#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (*_bench) built by `make bench` and bench/bench_*.py.
set -u
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
status=0
while IFS= read -r exe; do
  echo "=== $(basename "$exe")"
  "$exe" --benchmark_min_time=0.2 || status=1
done < <(find "$build" -type f -name '*_bench' -perm -u+x | sort)
for script in bench/bench_*.py; do
  [ -e "$script" ] || continue
  echo "=== $script"
  .venv/bin/python "$script" || status=1
done
exit $status
