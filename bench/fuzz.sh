#!/usr/bin/env bash
# Fuzzes the targets for as long as it is given, in seconds for all (default 900), keeping what it
# finds in build-fuzz/found/ for the next run; prints how many inputs each ran.
#
#   bench/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz.sh -1 "${1:-900}"
