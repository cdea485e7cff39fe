#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh <build-dir> [sanitizer] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
sanitize=${2:-}
shift $(( $# > 2 ? 2 : $# ))
cmake -S . -B "$dir" -G Ninja -DBRIMLOW_SANITIZE="$sanitize" >/dev/null
# Progress goes to stderr so that a run piped into the packet printer sees only packets.
cmake --build "$dir" ${1:+--target "$@"} >&2
