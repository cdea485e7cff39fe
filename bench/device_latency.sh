#!/usr/bin/env bash
# End-to-end delay of live capture on a private sound server: speech is played into the
# microphone's feed and into the speakers at known play times (a playback stream's latency
# read just before each clip is written), a devices run sends 20 ms packets, and each packet's
# audio is decoded with libopus and found in the played clip. A packet's delay is the time it
# left the helper minus the time the last sample it carries was played; each onset (a clip)
# gives the median delay of its steady packets (past the gate's first 300 ms). Prints p50 and
# p99 over the onsets per channel, the run's CPU, and how each channel's capture times lie
# against the play times over the first 12 s and after. Beside it, the spread of every packet's
# clock minus its capture time over the run's first minute, per channel: how much later than
# the channel's earliest packet each one left (p50/p99/max), over all packets and over those
# past the pre-roll the gate sends late when speech begins, with the load average.
#
#   bench/device_latency.sh          # 36 onsets per channel, about 60 s
#   bench/device_latency.sh 50       # more onsets
#   BRIMLOW_HELPER=/elsewhere/build/BrimlowHelper bench/device_latency.sh   # another build
#
# Targets: the microphone within 20 ms of the computer's sound at p50, both under 40 ms at p50;
# the spread of packet clock − capture time at most 60 ms at p99.
set -euo pipefail
cd "$(dirname "$0")/.."
onsets=${1:-36}

source bench/on-rig.sh latency

speech() {
  flite -voice "$1" -t "$2" -o "$work/$1.wav"
  sox "$work/$1.wav" -r 48000 -c 1 -e floating-point -b 32 -t raw "$3" rate -v norm -3
}
speech slt "please send me the slides" "$work/mine.f32"
speech awb "the numbers look good" "$work/theirs.f32"

/usr/bin/python3 - "$work" "$onsets" <<'EOF'
import ctypes, os, resource, struct, subprocess, sys, threading, time
import numpy as np
sys.path.insert(0, "bench")
import benchkit

work, onsets = sys.argv[1], int(sys.argv[2])
RATE, BLOCK = 48000, 480  # 10 ms blocks
PERIOD = 1.6              # seconds between a channel's clips
raw = lambda: time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)

pulse = ctypes.CDLL("libpulse-simple.so.0")
pulse.pa_simple_new.restype = ctypes.c_void_p
pulse.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
pulse.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                  ctypes.POINTER(ctypes.c_int)]
pulse.pa_simple_get_latency.restype = ctypes.c_uint64
pulse.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
pulse.pa_simple_free.argtypes = [ctypes.c_void_p]

class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

class BufferAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]

def player(sink, clip, first, starts, done):
    """Plays `clip` every PERIOD s from `first` s on, silence between; notes each clip's play time."""
    spec = SampleSpec(5, RATE, 1)  # PA_SAMPLE_FLOAT32LE
    attr = BufferAttr(0xffffffff, BLOCK * 4 * 2, 0xffffffff, BLOCK * 4, 0xffffffff)
    error = ctypes.c_int(0)
    stream = pulse.pa_simple_new(None, b"latency bench", 1, sink.encode(), b"onsets",
                                 ctypes.byref(spec), None, ctypes.byref(attr), ctypes.byref(error))
    if not stream:
        sys.exit(f"cannot play into {sink}: {error.value}")
    period = int(PERIOD * RATE) // BLOCK * BLOCK
    at = 0
    total = int(first * RATE) // BLOCK * BLOCK + period * onsets + RATE
    clip_at = [int(first * RATE) // BLOCK * BLOCK + n * period for n in range(onsets)]
    signal = np.zeros(total, dtype=np.float32)
    for start in clip_at:
        signal[start:start + len(clip)] = clip
    while at < total and not done.is_set():
        if at in clip_at:
            # Everything written so far plays before this block's first sample.
            latency = pulse.pa_simple_get_latency(stream, ctypes.byref(error))
            starts.append(raw() + latency * 1000)
        block = signal[at:at + BLOCK]
        pulse.pa_simple_write(stream, block.ctypes.data, block.nbytes, ctypes.byref(error))
        at += BLOCK
    pulse.pa_simple_free(stream)

helper = subprocess.Popen([os.environ.get("BRIMLOW_HELPER", "build/BrimlowHelper"), "capture", "--source", "devices",
                           "--frame-ms", "20", "--seconds", str(int(PERIOD * onsets + 6))],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
packets = []  # (channel, seq, t ms, sent clock, opus bytes)
ends = []     # (channel, seq of an utterance's last frame)
ended = []
reports = []
started = threading.Event()
started_at = []  # the started packet's clock
def read():
    for kind, payload in benchkit.packets(helper.stdout):
        if kind == 2:  # frame
            channel, seq, t, clock, size = struct.unpack_from("<BIIQH", payload)
            packets.append((channel, seq, t, clock, payload[19:19 + size]))
        elif kind == 3:  # utteranceEnd
            ends.append(struct.unpack_from("<BI", payload))
        elif kind == 1:
            started_at.append(struct.unpack_from("<Q", payload)[0])
            started.set()
        elif kind == 13:  # report
            reports.append(payload[8:].decode())
        elif kind == 11:
            ended.append(payload.decode())
reader = threading.Thread(target=read)
reader.start()

if not started.wait(30):
    sys.exit("the run did not start")
clips = [np.fromfile(f"{work}/mine.f32", dtype=np.float32),
         np.fromfile(f"{work}/theirs.f32", dtype=np.float32)]
starts = [[], []]
done = threading.Event()
players = [threading.Thread(target=player, args=("micfeed", clips[0], 0.0, starts[0], done)),
           threading.Thread(target=player, args=("speakers", clips[1], 0.5, starts[1], done))]
for p in players:
    p.start()
for p in players:
    p.join()
reader.join()
helper.stdin.close()
helper.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = (usage.ru_utime + usage.ru_stime) / (PERIOD * onsets + 6)

opus = ctypes.CDLL("libopus.so.0")
opus.opus_decoder_create.restype = ctypes.c_void_p
opus.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
opus.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                   ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
LOOKAHEAD = 312  # the encoder's delay at 48 kHz: decoded audio runs this late

def decode(channel):
    """The channel's decoded audio on its capture time line, and each packet's (t, clock)."""
    mine = [p for p in packets if p[0] == channel]
    if not mine:
        return np.zeros(0, np.float32), []
    length = (mine[-1][2] + 40) * 48
    audio = np.zeros(length, dtype=np.float32)
    decoder = opus.opus_decoder_create(RATE, 1, ctypes.byref(ctypes.c_int(0)))
    out = np.zeros(5760, dtype=np.float32)
    for _, _, t, _, data in mine:
        n = opus.opus_decode_float(decoder, data, len(data), out.ctypes.data, 5760, 0)
        at = t * 48 - LOOKAHEAD
        if n > 0 and at >= 0:
            audio[at:at + n] = out[:n]
    return audio, [(t, clock) for _, _, t, clock, _ in mine]

def where(audio, clip, near):
    """Where on the time line the clip begins, searched within half a second of `near`."""
    lo, hi = max(0, near - RATE // 2), min(len(audio) - len(clip), near + RATE // 2)
    if hi <= lo:
        return None
    best, score = benchkit.best_match(audio[lo:hi + len(clip)], clip)
    return lo + best if score > 0.5 else None

report = []
settling = []  # per channel: capture time minus play time, over the first 12 s and after
for channel, name in ((0, "microphone"), (1, "computer")):
    audio, sent = decode(channel)
    clip = clips[channel]
    delays, steady_all, placed = [], [], []
    # Where a play time falls on the capture time line: capture time minus send time is about
    # steady over a few seconds (a packet leaves a few ms after its audio; a busy machine may
    # lose audio, which moves it), so the median over the packets near it maps one onto the other.
    offsets = np.array([t - clock / 1e6 for t, clock in sent])
    clocks = np.array([clock for _, clock in sent], dtype=np.float64)
    for n, played in enumerate(starts[channel]):
        close = np.abs(clocks - played) < 3e9
        if not close.any():
            continue
        near = int((played / 1e6 + float(np.median(offsets[close]))) * 48)
        found = where(audio, clip, near)
        if found is None:
            continue
        since = (played - started_at[0]) / 1e6
        placed.append((since, found / 48 - since))
        steady = []
        for t, clock in sent:
            start = t * 48 - found  # the packet's first sample, in the clip
            if 0.3 * RATE <= start and start + 960 <= len(clip):
                last_played = played + (start + 960) * 1e9 / RATE
                steady.append((clock - last_played) / 1e6)
        if steady:
            delays.append(float(np.median(steady)))
            steady_all += steady
    if not delays:
        sys.exit(f"no onsets found on the {name} channel")
    d = np.array(delays)
    early = [apart for since, apart in placed if since < 12000]
    late = [apart for since, apart in placed if since >= 12000]
    if early and late:
        settling.append((name, float(np.median(early)), float(np.median(late))))
    report.append((name, len(d), np.percentile(d, 50), np.percentile(d, 99),
                   np.percentile(steady_all, 50), np.percentile(steady_all, 99), len(steady_all)))

print(f"device latency: {onsets} onsets per channel, 20 ms packets, ended {ended!r}")
for name, count, p50, p99, a50, a99, packets_n in report:
    print(f"  {name:<10} {count:3d} onsets: p50 {p50:6.1f} ms  p99 {p99:6.1f} ms"
          f"   ({packets_n} steady packets: p50 {a50:6.1f} ms  p99 {a99:6.1f} ms)")
gap = report[0][2] - report[1][2]
print(f"  microphone - computer at p50: {gap:+.1f} ms   (targets: <= 20 ms, both p50 < 40 ms)")
print(f"  CPU of the run: {cpu:.1%} of a core")
# A channel's capture time of a sound minus its play time after the started packet: where
# its t=0 lay before that packet, plus the rig's path. It should not move once the run is on.
for name, early, late in settling:
    print(f"  {name:<10} capture time - play time: {early:+6.1f} ms over the first 12 s,"
          f" {late:+6.1f} ms after")
# Packet clock − capture time: a constant (the session's start) plus how long the packet took.
# The gate holds up to PRE_ROLL frames of quiet and sends them when speech begins, late by
# design; the figure past them is the delivery's own spread.
PRE_ROLL = 15
def spread_line(values):
    return (f"p50 {np.percentile(values, 50):5.1f} ms  p99 {np.percentile(values, 99):5.1f} ms"
            f"  max {values.max():5.1f} ms  ({len(values)} packets)")
for channel, name in ((0, "microphone"), (1, "computer")):
    mine = [(seq, clock / 1e6 - t, clock) for c, seq, t, clock, _ in packets if c == channel]
    if not mine:
        continue
    first = mine[0][2]
    minute = [(seq, lateness) for seq, lateness, clock in mine if clock - first < 60e9]
    fastest = min(lateness for _, lateness in minute)
    held = {seq for start in [0] + [end + 1 for c, end in ends if c == channel]
            for seq in range(start, start + PRE_ROLL)}
    spread = np.array([lateness - fastest for _, lateness in minute])
    past = np.array([lateness - fastest for seq, lateness in minute if seq not in held])
    print(f"  {name:<10} clock - capture time over a minute: {spread_line(spread)}")
    if len(past):
        print(f"  {'':<10}   past the gate's pre-roll:         {spread_line(past)}"
              "   (target: p99 <= 60 ms)")
print("  load average: " + " ".join(f"{load:.2f}" for load in os.getloadavg()))
if min(count for _, count, *_ in report) < 30:
    print("  fewer than 30 onsets found on a channel: the figures are not to be trusted"
          " (a busy machine drops or delays audio)")
if reports:
    print(f"  last report: {reports[-1]}")
EOF
