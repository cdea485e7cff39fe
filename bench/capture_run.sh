#!/usr/bin/env bash
# What a whole capture run costs, beside what its parts cost alone: a 60 s one-shot capture of
# two looping speech files (echo canceller, Silero gate and Opus on both channels), measured
# from outside as CPU time per second of audio and peak resident memory, then the benchmark's
# kernels for the same work, summed, all in one run: once as the signal benchmark measures
# them (tight loops; synthetic audio, except Opus, which encodes the run's own speech because
# real talk costs it about three times a synthetic signal) and once on the run's own speech, a
# frame every 20 ms as the run calls them (bench/PacedKernelsBench.cpp; cold caches make
# those cost more).
#
# In the text mode both channels are transcribed on the device as well, at real-time pace, and
# the run is measured alone: its share of one core, its peak resident memory and how late its
# lines come (the median and 90th percentile of the lines' own lag field).
#
#   bench/capture_run.sh            # 60 s, 60 ms packets (the one-shot capture's default)
#   bench/capture_run.sh 30 20      # 30 s, 20 ms packets
#   bench/capture_run.sh 60 60 text # 60 s transcribed
#
# Targets: at most 12 % of one core, at most 1.25 x the summed kernels, at most 80 MB; in the
# text mode at most 80 % of one core, at most 300 MB and a median line lag of at most 1.5 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
frame_ms=${2:-60}
mode=${3:-audio}

scripts/setup.sh >/dev/null
scripts/build.sh build "" BrimlowHelper resource_bundle brimlow_bench >/dev/null

work=$(mktemp -d /tmp/brimlow-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Talk with pauses on each channel, as in a call: a sentence, then a second of quiet.
speech() {
  local voice=$1 text=$2 out=$3
  flite -voice "$voice" -t "$text" -o "$work/$voice.wav"
  sox "$work/$voice.wav" -r 48000 -c 1 -e floating-point -b 32 "$out" rate -v pad 0 1
}
speech slt "I think we should move the review to thursday and send the slides before then" \
  "$work/mine.wav"
speech awb "that works for us, we will bring the numbers from the last quarter" "$work/theirs.wav"

python3 - "$work" "$seconds" "$frame_ms" "$mode" <<'EOF'
import json, os, resource, statistics, struct, subprocess, sys

work, seconds, frame_ms, mode = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

# The run, its input held open so that only its seconds end it.
helper = subprocess.Popen(
    ["build/BrimlowHelper", "capture", "--source", f"file:{work}/mine.wav,{work}/theirs.wav",
     "--frame-ms", str(frame_ms), "--seconds", str(seconds), "--mode", mode],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
out = helper.stdout.read()
helper.stdin.close()
if helper.wait() != 0:
    sys.exit(f"the capture run failed with {helper.returncode}")
usage = resource.getrusage(resource.RUSAGE_CHILDREN)

frames, ended, lags = 0, None, []
at = 0
while at + 5 <= len(out):
    (length,) = struct.unpack_from("<I", out, at)
    kind, payload = out[at + 4] - 1, out[at + 5:at + 4 + length]
    frames += kind == 1
    if kind == 4:
        lags.append(json.loads(payload[8:])["lag_ms"])
    if kind == 10:
        ended = payload.decode()
    at += 4 + length
if ended != f"{int(seconds)} s are up":
    sys.exit(f"the run ended with {ended!r}")

run_cpu = (usage.ru_utime + usage.ru_stime) / seconds
peak_mb = usage.ru_maxrss / 1024

if mode != "audio":
    if len(lags) < 2:
        sys.exit(f"the run sent {len(lags)} lines")
    median = statistics.median(lags)
    p90 = statistics.quantiles(lags, n=10)[-1]
    print(f"capture run, {mode} mode: {seconds:g} s of speech on 2 channels, {frame_ms} ms "
          f"packets, {frames} audio packets, {len(lags)} lines")
    print(f"  share of one core {'':<20} {run_cpu:7.1%}      (target <= 80 %)")
    print(f"  peak resident memory {'':<17} {peak_mb:7.1f} MB   (target <= 300 MB)")
    print(f"  line lag, median {'':<21} {median / 1000:7.2f} s    (target <= 1.5 s)")
    print(f"  line lag, 90th percentile {'':<12} {p90 / 1000:7.2f} s")
    sys.exit(0)
encoded = frames * frame_ms / 1000 / (2 * seconds)  # share of each channel's audio encoded

env = dict(os.environ, BRIMLOW_BENCH_MIC=f"{work}/mine.wav", BRIMLOW_BENCH_THEM=f"{work}/theirs.wav")
bench = subprocess.run(
    ["build/bench/brimlow_bench", "--benchmark_format=json",
     f"--benchmark_filter=^BM_EchoCanceller$|^BM_SpeechDetectorStream$|"
     f"^BM_OpusEncoderOnSpeech/frame_ms:{frame_ms}/|^BM_Paced.*(channel:|EchoCanceller)"],
    check=True, capture_output=True, text=True, env=env)
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
cost = {}
for result in json.loads(bench.stdout)["benchmarks"]:
    if "error_message" in result:
        sys.exit(f"{result['name']}: {result['error_message']}")
    # Every kernel here handles one second of audio per iteration; paced ones count CPU only.
    time = result["real_time"] if "manual_time" in result["name"] else result["cpu_time"]
    cost[result["name"].split("/iterations")[0]] = time * scale[result["time_unit"]]
opus = f"BM_PacedOpus/frame_ms:{frame_ms}"
tables = {
    "signal benchmark kernels, each in a tight loop (Opus on this run's speech)": [
        ("echo canceller, channel 0", 1, cost["BM_EchoCanceller"]),
        ("Silero detector, 2 channels", 2, cost["BM_SpeechDetectorStream"]),
        (f"Opus {frame_ms} ms, channel 0 x {encoded:.0%} encoded", encoded,
         cost[f"BM_OpusEncoderOnSpeech/frame_ms:{frame_ms}/channel:0"]),
        (f"Opus {frame_ms} ms, channel 1 x {encoded:.0%} encoded", encoded,
         cost[f"BM_OpusEncoderOnSpeech/frame_ms:{frame_ms}/channel:1"]),
    ],
    "the same kernels on this run's speech, a frame every 20 ms": [
        ("echo canceller, channel 0", 1, cost["BM_PacedEchoCanceller"]),
        ("Silero detector, channel 0", 1, cost["BM_PacedSpeechDetector/channel:0"]),
        ("Silero detector, channel 1", 1, cost["BM_PacedSpeechDetector/channel:1"]),
        (f"Opus {frame_ms} ms, channel 0 x {encoded:.0%} encoded", encoded,
         cost[f"{opus}/channel:0"]),
        (f"Opus {frame_ms} ms, channel 1 x {encoded:.0%} encoded", encoded,
         cost[f"{opus}/channel:1"]),
    ],
}

def ms(seconds):
    return f"{seconds * 1000:7.2f} ms CPU per s of audio ({seconds:5.1%} of a core)"

print(f"capture run: {seconds:g} s of audio on 2 channels, {frame_ms} ms packets, "
      f"{frames} audio packets")
print(f"  whole run {'':<45} {ms(run_cpu)}")
print(f"  peak resident memory {'':<34} {peak_mb:7.1f} MB   (target <= 80 MB)")
print(f"  share of one core {'':<37} {run_cpu:7.1%}      (target <= 12 %)")
for title, kernels in tables.items():
    summed = sum(times * each for _, times, each in kernels)
    print(f"{title}:")
    for name, times, each in kernels:
        print(f"  {name:<55} {ms(times * each)}")
    print(f"  {'summed':<55} {ms(summed)}")
    print(f"  {'whole run / summed':<55} {run_cpu / summed:7.2f} x    (target <= 1.25)")
EOF
