"""Helpers of the benchmarks that drive a capture run and look at what it sent: its packets as
they arrive, and where played audio turns up again in the audio it sent.

    for kind, payload in packets(helper.stdout): ...       # kind as on the wire, payload after it
    offset, score = best_match(window, clip)                # score 1: the same shape, 0: unrelated
"""
import struct

import numpy as np


def packets(stream):
    """Each packet of a run's standard output: its kind byte and its payload, until the end."""
    while True:
        head = stream.read(5)
        if len(head) < 5:
            return
        length, kind = struct.unpack("<IB", head)
        yield kind, stream.read(length - 1)


def best_match(window, clip):
    """The offset in `window` where `clip` fits best, and how alike the two are there."""
    size = 1 << int(np.ceil(np.log2(len(window) + len(clip))))
    corr = np.fft.irfft(np.fft.rfft(window, size) * np.conj(np.fft.rfft(clip, size)), size)
    corr = corr[:len(window) - len(clip) + 1]
    power = np.concatenate(([0.0], np.cumsum(window.astype(np.float64) ** 2)))
    energy = np.sqrt((power[len(clip):len(clip) + len(corr)] - power[:len(corr)])
                     * float((clip.astype(np.float64) ** 2).sum()))
    score = corr / np.maximum(energy, 1e-9)
    best = int(np.argmax(score))
    return best, float(score[best])
