#!/usr/bin/env bash
# What live capture costs as the playing apps ask for lower latency. On a private sound server
# two players play talk with pauses into the microphone's feed and into the speakers while a
# devices run sends 20 ms packets in the audio mode; the players ask for the server's default
# playback latency, 20 ms or 5 ms, which sets how small the blocks are that the server hands
# the helper's record streams. Beside them the same talk over the file sources (no server).
# The cases take turns, round after round, so that the machine's load falls on all alike; each
# run's CPU is the helper's own (its threads' user and system time) over the run's steady part,
# read from /proc, with the load average at that moment.
#
#   bench/device_cost.sh            # 3 rounds of 20 s runs
#   bench/device_cost.sh 5 30       # 5 rounds of 30 s runs
#   BRIMLOW_HELPER=/elsewhere/build/BrimlowHelper bench/device_cost.sh   # another build
#
# Targets: the 5 ms case at most 1.15 x the default case; the default devices run at most
# 1.2 x the file-source run.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
seconds=${2:-20}

source bench/on-rig.sh cost

# Talk with pauses, as in a call: a sentence, then a second of quiet; for the players, the
# same talk repeated for longer than a run.
speech() {
  local voice=$1 text=$2 name=$3
  flite -voice "$voice" -t "$text" -o "$work/$voice.wav"
  sox "$work/$voice.wav" -r 48000 -c 1 -e floating-point -b 32 "$work/$name.wav" rate -v pad 0 1
  local repeats
  repeats=$(python3 -c "import sys; print(int($seconds / float(sys.argv[1])) + 3)" \
    "$(soxi -D "$work/$name.wav")")
  sox "$work/$name.wav" "$work/$name-long.wav" repeat "$repeats"
}
speech slt "I think we should move the review to thursday and send the slides before then" mine
speech awb "that works for us, we will bring the numbers from the last quarter" theirs

/usr/bin/python3 - "$work" "$rounds" "$seconds" <<'EOF'
import os, re, statistics, subprocess, sys, threading, time
sys.path.insert(0, "bench")
import benchkit

work, rounds, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
helper_path = os.environ.get("BRIMLOW_HELPER", "build/BrimlowHelper")
TICK = os.sysconf("SC_CLK_TCK")
SETTLE = 3  # seconds after the started packet before CPU is counted: models load, streams settle
CASES = [("default", "devices", None), ("20 ms", "devices", 20), ("5 ms", "devices", 5),
         ("files", f"file:{work}/mine.wav,{work}/theirs.wav", None)]

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime

def run(source, latency_ms):
    helper = subprocess.Popen(
        [helper_path, "capture", "--source", source, "--frame-ms", "20",
         "--seconds", str(seconds + SETTLE + 1), "--mode", "audio"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    started, reports, ended = threading.Event(), [], []
    detector = []
    def read():
        for kind, payload in benchkit.packets(helper.stdout):
            if kind == 1:
                detector.append(payload[14] if len(payload) > 14 else 0)
                started.set()
            elif kind == 13:
                reports.append(payload[8:].decode())
            elif kind == 11:
                ended.append(payload.decode())
    reader = threading.Thread(target=read)
    reader.start()
    if not started.wait(30):
        helper.kill()
        sys.exit("the run did not start")
    if detector[0] != 1:
        print("  (this run has no Silero detector: its figures are not comparable)")
    players = []
    if source == "devices":
        for sink, name in (("micfeed", "mine"), ("speakers", "theirs")):
            command = ["paplay", "-d", sink, f"{work}/{name}-long.wav"]
            if latency_ms:
                command.insert(1, f"--latency-msec={latency_ms}")
            players.append(subprocess.Popen(command))
    time.sleep(SETTLE)
    begin_cpu, begin = cpu_seconds(helper.pid), time.monotonic()
    time.sleep(seconds)
    end_cpu, end = cpu_seconds(helper.pid), time.monotonic()
    load = os.getloadavg()[0]
    for player in players:
        player.terminate()
        player.wait()
    reader.join()
    helper.stdin.close()
    if helper.wait() != 0:
        sys.exit(f"the run failed with {helper.returncode}: {ended}")
    # Blocks the session saw per second per channel, from the reports inside the window.
    chunks = {}
    for report in reports[1:-1]:
        for role, count in re.findall(r"(mixed|them): (\d+) chunks", report):
            chunks.setdefault(role, []).append(int(count) / 5)
    per_second = {role: statistics.mean(counts) for role, counts in chunks.items()}
    return (end_cpu - begin_cpu) / (end - begin), load, per_second

results = {name: [] for name, _, _ in CASES}
print(f"device cost: {rounds} rounds, {seconds} s counted per run, 20 ms packets, audio mode")
for round_ in range(rounds):
    for name, source, latency_ms in CASES:
        cpu, load, per_second = run(source, latency_ms)
        results[name].append(cpu)
        blocks = ", ".join(f"{role} {count:.0f}/s" for role, count in sorted(per_second.items()))
        print(f"  round {round_ + 1} {name:<8} {cpu:6.1%} of a core   load {load:5.2f}"
              f"   blocks handed to the session: {blocks}", flush=True)

mean = {name: statistics.mean(values) for name, values in results.items()}
def spread(values):
    return f"± {statistics.stdev(values):.1%}" if len(values) > 1 else ""
print("summary (mean over rounds):")
for name, _, _ in CASES:
    ratio = "" if name == "files" else f"   {mean[name] / mean['default']:5.2f} x default"
    print(f"  {name:<8} {mean[name]:6.1%} {spread(results[name]):>8}{ratio}")
print(f"  5 ms / default:        {mean['5 ms'] / mean['default']:5.2f} x   (target <= 1.15)")
print(f"  default / file source: {mean['default'] / mean['files']:5.2f} x   (target <= 1.2)")
print("  load average: " + " ".join(f"{load:.2f}" for load in os.getloadavg()))
EOF
