#!/usr/bin/env bash
# Configures and builds kiv into ./build (or $KIV_BUILD_DIR). Arguments are
# passed to the CMake configure step (e.g. -DKIV_STATIC=OFF). KIV_JOBS sets
# the number of parallel build jobs (default: every processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${KIV_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build" -j"${KIV_JOBS:-$(nproc)}"
