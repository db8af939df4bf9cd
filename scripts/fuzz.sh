#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with clang and libFuzzer into
# ./build-fuzz, then runs each for SECONDS (default 60), as many at a time as
# KIV_JOBS says (else one per processor), starting from its seeds in
# fuzz/seeds/<name>/. The corpus grows in build-fuzz/corpus/<name>/;
# an input that crashes a target is saved under build-fuzz/artifacts/.
# --build-only builds and runs nothing; --no-build runs what was built.
#
#   scripts/fuzz.sh [--build-only | --no-build] [SECONDS] [NAME...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/stages.sh"

usage="usage: scripts/fuzz.sh [--build-only | --no-build] [SECONDS] [NAME...]"
steps=all
case "${1:-}" in
  --build-only) steps=build; shift ;;
  --no-build) steps=run; shift ;;
esac
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || [[ $steps == build && $# -gt 0 ]]; then
  echo "$usage" >&2
  exit 2
fi
shift || true
if ! command -v clang++ >/dev/null; then
  echo "scripts/fuzz.sh needs clang with libFuzzer (Debian package clang)" >&2
  exit 1
fi

build="$root/build-fuzz"
if [[ $steps != run ]]; then
  echo "building the fuzz targets..."
  run_stage "$build/build.log" env CC=clang CXX=clang++ KIV_BUILD_DIR="$build" "$root/scripts/build.sh" \
    -DKIV_FUZZ=ON -DKIV_STATIC=OFF -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF
  if [[ $steps == build ]]; then exit 0; fi
fi

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for dir in "$root"/fuzz/seeds/*/; do names+=("$(basename "$dir")"); done
fi

# The longest input a target is given. The readers of JSON get room enough
# for nesting far deeper than they take. The marker parser gets the length
# up to which its target compares it with the plain reading, so that it
# runs thousands of inputs a second; its long inputs are in fuzz/long/. The
# targets that plant rows in a spool or the registry stop at 64 rows, which
# fit in a few hundred bytes; what they cost is the readers' opening of the
# database, whatever the length. The others keep libFuzzer's own choice,
# which follows the corpus.
max_len_of() {
  case "$1" in
    agent_ids|alarm_file|handoff_state|hook_input|json_reader|perch_record|pick_spec|settings_update|transcript_excerpt)
      echo 1048576 ;;
    markers) echo 4096 ;;
    registry_rows|spool_rows) echo 512 ;;
    *) echo "" ;;
  esac
}

# How many seconds one input may take before it counts as a fault: room for
# the longest input on a busy machine. A megabyte of closing tags, the
# longest work of the marker parser that grows with the input alone, takes
# it about half a second with the fuzzer's instrumentation; a parse that
# grows faster takes minutes on a megabyte. (The marker target counts its
# parser's work besides: fuzz/markers_fuzz.cpp.)
timeout=10

# Starts target $1 in the background (its pid in $!): first once on each of
# its long inputs in fuzz/long/$1/ (longer than its -max_len, each run whole
# with the same -timeout), then fuzzing.
start_target() {
  local name=$1 max_len long=()
  mkdir -p "$build/corpus/$name"
  max_len="$(max_len_of "$name")"
  if [[ -d $root/fuzz/long/$name ]]; then long=("$root/fuzz/long/$name"/*); fi
  {
    if [[ ${#long[@]} -gt 0 ]]; then
      "$build/fuzz/fuzz_$name" -timeout="$timeout" -rss_limit_mb=4096 \
        -artifact_prefix="$build/artifacts/$name-" "${long[@]}" || exit
    fi
    exec "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
      ${max_len:+-max_len="$max_len"} -rss_limit_mb=4096 \
      -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "$root/fuzz/seeds/$name"
  } >"$build/fuzz-$name.log" 2>&1 &
}

# Waits for target $1, started as process $2, and says what it found.
report_target() {
  local name=$1 pid=$2 log="$build/fuzz-$1.log" runs speed cov left
  if wait "$pid"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
    echo "$name: ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-cov: ?}, nothing found"
    # A run that ends normally removes its scratch directory (fuzz_home.hpp).
    left="$(compgen -G "/dev/shm/kiv-fuzz-$pid-*" || compgen -G "/tmp/kiv-fuzz-$pid-*" || true)"
    if [[ -n "$left" ]]; then
      failed=1
      echo "$name: left its scratch directory behind: $left"
    fi
  else
    failed=1
    echo "$name: FOUND A FAULT; the end of $log:"
    tail -n 40 "$log"
  fi
}

# The targets run KIV_JOBS (else one per processor) at a time.
at_once="${KIV_JOBS:-$(nproc)}"
failed=0
mkdir -p "$build/artifacts"
for ((first = 0; first < ${#names[@]}; first += at_once)); do
  batch=("${names[@]:first:at_once}")
  pids=()
  for name in "${batch[@]}"; do
    start_target "$name"
    pids+=("$!")
  done
  for i in "${!batch[@]}"; do report_target "${batch[i]}" "${pids[i]}"; done
done
exit "$failed"
