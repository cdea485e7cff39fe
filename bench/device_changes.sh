#!/usr/bin/env bash
# A minute of a call on a private sound server while its devices come and go, as on a desktop
# where headsets are plugged and unplugged. Both sides speak in turn (the user into the
# microphone's feed, the other side into whatever output is the default, as a call follows
# it), and a text-keep run transcribes both channels while:
#   at 12 s the default output "headset" is unplugged (the server's next default takes over),
#   at 24 s a new output "dock" is plugged and made the default,
#   at 36 s the only microphone is unplugged, and at 46 s plugged back.
# Prints each check with PASS or FAIL, the log lines of the changes, and the load average:
#   no channel 1 line carries the user's words, no channel 0 line the other side's;
#   channel 1 has lines from each output, channel 0 none while unplugged and some after;
#   packet numbers and times run on without gap or repeat on both channels;
#   levels keep their pace; one "tap: " / "mic: " line per change.
#
#   bench/device_changes.sh                              # on PulseAudio
#   BRIMLOW_SOUND_SERVER=pipewire bench/device_changes.sh  # on PipeWire's PulseAudio server
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/on-rig.sh devices
helper=${BRIMLOW_HELPER:-build/BrimlowHelper}

say() {
  flite -voice "$1" -t "$2" -o "$work/raw.wav"
  sox "$work/raw.wav" -r 48000 -c 1 "$3" rate -v norm -3
}
say slt "please bring the slides to the garden on friday at noon" "$work/mine1.wav"
say slt "my coffee is cold and the garden looks lovely" "$work/mine2.wav"
say awb "the budget for the quarter shows strong numbers" "$work/theirs1.wav"
say awb "marketing sent the invoice to the budget office" "$work/theirs2.wav"

/usr/bin/python3 - "$work" "$helper" "${BRIMLOW_SOUND_SERVER:-pulseaudio}" <<'EOF'
import json, os, re, struct, subprocess, sys, threading, time

work, helper, server = sys.argv[1:4]
MINE = {"slides", "garden", "friday", "noon", "coffee", "cold", "lovely"}
THEIRS = {"budget", "quarter", "strong", "numbers", "marketing", "invoice", "office"}

def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, check=True).stdout.strip()

def load_sink(name):
    modules = [pactl("load-module", "module-null-sink", f"sink_name={name}",
                     "format=float32le", "rate=48000", "channels=2")]
    if server != "pipewire":
        modules.append(pactl("load-module", "module-loopback", f"source={name}.monitor",
                             "sink=drain", "latency_msec=20"))
    return modules

headset = load_sink("headset")
pactl("set-default-sink", "headset")
mic_args = ["module-remap-source", "source_name=testmic", "master=micfeed.monitor", "channels=1",
            "master_channel_map=mono", "channel_map=mono"]

run = subprocess.Popen([helper, "capture", "--source", "devices", "--frame-ms", "20",
                        "--mode", "text-keep", "--seconds", "58"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
t0 = time.monotonic()
packets = []

def read():
    buffer = b""
    while chunk := run.stdout.read1(65536):
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack_from("<I", buffer)
            if len(buffer) < 4 + length:
                break
            packets.append((time.monotonic() - t0, buffer[4], buffer[5:4 + length]))
            buffer = buffer[4 + length:]

reader = threading.Thread(target=read)
reader.start()

def at(seconds):
    time.sleep(max(0.0, seconds - (time.monotonic() - t0)))

def talk(until):
    turn = 0
    while time.monotonic() - t0 < until:
        mine = f"{work}/mine{turn % 2 + 1}.wav"
        theirs = f"{work}/theirs{turn % 2 + 1}.wav"
        subprocess.run(["paplay", "-d", "micfeed", mine])
        subprocess.run(["paplay", theirs])  # into the default output, as a call follows it
        turn += 1

talker = threading.Thread(target=talk, args=(55,))
at(1.5)
talker.start()
events = {}
at(12); [pactl("unload-module", m) for m in reversed(headset)]; events["headset unplugged"] = 12
at(24); load_sink("dock"); pactl("set-default-sink", "dock"); events["dock plugged"] = 24
module = next(line.split()[0] for line in pactl("list", "short", "modules").splitlines()
              if "source_name=testmic" in line)
at(36); pactl("unload-module", module); events["microphone unplugged"] = 36
at(46); pactl("load-module", *mic_args); events["microphone back"] = 46
talker.join()
run.stdin.close()
run.wait()
reader.join()

lines, frames, levels, logs = [], {0: [], 1: []}, [], []
for arrived, code, payload in packets:
    if code == 5:
        lines.append((arrived, json.loads(payload[8:])))
    elif code == 2:
        channel, seq, t = struct.unpack_from("<BII", payload)
        frames[channel].append((seq, t))
    elif code == 4:
        levels.append(struct.unpack_from("<Q", payload)[0] / 1e9)
    elif code == 8:
        logs.append((arrived, payload.decode(errors="replace")))

def words(line):
    return set(re.findall(r"[a-z']+", line["text"].lower()))

results = []
def check(name, ok, detail=""):
    results.append(ok)
    print(f"{'PASS' if ok else 'FAIL'}  {name}{': ' + detail if detail else ''}")

print(f"server {server}; {len(lines)} lines; load average {os.getloadavg()}")
for arrived, line in lines:
    print(f"  {arrived:5.1f} s  ch{line.get('channel')}  {line['text']}")
ch = lambda n: [(a, l) for a, l in lines if l.get("channel") == n]
leaked1 = [l["text"] for _, l in ch(1) if words(l) & MINE and not words(l) & THEIRS]
leaked0 = [l["text"] for _, l in ch(0) if words(l) & THEIRS and not words(l) & MINE]
check("no channel 1 line carries the user's words", not leaked1, "; ".join(leaked1))
check("no channel 0 line carries the other side's words", not leaked0, "; ".join(leaked0))
check("channel 1 lines from the server's next default after the unplug",
      any(12 < a < 24 for a, _ in ch(1)))
check("channel 1 lines from the new default within its first seconds",
      any(24 < a < 30 for a, _ in ch(1)))
check("no channel 0 line while the microphone is unplugged",
      not any(37.5 < a < 46 for a, _ in ch(0)))
check("channel 0 lines after the microphone is back", any(a > 47 for a, _ in ch(0)))
for channel in (0, 1):
    seqs = [s for s, _ in frames[channel]]
    times = [t for _, t in frames[channel]]
    check(f"channel {channel} numbers run on without gap or repeat",
          bool(seqs) and seqs == list(range(seqs[0], seqs[0] + len(seqs))),
          f"{len(seqs)} packets")
    check(f"channel {channel} times never go back", all(b > a for a, b in zip(times, times[1:])))
gaps = [b - a for a, b in zip(levels, levels[1:])]
check("levels keep their pace", bool(gaps) and max(gaps) < 0.3, f"longest gap {max(gaps):.2f} s")
changes = [(a, text) for a, text in logs
           if re.match(r"(tap|mic): .*(recording |is gone)", text)]
for arrived, text in changes:
    print(f"  {arrived:5.1f} s  {text}")
taps = [t for _, t in changes if t.startswith("tap: ")]
mics = [t for _, t in changes if t.startswith("mic: ")]
check("one tap line per output change", len(taps) == 2, f"{len(taps)}")
check("one mic line per microphone change", len(mics) == 2, f"{len(mics)}")
sys.exit(0 if all(results) else 1)
EOF
