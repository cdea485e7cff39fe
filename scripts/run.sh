#!/usr/bin/env bash
# Installs what is missing, builds, and runs the helper once. Without arguments it shows the
# helper's real work: it speaks a few sentences with flite (one voice as the microphone, another
# as the computer's sound), runs a ten-second text-keep capture over the two recordings and
# prints its packets briefly, one line each. With arguments it runs the helper with them and
# leaves its output as it is:
#
#   scripts/run.sh                                    # the spoken capture, printed
#   scripts/run.sh capture --source synthetic --frame-ms 20 --seconds 5 | scripts/packets.py
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh run
scripts/setup.sh
say "building the helper"
quietly scripts/build.sh build "" BrimlowHelper resource_bundle
if [ $# -gt 0 ]; then
  build/BrimlowHelper "$@" || status=$?
  exit "${status:-0}"
fi

work=$(mktemp -d /tmp/brimlow-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The two sides take turns, as in a call: the microphone speaks first, the computer's sound
# answers after a pause, and both recordings are as long, so they stay in turn as they loop.
speak() {
  flite -voice "$1" -t "$2" -o "$work/$1.wav"
  sox "$work/$1.wav" -r 48000 -c 1 -e floating-point -b 32 "$work/$1-48k.wav" rate -v
}
take_turns() {
  local mine theirs
  mine=$(soxi -D "$work/slt-48k.wav")
  theirs=$(soxi -D "$work/awb-48k.wav")
  sox "$work/slt-48k.wav" "$work/microphone.wav" pad 0.5 "$(awk "BEGIN { print $theirs + 1.5 }")"
  sox "$work/awb-48k.wav" "$work/computer.wav" pad "$(awk "BEGIN { print $mine + 1.5 }")" 0.5
}
say "speaking two sides of a call with flite"
quietly speak slt "I think we should move the review to Thursday and send the slides before then."
quietly speak awb "That works for us. We will bring the numbers from the last quarter."
quietly take_turns

# A capture run ends when its input ends, so the helper reads from a pipe that this script
# holds open (opened read-write, which never blocks) until the run has ended by itself.
mkfifo "$work/input"
exec 3<>"$work/input"
say "a ten-second text-keep capture over the two recordings:"
build/BrimlowHelper capture --source "file:$work/microphone.wav,$work/computer.wav" \
  --frame-ms 60 --mode text-keep --seconds 10 <"$work/input" 3>&- |
  python3 scripts/packets.py --brief
