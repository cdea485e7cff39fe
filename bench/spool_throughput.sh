#!/usr/bin/env bash
# The spool's throughput beside the disk it writes to, all measured in one run on one directory:
# the disk's sequential write speed (1 MiB blocks, flushed at the end, and the same without the
# flush, as the spool writes), then the spool's benchmarks: appending 120-byte frames through
# its memory window, and reading them back frame by frame and as upload streams.
#
#   bench/spool_throughput.sh                 # files under the build directory
#   bench/spool_throughput.sh /some/disk      # files elsewhere
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build "" brimlow_bench >/dev/null
where=${1:-$PWD/build}
work=$(mktemp -d "$where/spool-throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT

disk() {  # label, dd flags
  local label=$1
  shift
  local speed
  speed=$(dd if=/dev/zero of="$work/probe" bs=1M count=512 "$@" 2>&1 | tail -1 | sed 's/.*, //')
  rm -f "$work/probe"
  printf '%-44s %s\n' "$label" "$speed"
}
echo "== disk under $where"
disk "sequential write, 512 MiB, flushed" conv=fdatasync
disk "sequential write, 512 MiB, page cache" 
echo "== spool (records of 131 bytes: 11 of header, 120 of packet)"
SPOOL_BENCH_DIR=$work build/bench/brimlow_bench --benchmark_filter='Spool' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
