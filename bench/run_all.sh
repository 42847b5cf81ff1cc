#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (*_bench) built by `make bench` and bench/bench_*.py,
# then prints the figures that have an anchor as one table (bench/figures.py): figure, ours, anchor,
# ratio [range]. The programs that a bench_*.py runs against its anchors are left to that script.
set -u
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
driven='^(audio_bench|opus_bench|crypto_bench|enhancer_bench)$'
JORV_BENCH_TABLE=$(mktemp)
export JORV_BENCH_TABLE
trap 'rm -f "$JORV_BENCH_TABLE"' EXIT
status=0
while IFS= read -r exe; do
  [[ $(basename "$exe") =~ $driven ]] && continue
  echo "=== $(basename "$exe")"
  "$exe" --benchmark_min_time=0.2 || status=1
done < <(find "$build" -type f -name '*_bench' -perm -u+x | sort)
for script in bench/bench_*.py; do
  [ -e "$script" ] || continue
  echo "=== $script"
  .venv/bin/python "$script" || status=1
done
echo "=== every figure beside its anchor, measured in the same run"
.venv/bin/python bench/figures.py "$JORV_BENCH_TABLE"
exit $status
