#!/usr/bin/env bash
# Installs what is missing, builds kiv and runs every test.
#
#   scripts/test.sh              the build in ./build (or $KIV_BUILD_DIR), then
#                                every fuzz target built (scripts/fuzz.sh) and
#                                run for KIV_FUZZ_SECONDS each (2 by default;
#                                0 leaves fuzzing out): a finding fails the run
#   scripts/test.sh --sanitize   a separate build in ./build-sanitize with
#                                AddressSanitizer and UndefinedBehaviorSanitizer
#                                (kiv linked dynamically), then every test
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/stages.sh"

sanitize=0
case "${1:-}" in
  "") ;;
  --sanitize) sanitize=1 ;;
  *)
    echo "usage: scripts/test.sh [--sanitize]" >&2
    exit 2
    ;;
esac

fuzz_seconds="${KIV_FUZZ_SECONDS:-2}"
if ! [[ "$fuzz_seconds" =~ ^[0-9]+$ ]]; then
  echo "KIV_FUZZ_SECONDS must be a whole number of seconds" >&2
  exit 2
fi

configure=()
if [[ $sanitize -eq 1 ]]; then
  build="$root/build-sanitize"
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  configure=(-DKIV_STATIC=OFF -DKIV_BUILD_BENCH=OFF
             "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
  # A finding ends the process with a report instead of letting it go on.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  build="${KIV_BUILD_DIR:-$root/build}"
fi

echo "installing packages..."
run_stage "$build/bootstrap.log" "$root/scripts/bootstrap.sh"
echo "building (a few minutes the first time)..."
run_stage "$build/build.log" env KIV_BUILD_DIR="$build" "$root/scripts/build.sh" "${configure[@]}"
fuzz_build=""
if [[ $sanitize -eq 0 && $fuzz_seconds -gt 0 ]]; then
  # Built while the tests run, which mostly wait on processes of their own,
  # at the lowest priority; in a session of its own, so that an early end of
  # this script can end the whole build.
  echo "building the fuzz targets meanwhile..."
  setsid nice -n 19 "$root/scripts/fuzz.sh" --build-only >"$build/fuzz-build.log" 2>&1 &
  fuzz_build=$!
  end_fuzz_build() { [[ -z $fuzz_build ]] || kill -- -"$fuzz_build" 2>/dev/null || true; }
  trap end_fuzz_build EXIT
  trap 'exit 1' INT TERM
fi
echo "running tests..."
tested=0
if (cd "$build" && ctest --output-on-failure -j"${KIV_JOBS:-$(nproc)}" --timeout 300) 2>&1 |
  tee "$build/ctest.log"; then
  tested=1
fi
if [[ -n $fuzz_build ]]; then
  built=0
  wait "$fuzz_build" && built=1
  fuzz_build=""
  if [[ $built -eq 0 ]]; then
    echo "the fuzz build failed; the end of $build/fuzz-build.log:" >&2
    tail -n 40 "$build/fuzz-build.log" >&2
    exit 1
  fi
  [[ $tested -eq 1 ]] || exit 1
  "$root/scripts/fuzz.sh" --no-build "$fuzz_seconds"
  # The tests' own closing line once more, so that it ends the run.
  grep -E '^[0-9]+% tests passed' "$build/ctest.log" | tail -n 1
fi
[[ $tested -eq 1 ]]
