#!/usr/bin/env bash
# Installs what is missing, builds kiv and shows what it does so far.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" >/dev/null
kiv="${KIV_BUILD_DIR:-$root/build}/kiv"
"$kiv" --version
