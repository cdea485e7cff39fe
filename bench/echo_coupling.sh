#!/usr/bin/env bash
# The echo stage as it was (AEC3 with noise suppression, its output always taken) beside the
# coupled one (AEC3 only while the computer's sound echoes into the microphone, noise
# suppression alone otherwise), in one run over calls made of flite sentences fed through the
# file sources: the microphone's word errors (pocketsphinx, through `BrimlowHelper transcribe`),
# the far end's words heard in the microphone's lines, the echo removed over far-end-only
# stretches, the coupling lines, and the echo stage's CPU. Cases: a silent reference; noise at
# −70 and −50 dBFS; double talk without echo (headphones); speakers (turns, as in a call) with
# the computer 20 dB quieter and echo at 80 ms, and at full level with echo at 40, 80 and
# 120 ms; a call that moves from speakers to headphones and back, each move as the far end
# starts a line.
#
#   bench/echo_coupling.sh [build-dir]
#
# Targets (on the coupled stage): with noise on the reference, word errors within 0.05 of the
# silent reference's; with double talk and no echo, within 0.12; with speakers, no far-end word
# in the microphone's lines, at least 30 dB of echo removed (no less than before for the quiet
# computer, which AEC3 does not model, and for the call that moves, as AEC3 itself leaks while
# it adapts again), and words no worse than before.
# The program exits 1 when a target is missed. On a loaded machine the transcribe command's
# words shift by a few hundredths from run to run: read the errors as ±0.05.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/build.sh "$build" "" BrimlowHelper brimlow_echo_coupling >/dev/null
"$build/bench/brimlow_echo_coupling" "$build/BrimlowHelper"
