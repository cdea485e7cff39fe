"""Where a clip best matches inside a window of audio, by normalised cross-correlation: shared
by the benchmarks that find played audio again in what a run sent.

    offset, score = best_match(window, clip)   # score 1: the same shape, 0: unrelated
"""
import numpy as np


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
