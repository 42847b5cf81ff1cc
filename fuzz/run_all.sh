#!/usr/bin/env bash
# Runs every libFuzzer target (*_fuzz) of a fuzz build for FUZZ_SECONDS each, corpus under fuzz-corpus/.
set -u
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
status=0
while IFS= read -r exe; do
  name=$(basename "$exe")
  mkdir -p "fuzz-corpus/$name"
  echo "=== $name ($seconds s)"
  "$exe" -max_total_time="$seconds" -print_final_stats=1 "fuzz-corpus/$name" || status=1
done < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
exit $status
