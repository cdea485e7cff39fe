#!/usr/bin/env python3
"""Prints the helper's packets from standard input, one readable line per packet.

    build/BrimlowHelper capture --frame-ms 60 --seconds 3 </dev/null | scripts/packets.py
    scripts/packets.py --no-clock < captured.bin
    scripts/packets.py --brief < captured.bin

Texts are printed as JSON strings, so every packet stays on one line. --no-clock leaves out the
clock fields, whose values change from run to run. --brief is for reading a run: no clocks,
times in seconds, a run of audio or levels packets as one line, and lines as their speaker,
text and timed words. Exits with 1 when the input ends inside a frame or holds a packet that
is not laid out as its kind says.
"""
import json
import struct
import sys

NAMES = [
    "started", "frame", "utteranceEnd", "levels", "line", "voiceLabel", "status", "log", "pong",
    "speaking", "ended", "opened", "report", "sustainedSpeech", "relayFrame", "relayFinish",
    "askTranscribed", "words",
]
MODES = {0: "audio", 1: "text", 2: "text-keep"}
WHO = {0: "-", 1: "you", 2: "them"}


class Malformed(Exception):
    pass


class Fields:
    def __init__(self, payload, show_clock):
        self.payload = payload
        self.at = 0
        self.show_clock = show_clock
        self.parts = []

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.payload):
            raise Malformed("too short")
        (value,) = struct.unpack_from(fmt, self.payload, self.at)
        self.at += size
        return value

    def add(self, name, fmt):
        value = self.take(fmt)
        self.parts.append(f"{name}={value}")
        return value

    def clock(self):
        value = self.take("<Q")
        if self.show_clock:
            self.parts.append(f"clock={value}")

    def rest(self):
        data = self.payload[self.at:]
        self.at = len(self.payload)
        return data

    def text(self):
        self.parts.append(json.dumps(self.rest().decode("utf-8", "replace"), ensure_ascii=False))

    def json_text(self):
        data = self.rest().decode("utf-8", "replace")
        try:
            json.loads(data)
        except ValueError as error:
            raise Malformed(f"bad JSON: {error}")
        self.parts.append(data)

    def end(self):
        if self.at != len(self.payload):
            raise Malformed(f"{len(self.payload) - self.at} bytes too many")
        return " ".join(self.parts)


def describe(kind, payload, show_clock):
    f = Fields(payload, show_clock)
    name = NAMES[kind]
    if name == "started":
        f.clock()
        f.add("frame_ms", "<I")
        f.add("format", "<B")
        mode = f.take("<B")
        f.parts.append(f"mode={MODES.get(mode, mode)}")
        f.add("detector", "<B")
    elif name == "frame":
        f.add("ch", "<B"); f.add("seq", "<I"); f.add("t", "<I"); f.clock()
        n = f.take("<H")
        if len(f.rest()) != n:
            raise Malformed("packet length does not match")
        f.parts.append(f"bytes={n}")
    elif name == "utteranceEnd":
        f.add("ch", "<B"); f.add("seq", "<I"); f.add("t", "<I"); f.clock()
    elif name == "levels":
        f.clock()
        for _ in range(f.take("<B")):
            channel = f.take("<B")
            f.parts.append(f"{channel}:{f.take('<f'):.4f}")
    elif name in ("line", "voiceLabel", "opened"):
        f.clock(); f.json_text()
    elif name == "status":
        f.clock(); f.add("resident", "<Q"); f.add("footprint", "<Q")
        f.parts.append(f"cpu={f.take('<d'):.3f}")
        f.add("packets", "<I"); f.add("lines", "<I")
    elif name in ("log", "ended"):
        f.text()
    elif name == "pong":
        f.clock()
        ping = f.rest()
        if len(ping) != 8:
            raise Malformed("a pong carries 8 bytes")
        f.parts.append(ping.hex())
    elif name == "speaking":
        f.add("ch", "<B"); f.add("t", "<I"); f.clock()
        f.parts.append(f"who={WHO.get(f.take('<B'), '?')}"); f.text()
    elif name == "report":
        f.clock(); f.text()
    elif name == "sustainedSpeech":
        f.add("ch", "<B"); f.add("ms", "<I"); f.clock()
    elif name == "relayFrame":
        f.add("ch", "<B"); f.add("t", "<I"); f.clock()
        n = f.add("n", "<H")
        f.at += 4 * n
        if f.at > len(payload):
            raise Malformed("too short")
        f.add("speech", "<B")
    elif name == "relayFinish":
        f.add("ch", "<B"); f.clock()
    elif name == "askTranscribed":
        f.clock()
    elif name == "words":
        f.add("ch", "<B"); f.add("t", "<I"); f.add("quiet", "<B")
        f.parts.append(f"who={WHO.get(f.take('<B'), '?')}"); f.text()
    return (name + " " + f.end()).rstrip()


def seconds(ms):
    return f"{ms / 1000:.2f}"


def brief_line(data):
    line = json.loads(data)
    who = line.get("speaker") or "-"
    words = " ".join(
        f"{word['text']}@{seconds(word['t_start'])}" for word in line.get("words") or [])
    return (f"line ch={line['channel']} {seconds(line['t_start'])}-{seconds(line['t_end'])} s "
            f"lag={line['lag_ms']} ms {who} {json.dumps(line['text'], ensure_ascii=False)}"
            + (f"  [{words}]" if words else ""))


class Brief:
    """Folds the steady packets (audio, levels, words so far, speaking notices) that come
    between two others into one line per kind and channel; shortens the rest."""

    FOLDED = ("frame", "speaking", "words", "levels")

    def __init__(self):
        self.runs = {}

    def flush(self):
        for (name, channel), run in sorted(self.runs.items(),
                                           key=lambda item: (self.FOLDED.index(item[0][0]),
                                                             item[0][1])):
            if name != "levels":
                times = f"t={seconds(run['t0'])}-{seconds(run['t1'])} s"
            if name == "frame":
                line = f"audio ch={channel} x{run['count']} seq={run['seq0']}-{run['seq1']} {times}"
            elif name == "levels":
                line = f"levels x{run['count']} last {run['last']}"
            else:
                line = (f"{name} ch={channel} x{run['count']} {times} last "
                        f"{json.dumps(run['last'], ensure_ascii=False)}")
            print(line, flush=True)
        self.runs = {}

    def packet(self, kind, payload):
        name = NAMES[kind]
        text = describe(kind, payload, False)  # raises Malformed before anything is kept
        if name not in self.FOLDED:
            self.flush()
            if name == "line":
                text = brief_line(payload[8:].decode("utf-8", "replace"))
            elif name == "utteranceEnd":
                head, rest = text.split(" t=", 1)
                text = f"{head} t={seconds(int(rest))} s"
            print(text, flush=True)
            return
        if name == "levels":
            run = self.runs.setdefault((name, -1), {"count": 0})
            run["count"] += 1
            run["last"] = text[len("levels "):]
            return
        if name == "frame":
            channel, seq, t = struct.unpack_from("<BII", payload)
        else:
            (channel, t), seq = struct.unpack_from("<BI", payload), None
        run = self.runs.setdefault((name, channel), {"count": 0, "t0": t, "seq0": seq})
        run["count"] += 1
        run["t1"], run["seq1"] = t, seq
        if name != "frame":
            run["last"] = json.loads(text[text.index(' "'):])


def main():
    show_clock = "--no-clock" not in sys.argv[1:]
    brief = Brief() if "--brief" in sys.argv[1:] else None
    source = sys.stdin.buffer
    buffer = b""
    status = 0
    while True:
        chunk = source.read1(65536) if hasattr(source, "read1") else source.read(65536)
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack_from("<I", buffer)
            if length == 0:
                print("malformed frame: length 0", flush=True)
                return 1
            if len(buffer) < 4 + length:
                break
            code, payload = buffer[4], buffer[5:4 + length]
            buffer = buffer[4 + length:]
            if not 1 <= code <= len(NAMES):
                print(f"unknown code {code}, {len(payload)} bytes", flush=True)
                status = 1
                continue
            try:
                if brief:
                    brief.packet(code - 1, payload)
                else:
                    print(describe(code - 1, payload, show_clock), flush=True)
            except Malformed as error:
                print(f"malformed {NAMES[code - 1]}: {error}", flush=True)
                status = 1
    if brief:
        brief.flush()
    if buffer:
        print(f"partial frame at the end: {len(buffer)} bytes", flush=True)
        status = 1
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.exit(0)
