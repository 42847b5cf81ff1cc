#!/usr/bin/env bash
# Runs every libFuzzer target (*_fuzz) of a fuzz build for FUZZ_SECONDS each, corpus under fuzz-corpus/.
# The decoders of what arrives from outside (network frames and records, tokens, JSON, audio packets) run
# first, so that a short run spends its time where hostile input can reach; the rest follow by name.
set -u
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
first=(datagram_fuzz frame_fuzz headers_fuzz stream_fuzz msgpack_build_fuzz records_fuzz crypto_records_fuzz decode_fuzz
       json_reader_fuzz decoder_fuzz)
mapfile -t all < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
ordered=()
for name in "${first[@]}"; do
  for exe in "${all[@]}"; do [ "$(basename "$exe")" = "$name" ] && ordered+=("$exe"); done
done
for exe in "${all[@]}"; do
  case " ${first[*]} " in *" $(basename "$exe") "*) ;; *) ordered+=("$exe") ;; esac
done
status=0
for exe in "${ordered[@]}"; do
  name=$(basename "$exe")
  mkdir -p "fuzz-corpus/$name"
  echo "=== $name ($seconds s)"
  # A target that embeds the interpreter: CPython keeps its small objects in arenas of its own, which the
  # leak checker does not scan, so every larger block they point to looks lost (as in the tests that embed
  # it, which run without leak checks too). The builder's own references are counted by the frame's tests.
  leaks=1
  case "$name" in msgpack_build_fuzz) leaks=0 ;; esac
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=$leaks" \
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=$leaks "fuzz-corpus/$name" || status=1
done
exit $status
