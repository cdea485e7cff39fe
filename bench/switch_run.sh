#!/usr/bin/env bash
# What a microphone switch costs in a long meeting, on a private sound server: unbroken speech
# plays into the microphone's feed, then in a second run into the speakers (talk on both at
# once is double talk to the echo canceller, which bends the microphone's audio), while a
# shell-driven devices run is switched N times, S seconds apart. Per switch and channel, the
# audio lost: each session's packets are decoded with libopus and found in the played speech
# by cross-correlation, and the loss is the played audio between the end of the old session's
# last packet and the start of the new session's first (sessions shorter than 2 s are not
# measured). Prints p50 and max over the switches per channel, where a switch's time goes (from
# the command to each log line it brings and to the opened packet, medians), and the resident
# memory and the decode threads after the first and the last switch, with the load average.
#
#   bench/switch_run.sh                    # 10 switches 6 s apart, text mode keeping the audio
#   bench/switch_run.sh 10 6 audio         # the audio mode
#   BRIMLOW_HELPER=/elsewhere/build/BrimlowHelper bench/switch_run.sh   # another build
#
# Targets: after ten text switches the resident memory within 20 MB of the first switch's and
# two decode threads; the audio lost per switch as small as the order stop, make transcribers,
# open, start allows.
set -euo pipefail
cd "$(dirname "$0")/.."
switches=${1:-10}
every=${2:-6}
mode=${3:-text-keep}

source bench/on-rig.sh switch

# Unbroken talk: sentences spoken one after the other with the pauses between words cut short,
# so the gate stays open and every stretch of it is unlike every other.
talk() {
  local voice=$1 out=$2
  shift 2
  flite -voice "$voice" -t "$*" -o "$work/$voice.wav"
  sox "$work/$voice.wav" -r 48000 -c 1 -e floating-point -b 32 -t raw "$out" \
    silence -l 1 0.02 1% -1 0.06 1% rate -v norm -3
}
talk slt "$work/mine.f32" \
  "I think we should move the review to thursday and send the slides before then." \
  "The factory can deliver the parts by the end of next month if we order this week." \
  "Please ask the team in Berlin whether the new schedule works for their testing." \
  "We spent most of the budget on the first prototype, so the second one must be cheaper." \
  "My main worry is the supplier, who has been late with every shipment since spring." \
  "Could you write down the three options and the price of each one for the board?" \
  "If the customer agrees, we start the pilot in two weeks with five of their stores." \
  "The numbers from the survey were better than last year, especially in the north." \
  "Let us keep the call short today and meet again on monday morning at nine." \
  "I will send everyone the notes and the list of open questions after this meeting."
talk awb "$work/theirs.f32" \
  "That works for us, we will bring the numbers from the last quarter to the review." \
  "Our engineers found a problem with the cooling fan that we have to fix first." \
  "The warehouse in Leeds is full, so the next delivery has to go to Glasgow instead." \
  "We hired two more people for support and the waiting times have gone down a lot." \
  "I am not sure the board will approve another increase before the summer holidays." \
  "Sarah has the contract, and she says the legal team wants to change one clause." \
  "The website will be down for an hour on saturday while we move to the new servers." \
  "Sales in the south were weak in march but they recovered in april and may." \
  "We can share our test results, but only after the partners have signed the agreement." \
  "Thanks for the update, we will think about the three options and call you back."

/usr/bin/python3 - "$work" "$switches" "$every" "$mode" <<'EOF'
import ctypes, json, os, statistics, struct, subprocess, sys, threading, time
import numpy as np
sys.path.insert(0, "bench")
import benchkit

work, switches, every, mode = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
RATE = 48000
STEP = 1_000_000  # each session's first packet time, in ms, a multiple of this: a switch's
                  # packets are told apart by their times, whatever order they arrive in
CHUNK = RATE  # a second of audio at each end of a session
LOOKAHEAD = 312  # the decoded audio runs this late

# The talk three times over: a session is looked for only near where the one before ended, so
# the repeats, over half a minute apart, are never mistaken for each other.
talks = [np.tile(np.fromfile(f"{work}/{name}.f32", np.float32), 3) for name in ("mine", "theirs")]
needed = int((switches * every + 8) * RATE)
for n, signal in enumerate(talks):
    if len(signal) < needed:
        sys.exit(f"channel {n}'s talk lasts {len(signal) / RATE:.0f} s, the run needs {needed / RATE:.0f} s")

opus = ctypes.CDLL("libopus.so.0")
opus.opus_decoder_create.restype = ctypes.c_void_p
opus.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
opus.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                   ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
opus.opus_decoder_destroy.argtypes = [ctypes.c_void_p]

def task_stats(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    decoders = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                decoders += comm.read().strip() == "speech.decode"
        except OSError:
            pass
    return rss, decoders

def feed(player, signal):
    try:
        player.stdin.write(signal.tobytes())
        player.stdin.close()
    except BrokenPipeError:  # stopped once the run is over
        pass

def run(talking):
    """One run with talk on channel `talking`: its frames, the events with their arrival times,
    when each switch was sent, and the memory and decode threads after each switch."""
    helper = subprocess.Popen([os.environ.get("BRIMLOW_HELPER", "build/BrimlowHelper"), "capture",
                               "--source", "devices"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    def send(code, payload=None):
        data = bytes([code])
        if payload is not None:
            body = json.dumps(payload).encode()
            data += struct.pack("<H", len(body)) + body
        helper.stdin.write(data)
        helper.stdin.flush()

    frames = []  # (channel, t ms, opus bytes)
    events = []  # (arrival, kind, text)
    answered = threading.Semaphore(0)
    def read():
        for kind, payload in benchkit.packets(helper.stdout):
            now = time.monotonic()
            if kind == 2:  # frame
                channel, seq, t, clock, size = struct.unpack_from("<BIIQH", payload)
                frames.append((channel, t, payload[19:19 + size]))
            elif kind == 8:  # log
                events.append((now, "log", payload.decode()))
            elif kind == 12:  # opened, after its clock
                events.append((now, "opened", payload[8:].decode()))
                answered.release()
            elif kind == 11:  # ended
                events.append((now, "ended", payload.decode()))
                answered.release()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    sink = ("micfeed", "speakers")[talking]
    player = subprocess.Popen(["pacat", "--playback", "-d", sink, "--format=float32le",
                               "--rate=48000", "--channels=1", "--raw"], stdin=subprocess.PIPE)
    feeder = threading.Thread(target=feed, args=(player, talks[talking]))
    feeder.start()

    send(5, {"transcribe": mode != "audio"})
    if not answered.acquire(timeout=30):
        helper.kill()
        sys.exit("the run did not open")
    send(6, {"frame_ms": 20, "mode": mode})
    time.sleep(every)
    sent_at, memory = [], []
    for n in range(1, switches + 1):
        sent_at.append(time.monotonic())
        send(7, {"start_ms": n * STEP})
        answers = [event for event in events if event[1] in ("opened", "ended")]
        if not answered.acquire(timeout=30) or answers[-1][1] != "opened":
            helper.kill()
            sys.exit(f"switch {n} failed: {answers[-1:]}")
        time.sleep(max(0.5, sent_at[-1] + every - time.monotonic()))
        memory.append(task_stats(helper.pid))
    send(2)
    send(8)
    helper.stdin.close()
    helper.wait()
    reader.join()
    player.kill()
    feeder.join()
    return frames, events, sent_at, memory

def session_audio(frames, channel, session):
    """The session's decoded audio from its first packet on, and where its last packet ends."""
    mine = sorted((t, data) for c, t, data in frames if c == channel and t // STEP == session)
    if not mine:
        return None, 0
    first, last = mine[0][0], mine[-1][0]
    audio = np.zeros((last - first + 40) * 48, np.float32)
    decoder = opus.opus_decoder_create(RATE, 1, ctypes.byref(ctypes.c_int(0)))
    out = np.zeros(5760, np.float32)
    for t, data in mine:
        n = opus.opus_decode_float(decoder, data, len(data), out.ctypes.data, 5760, 0)
        at = (t - first) * 48
        if n > 0:
            audio[at:at + n] = out[:n]
    opus.opus_decoder_destroy(decoder)
    return audio, (last - first + 20) * 48

def place(chunk, signal, lo, hi):
    """Where in the played talk the chunk lies (samples), searched from lo to hi, and how alike
    it is there (0..1); None when the talk has no room there."""
    lo, hi = max(0, lo), min(hi, len(signal) - len(chunk))
    if hi <= lo:
        return None, 0.0
    best, score = benchkit.best_match(signal[lo:hi + len(chunk)], chunk)
    return lo + best, score

def losses(frames, channel, name, weak):
    """Per switch, the talk (ms) between the old session's end and the new one's start."""
    ends = {}
    for session in range(switches + 1):
        audio, length = session_audio(frames, channel, session)
        if audio is None or length < 2 * CHUNK:
            continue
        # Each session begins after the one before ended, within the switch's few seconds.
        after = ends.get(session - 1, (None, None))[1]
        lo, hi = (after - RATE, after + 12 * RATE) if after is not None else (0, 12 * RATE)
        head, head_score = place(audio[LOOKAHEAD:LOOKAHEAD + CHUNK], talks[channel], lo, hi)
        if head is None:
            continue
        tail, tail_score = place(audio[length - CHUNK + LOOKAHEAD:length + LOOKAHEAD],
                                 talks[channel], head + length - CHUNK - RATE // 2,
                                 head + length - CHUNK + 3 * RATE)
        if tail is None:
            continue
        ends[session] = (head, tail + CHUNK)
        if min(head_score, tail_score) < 0.5:
            weak.append(f"{name} session {session}: {head_score:.2f} {tail_score:.2f}")
    return [(ends[n][0] - ends[n - 1][1]) * 1000 // RATE
            for n in range(1, switches + 1) if n in ends and n - 1 in ends]

def spread(values):
    return f"p50 {statistics.median(values):.0f} ms, max {max(values):.0f} ms" if values else "none"

weak, lost, runs = [], {}, []
for channel, name in ((0, "microphone"), (1, "computer's sound")):
    frames, events, sent_at, memory = run(channel)
    runs.append((events, sent_at, memory))
    lost[name] = losses(frames, channel, name, weak)

print(f"{switches} switches {every:g} s apart, mode {mode}, load average "
      f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
for name, values in lost.items():
    print(f"  audio lost per switch, {name}: {spread(values)} (of {len(values)})")
if weak:
    print("  sessions found only weakly in the talk: " + "; ".join(weak))

# Where a switch's time goes: each log line (by its first words) and the opened packet, from
# the command on, over both runs.
steps = {}
for events, sent_at, _ in runs:
    for n, start in enumerate(sent_at):
        until = sent_at[n + 1] if n + 1 < len(sent_at) else float("inf")
        for at, kind, text in events:
            if start <= at < until:
                key = "opened" if kind == "opened" else " ".join(text.split()[:3])
                steps.setdefault(key, []).append((at - start) * 1000)
                if kind == "opened":
                    break
print("  from the switch command (median ms): " + "; ".join(
    f"{key} {statistics.median(times):.0f}"
    for key, times in sorted(steps.items(), key=lambda item: statistics.median(item[1]))))
memory = runs[0][2]
print(f"  resident memory after the first switch {memory[0][0]} MB, after the last "
      f"{memory[-1][0]} MB; decode threads after the first {memory[0][1]}, after the last "
      f"{memory[-1][1]}")
EOF
