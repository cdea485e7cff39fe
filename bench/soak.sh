#!/usr/bin/env bash
# A long run through the wire as the shell drives it: two looping speech files, one per channel,
# in the text-keep mode (lines and Opus packets on both channels). Once a minute it reads the
# helper's resident memory and CPU time from /proc; at the end it checks that each channel's
# sequence numbers ran without a gap and reports the lines' own lag (p50/p90).
#
#   bench/soak.sh                  # 30 minutes, text-keep
#   bench/soak.sh 5 audio          # a short run in another mode
#   BRIMLOW_HELPER=/elsewhere/BrimlowHelper bench/soak.sh 3   # a helper built elsewhere (its
#                                                             # bundle beside it), no build
#
# Targets: resident memory grows at most 5 MB after the first minute; no sequence gap on
# either channel; CPU of the last ten minutes within 10 % of the first ten (for runs shorter
# than 20 minutes: the last third against the third after the first minute).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
mode=${2:-text-keep}

helper=${BRIMLOW_HELPER:-}
if [ -z "$helper" ]; then
  scripts/setup.sh >/dev/null
  scripts/build.sh build "" BrimlowHelper resource_bundle >/dev/null
  helper=build/BrimlowHelper
fi

work=$(mktemp -d /tmp/brimlow-soak.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A call's worth of talk per channel: sentences with a second and a half of quiet after each.
speech() {
  local voice=$1 out=$2
  shift 2
  local parts=()
  for sentence in "$@"; do
    flite -voice "$voice" -t "$sentence" -o "$work/part.wav"
    sox "$work/part.wav" -r 48000 -c 1 -e floating-point -b 32 "$work/part-$((${#parts[@]})).wav" \
      rate -v pad 0 1.5
    parts+=("$work/part-${#parts[@]}.wav")
  done
  sox "${parts[@]}" "$out"
  rm -f "${parts[@]}"
}
speech slt "$work/mine.wav" "I think we should move the review to thursday" \
  "send the slides before then" "the budget is due on friday"
speech awb "$work/theirs.wav" "that works for us" "we will bring the numbers from the last quarter" \
  "can you hear me now"

python3 - "$work" "$minutes" "$mode" "$helper" <<'PYEOF'
import json, os, statistics, struct, subprocess, sys, threading, time

work, minutes, mode, program = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
clock_ticks = os.sysconf("SC_CLK_TCK")

helper = subprocess.Popen(
    [program, "capture", "--source", f"file:{work}/mine.wav,{work}/theirs.wav"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE)

def command(code, payload=b""):
    helper.stdin.write(bytes([code]) + struct.pack("<H", len(payload)) + payload)
    helper.stdin.flush()

seqs = {}        # channel -> next expected sequence number
gaps = []        # (channel, expected, got)
frames = {0: 0, 1: 0}
lags, lines, ended, started, logs = [], {0: 0, 1: 0}, [], [], []

def read_packets():
    buffer = b""
    while True:
        chunk = helper.stdout.read1(1 << 16)
        if not chunk:
            return
        buffer += chunk
        at = 0
        while at + 5 <= len(buffer):
            (length,) = struct.unpack_from("<I", buffer, at)
            if at + 4 + length > len(buffer):
                break
            kind, payload = buffer[at + 4] - 1, buffer[at + 5:at + 4 + length]
            at += 4 + length
            if kind == 1:
                channel, seq = payload[0], struct.unpack_from("<I", payload, 1)[0]
                expected = seqs.get(channel, 0)
                if seq != expected:
                    gaps.append((channel, expected, seq))
                seqs[channel] = seq + 1
                frames[channel] = frames.get(channel, 0) + 1
            elif kind == 4:
                line = json.loads(payload[8:])
                lines[line["channel"]] = lines.get(line["channel"], 0) + 1
                lags.append(line["lag_ms"])
            elif kind == 0:
                started.append(payload)
            elif kind == 7:
                logs.append(payload.decode(errors="replace"))
            elif kind == 10:
                ended.append(payload.decode(errors="replace"))
        buffer = buffer[at:]

reader = threading.Thread(target=read_packets, daemon=True)
reader.start()

def sample():
    with open(f"/proc/{helper.pid}/status") as status:
        rss = next(int(l.split()[1]) for l in status if l.startswith("VmRSS:")) / 1024
    with open(f"/proc/{helper.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / clock_ticks
    return rss, cpu

command(5, json.dumps({"transcribe": mode != "audio"}).encode())
command(6, json.dumps({"frame_ms": 20, "mode": mode}).encode())
began = time.monotonic()
time.sleep(2)
if ended:
    helper.kill()
    sys.exit(f"the run did not start: {ended[0]!r}")

samples = []  # (minute, rss MB, cpu seconds in that minute)
last_cpu = sample()[1]
for minute in range(1, int(minutes) + 1):
    time.sleep(max(0, began + 60 * minute - time.monotonic()))
    rss, cpu = sample()
    samples.append((minute, rss, cpu - last_cpu))
    last_cpu = cpu
    print(f"minute {minute:3d}: resident {rss:6.1f} MB, CPU {samples[-1][2] / 60:6.1%} of a core, "
          f"packets {frames.get(0, 0)}/{frames.get(1, 0)}, lines {lines.get(0, 0)}/{lines.get(1, 0)}",
          flush=True)

command(2)
command(8)
helper.stdin.close()
code = helper.wait(timeout=60)
reader.join(timeout=10)

print(f"soak: {minutes:g} min, mode {mode}, exit {code}, ended {ended}")
failed = []
if code != 0:
    failed.append(f"exit code {code}")
if samples:
    growth = max(rss for _, rss, _ in samples) - samples[0][1]
    print(f"  resident memory: minute 1 {samples[0][1]:.1f} MB, peak {max(r for _, r, _ in samples):.1f} MB, "
          f"growth after minute 1 {growth:+.1f} MB (target <= 5 MB)")
    if growth > 5:
        failed.append("memory growth")
    # A short run leaves out its first minute, whose model loading weighs too much there.
    span, skip = (10, 0) if len(samples) >= 20 else (max(1, (len(samples) - 1) // 3), 1)
    head = samples[skip:skip + span] or samples[:1]
    first = statistics.mean(c for _, _, c in head) / 60
    last = statistics.mean(c for _, _, c in samples[-span:]) / 60
    drift = last / first - 1 if first else 0
    print(f"  CPU: minutes {head[0][0]}-{head[-1][0]} {first:.1%} of a core, last {span} min "
          f"{last:.1%}, drift {drift:+.1%} (target within 10 %)")
    if abs(drift) > 0.10:
        failed.append("CPU drift")
print(f"  audio packets: channel 0 {frames.get(0, 0)}, channel 1 {frames.get(1, 0)}, gaps {len(gaps)}"
      + (f" (first: {gaps[0]})" if gaps else ""))
# The text mode sends no audio.
if gaps or (mode != "text" and (not frames.get(0) or not frames.get(1))):
    failed.append("sequence numbers")
if mode != "audio":
    print(f"  lines: channel 0 {lines.get(0, 0)}, channel 1 {lines.get(1, 0)}")
    if lags:
        cuts = statistics.quantiles(lags, n=10) if len(lags) > 1 else [lags[0]] * 9
        print(f"  line lag: p50 {statistics.median(lags):.0f} ms, p90 {cuts[8]:.0f} ms, "
              f"max {max(lags)} ms over {len(lags)} lines")
    else:
        failed.append("no lines")
print("  load average: " + " ".join(f"{load:.2f}" for load in os.getloadavg()))
print("soak: " + ("passed" if not failed else "FAILED: " + ", ".join(failed)))
sys.exit(1 if failed else 0)
PYEOF
