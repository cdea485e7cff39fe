#!/usr/bin/python3
"""Speaker models and a feature reference for tests, with Debian's python3-onnx and numpy.

  speaker_models.py voice OUT.onnx CENTRE.f32   log of each mel bin's variance minus a centre
  speaker_models.py empty OUT.onnx              "embs" with no values
  speaker_models.py nan OUT.onnx                "embs" [1, 80] of NaN
  speaker_models.py open OUT.onnx               "embs" [1, D]: 80 means, the length left open
  speaker_models.py fbank IN.f32 OUT.f32        the log-mel features, computed independently
"""
import sys

import numpy as np


def model(path, nodes, initializers, out_shape):
    import onnx
    from onnx import TensorProto, helper
    feats = helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])
    embs = helper.make_tensor_value_info("embs", TensorProto.FLOAT, out_shape)
    graph = helper.make_graph(nodes, "speaker", [feats], [embs], initializer=initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    onnx.save(m, path)


def const(name, values):
    from onnx import numpy_helper
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def voice(path, centre_path):
    from onnx import helper
    centre = np.fromfile(centre_path, dtype=np.float32).reshape(1, 80)
    nodes = [
        helper.make_node("Mul", ["feats", "feats"], ["square"]),
        # The features are mean-removed per bin, so this is each bin's variance over time.
        helper.make_node("ReduceMean", ["square"], ["variance"], axes=[1], keepdims=0),
        helper.make_node("Add", ["variance", "tiny"], ["lifted"]),
        helper.make_node("Log", ["lifted"], ["logs"]),
        helper.make_node("Sub", ["logs", "centre"], ["embs"]),
    ]
    model(path, nodes, [const("tiny", [1e-6]), const("centre", centre)], [1, 80])


def empty(path):
    from onnx import helper
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("Slice", ["mean", "starts", "ends", "axes"], ["embs"]),
    ]
    from onnx import numpy_helper
    ints = lambda name, v: numpy_helper.from_array(np.asarray(v, dtype=np.int64), name)
    model(path, nodes, [ints("starts", [0]), ints("ends", [0]), ints("axes", [1])], [1, 0])


def nan(path):
    from onnx import helper
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("Mul", ["mean", "nan"], ["embs"]),
    ]
    model(path, nodes, [const("nan", [np.nan])], [1, 80])


def open_length(path):
    from onnx import helper
    nodes = [helper.make_node("ReduceMean", ["feats"], ["embs"], axes=[1], keepdims=0)]
    model(path, nodes, [], [1, "D"])


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def fbank(in_path, out_path):
    x = np.fromfile(in_path, dtype=np.float32).astype(np.float64)
    n = len(x)
    if n < 400:
        np.zeros(0, dtype=np.float32).tofile(out_path)
        return
    frames = (n - 400) // 160 + 1
    low, high = mel(20.0), mel(8000.0)
    step = (high - low) / 81
    bins = mel(np.arange(256) * 31.25)
    weights = np.zeros((80, 257))
    for m in range(80):
        left = low + m * step
        centre, right = left + step, left + 2 * step
        w = np.minimum((right - bins) / (right - centre), (bins - left) / (centre - left))
        on = False
        for b in range(256):
            if w[b] > 0:
                weights[m, b] = w[b]
                on = True
            elif on:
                break
    weights = weights.astype(np.float32).astype(np.float64)
    window = (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(400) / 399)).astype(np.float32)
    out = np.zeros((frames, 80))
    for i in range(frames):
        f = x[i * 160:i * 160 + 400] * 32768
        f = f - f.mean()
        f = np.concatenate(([f[0] - 0.97 * f[0]], f[1:] - 0.97 * f[:-1]))
        f = f * window
        spectrum = np.fft.rfft(f, 512)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        energy = weights @ power
        out[i] = np.where(energy <= 1.1920929e-7, -15.942385, np.log(np.maximum(energy, 1e-30)))
    out -= out.mean(axis=0)
    out.astype(np.float32).tofile(out_path)


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "voice":
        voice(sys.argv[2], sys.argv[3])
    elif kind == "empty":
        empty(sys.argv[2])
    elif kind == "nan":
        nan(sys.argv[2])
    elif kind == "open":
        open_length(sys.argv[2])
    elif kind == "fbank":
        fbank(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown kind " + kind)
