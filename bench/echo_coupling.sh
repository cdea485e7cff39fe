#!/usr/bin/env bash
# The echo stage as it was (AEC3 with noise suppression, its output always taken) beside the
# coupled one (AEC3 only while the computer's sound echoes into the microphone, noise
# suppression alone otherwise), in one run over calls made of flite sentences fed through the
# file sources: the microphone's word errors (pocketsphinx, through `BrimlowHelper transcribe`),
# the far end's words heard in the microphone's lines, the echo removed over far-end-only
# stretches, the coupling lines, and the echo stage's CPU. Cases: a silent reference; noise at
# −70 and −50 dBFS; double talk without echo (headphones); speakers with echo at 40, 80 and
# 120 ms (turns, as in a call); a call that moves from speakers to headphones and back, each
# move as the far end starts a line.
#
#   bench/echo_coupling.sh [build-dir]
#
# Targets (on the coupled stage): with noise on the reference, word errors within 0.05 of the
# silent reference's; with double talk and no echo, within 0.12; with speakers, no far-end word
# in the microphone's lines, at least 30 dB of echo removed (for the call that moves: no less
# than before, as AEC3 itself leaks while it adapts again), and words no worse than before.
# The program exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/build.sh "$build" "" BrimlowHelper brimlow_echo_coupling >/dev/null
"$build/bench/brimlow_echo_coupling" "$build/BrimlowHelper"
