#!/usr/bin/env bash
# Installs what is missing, builds, and runs the helper once. Without arguments it captures
# five seconds of made-up sound on both channels and prints its packets, one line each; with
# arguments it runs the helper with them and leaves its output as it is:
#
#   scripts/run.sh                                    # the five-second capture, printed
#   scripts/run.sh capture --source file:call.wav --frame-ms 60 --seconds 10 | scripts/packets.py
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build "" BrimlowHelper resource_bundle
if [ $# -gt 0 ]; then
  build/BrimlowHelper "$@" || status=$?
  exit "${status:-0}"
fi

# A capture run ends when its input ends, so the helper reads from a pipe that this script
# holds open (opened read-write, which never blocks) until the run has ended by itself.
fifo=$(mktemp -u /tmp/brimlow-run.XXXXXX)
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
exec 3<>"$fifo"
build/BrimlowHelper capture --source synthetic --frame-ms 20 --seconds 5 <"$fifo" 3>&- |
  python3 scripts/packets.py
