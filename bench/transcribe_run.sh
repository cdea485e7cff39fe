#!/usr/bin/env bash
# The transcribe command against the recogniser it runs, in one run: about 60 s of flite speech
# (several voices, a second of quiet after each sentence) transcribed as fast as it goes on one
# core by `BrimlowHelper transcribe --speed 0`, and by `pocketsphinx_continuous -infile` with
# the same decoder settings, interleaved over a few rounds; then once at real-time pace for the
# line lag of the summary.
#
#   bench/transcribe_run.sh [build-dir] [rounds]
#
# Targets: at least 2.5x real time on one core, at most 1.2x the reference's CPU time, and a
# median line lag of at most 1500 ms at --speed 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-2}
helper=$build/BrimlowHelper
[ -x "$helper" ] || { echo "no $helper: build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sentences=(
  "the meeting starts at noon on monday"
  "please send the report to the whole team"
  "we will review the budget next week"
  "the new office opens in the spring"
  "can you call me back after lunch"
  "the project is two weeks behind schedule"
  "let us talk about the design tomorrow morning"
  "the customer asked for a lower price"
  "i will share the slides with everyone tonight"
  "our sales grew by ten percent this quarter"
  "the server went down for an hour yesterday"
  "thank you all for joining the call today"
  "we need more people on the support team"
  "the contract is ready for your signature"
  "please book a room for the planning meeting"
  "the quarterly numbers look better than expected"
)
voices=(slt awb rms kal16)
parts=()
for i in "${!sentences[@]}"; do
  voice=${voices[$((i % ${#voices[@]}))]}
  flite -voice "$voice" -t "${sentences[$i]}" -o "$work/said$i.wav"
  sox "$work/said$i.wav" -r 16000 -c 1 -b 16 "$work/part$i.wav" pad 0 1.0
  parts+=("$work/part$i.wav")
done
# 16 kHz mono 16-bit: what the reference tool reads; the helper converts it like any file.
speech=$work/speech.wav
sox "${parts[@]}" "$speech"
audio=$(soxi -D "$speech")

# The decoder settings of Platform/Speech/DecoderSettings, kept in step with it.
model=/usr/share/pocketsphinx/model/en-us
decoder=(-hmm "$model/en-us" -lm "$model/en-us.lm.bin" -dict "$model/cmudict-en-us.dict"
  -remove_silence no -maxhmmpf 2000 -fwdflat no -bestpath no -logfn /dev/null)

# Runs a command on core 0; prints "wall cpu" in seconds.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" taskset -c 0 "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time"
}

words_of() { tr -s ' \n' '\n\n' | grep -c . || true; }

printf 'audio: %.1f s in %d sentences; load average %s\n' "$audio" "${#sentences[@]}" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-10s %8s %8s %8s\n' round run wall_s cpu_s speed_x
helper_cpu=0 reference_cpu=0 helper_wall=0
for round in $(seq 1 "$rounds"); do
  read -r wall cpu < <(timed pocketsphinx_continuous -infile "$speech" "${decoder[@]}")
  reference_cpu=$(echo "$reference_cpu + $cpu" | bc -l)
  printf '%-8s %-10s %8.2f %8.2f %8.2f\n' "$round" reference "$wall" "$cpu" \
    "$(echo "$audio / $wall" | bc -l)"
  reference_words=$(words_of <"$work/out")

  read -r wall cpu < <(timed "$helper" transcribe "$speech" --speed 0)
  helper_cpu=$(echo "$helper_cpu + $cpu" | bc -l)
  helper_wall=$(echo "$helper_wall + $wall" | bc -l)
  printf '%-8s %-10s %8.2f %8.2f %8.2f\n' "$round" transcribe "$wall" "$cpu" \
    "$(echo "$audio / $wall" | bc -l)"
  helper_words=$(python3 -c 'import json,sys; print(sum(len(json.loads(l)["words"]) for l in sys.stdin if l.strip()))' <"$work/out")
  tail -n 1 "$work/err"
done
echo "words heard: transcribe $helper_words, reference $reference_words"
# The command's wall time includes its fixed 2 s wait before finishing and the model's load.
# On a busy machine the wall times say more about the neighbours than about the run: the
# audio per CPU second is the speed the run would have on a core of its own.
printf 'transcribe --speed 0: %.2fx real time by the wall (%.2fx without the 2 s settling wait), %.2fx by its CPU time; CPU %.2fx the reference'"'"'s (reference %.2fx real time by its CPU time)\n' \
  "$(echo "$audio * $rounds / $helper_wall" | bc -l)" \
  "$(echo "$audio * $rounds / ($helper_wall - 2 * $rounds)" | bc -l)" \
  "$(echo "$audio * $rounds / $helper_cpu" | bc -l)" \
  "$(echo "$helper_cpu / $reference_cpu" | bc -l)" \
  "$(echo "$audio * $rounds / $reference_cpu" | bc -l)"

"$helper" transcribe "$speech" --speed 1 >"$work/out" 2>"$work/err"
summary=$(tail -n 1 "$work/err")
echo "transcribe --speed 1: $summary"
echo "$summary" | sed -n 's/.*lag ms median \([0-9]*\) p90 \([0-9]*\).*/median line lag \1 ms, p90 \2 ms/p'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
