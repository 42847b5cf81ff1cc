"""Enhancer speed: our streaming engine per 10 ms hop, next to onnxruntime (one thread) on the same graphs,
and next to the floor set by reading the networks' weights once.

Every figure is CPU time of the thread that computes (Google Benchmark's cpu_time for ours, time.thread_time
around onnxruntime, which runs a one-thread session on the calling thread). ROUNDS rounds, ours and the
anchors interleaved within each round (which goes first alternates); each figure is the median of the
rounds with its range [least - most], and each ratio the median of the per-round ratios with their range.

The anchors, each for what it is:
  * ort whole utterance: one call over FRAMES frames, divided by FRAMES. A batch: each weight is read once
    for all the frames, which a live stream (one frame every 10 ms) cannot do. A lower bound, not a rival.
  * ort per frame, state carried: the streaming equivalent of ours, when the graphs take their recurrent
    state as inputs. These graphs do not (their inputs are the features only: the GRU state and the
    convolution history live inside one call), so this anchor is reported as not available.
  * ort one frame per call, no state: one call a hop, each starting from zero state. Its cost is what a
    per-hop call costs onnxruntime, but its output is NOT the streaming output: a cost anchor only.
  * bandwidth floor: the networks' weights (float32, initialisers and constants of the graphs) read once
    per hop, at the read bandwidth measured here on a buffer of the same size (read over and over, it stays
    in the last-level cache as the weights do); a DRAM figure (a buffer far larger than the caches) is
    printed beside it. Ours streams every weight once a hop, so ours/floor says how far above that it is.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import ratio_text, row, spread  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
MODELS = os.path.join(os.environ.get("JORV_MODELS_DIR", os.path.join(ROOT, "models")), "dfn3")
FRAMES = 1000
ROUNDS = int(os.environ.get("JORV_BENCH_ROUNDS", "7"))
NETWORKS = ["enc", "erb_dec", "df_dec"]
FEATURE_INPUTS = {"feat_erb", "feat_spec", "emb", "e0", "e1", "e2", "e3", "c0"}


# ---- the weights of a graph (a small reader of the ONNX protobuf: no onnx package needed) ----------------

def _varint(b, i):
    value = shift = 0
    while True:
        c = b[i]
        i += 1
        value |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return value, i


def _fields(b):
    i = 0
    while i < len(b):
        key, i = _varint(b, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(b, i)
        elif wire == 1:
            value, i = b[i:i + 8], i + 8
        elif wire == 5:
            value, i = b[i:i + 4], i + 4
        elif wire == 2:
            n, i = _varint(b, i)
            value, i = b[i:i + n], i + n
        else:
            raise ValueError(f"protobuf wire type {wire}")
        yield number, wire, value


def _float_elements(tensor):
    dims, dtype = [], None
    for number, wire, value in _fields(tensor):
        if number == 1:  # dims: varints, packed or not
            if wire == 0:
                dims.append(value)
            else:
                j = 0
                while j < len(value):
                    d, j = _varint(value, j)
                    dims.append(d)
        elif number == 2:
            dtype = value
    return math.prod(dims) if dtype == 1 else 0  # 1: FLOAT


def weight_bytes(path):
    """Bytes of the float32 tensors of a graph: initialisers (GraphProto 5) and Constant nodes' values
    (NodeProto 5, AttributeProto 5): the exported GRU weights are constants."""
    with open(path, "rb") as f:
        model = memoryview(f.read())
    graph = next(v for n, _, v in _fields(model) if n == 7)
    floats = 0
    for number, _, value in _fields(graph):
        if number == 5:
            floats += _float_elements(value)
        elif number == 1:
            for n_number, _, attribute in _fields(value):
                if n_number == 5:
                    floats += sum(_float_elements(t) for a, _, t in _fields(attribute) if a == 5)
    return 4 * floats


def read_bandwidth(nbytes, repeats):
    """Bytes per second numpy's max reads over a float32 buffer of nbytes (one thread; best of repeats)."""
    buffer = np.random.default_rng(1).standard_normal(nbytes // 4).astype(np.float32)
    buffer.max()
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        buffer.max()
        best = min(best, time.perf_counter() - t)
    return nbytes / best


# ---- onnxruntime ------------------------------------------------------------------------------------------

def session(name):
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    return ort.InferenceSession(os.path.join(MODELS, name + ".onnx"), so, providers=["CPUExecutionProvider"])


def cpu_us(fn, calls):
    """CPU time of this thread per call, in microseconds."""
    t = time.thread_time()
    for _ in range(calls):
        fn()
    return (time.thread_time() - t) / calls * 1e6


class Anchors:
    def __init__(self):
        rng = np.random.default_rng(0)
        self.sessions = {n: session(n) for n in NETWORKS}
        enc = self.sessions["enc"]
        feeds = {"feat_erb": rng.standard_normal((1, 1, FRAMES, 32)).astype(np.float32),
                 "feat_spec": rng.standard_normal((1, 2, FRAMES, 96)).astype(np.float32)}
        out = dict(zip([o.name for o in enc.get_outputs()], enc.run(None, feeds)))
        self.whole = {"enc": feeds, "erb_dec": {k: out[k] for k in ["emb", "e3", "e2", "e1", "e0"]},
                      "df_dec": {"emb": out["emb"], "c0": out["c0"]}}
        axis = {"feat_erb": 2, "feat_spec": 2, "emb": 1, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "c0": 2}
        self.one = {n: {k: np.ascontiguousarray(np.take(v, [0], axis=axis[k])) for k, v in f.items()}
                    for n, f in self.whole.items()}
        # Inputs beyond the features would be state that a caller carries from one call to the next.
        self.state_inputs = {n: [i.name for i in s.get_inputs() if i.name not in FEATURE_INPUTS]
                             for n, s in self.sessions.items()}
        for n in NETWORKS:  # warm-up: the first runs allocate
            self.sessions[n].run(None, self.whole[n])
            self.sessions[n].run(None, self.one[n])

    def round(self):
        figures = {}
        for n in NETWORKS:
            s = self.sessions[n]
            whole = cpu_us(lambda: s.run(None, self.whole[n]), 2) / FRAMES
            one = cpu_us(lambda: s.run(None, self.one[n]), 200)
            figures[n] = (whole, one)
        return figures


# ---- ours -------------------------------------------------------------------------------------------------

def our_round(exe):
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3"], check=True,
                         capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"us": 1.0, "ns": 1e-3, "ms": 1e3}[b["time_unit"]]
        key = b["name"].split("/")[-1] if b["name"].startswith("network_step") else b["name"]
        result[key] = b["cpu_time"] * scale
    return result


def ratio_spread(values):
    return f"{ratio_text(values):>18}"


def main():
    exe = os.path.join(BUILD, "speech_enhancer", "enhancer_bench")
    if not os.path.exists(exe):
        # Built by `make bench` (its target bench_all); this script builds nothing in the folder it reads.
        print(f"{exe} not built (run `make bench`, or build the target enhancer_bench in BUILD_DIR)")
        return 0
    anchors = Anchors()
    weights = {n: weight_bytes(os.path.join(MODELS, n + ".onnx")) for n in NETWORKS}
    total_weights = sum(weights.values())
    ours, ort_rounds, bandwidth = [], [], []
    for r in range(ROUNDS):
        steps = [lambda: ours.append(our_round(exe)), lambda: ort_rounds.append(anchors.round()),
                 lambda: bandwidth.append(read_bandwidth(total_weights, 20))]
        for step in (steps if r % 2 == 0 else steps[::-1]):
            step()
    dram = read_bandwidth(1 << 29, 3)
    floor_bw = statistics.median(bandwidth)

    print(f"enhancer networks, CPU us per 10 ms hop: {ROUNDS} interleaved rounds, median [least-most]; "
          f"onnxruntime {ort.__version__}, one thread")
    print(f"anchors: 'ort whole' = one call over {FRAMES} frames / {FRAMES} (a batch: weights read once for all "
          f"frames; no live stream can do it)")
    missing = {n: s for n, s in anchors.state_inputs.items() if not s}
    if missing:
        print("         'ort per frame, state carried' = not available: the graphs take no state inputs "
              "(" + "; ".join(f"{n}: {', '.join(i.name for i in anchors.sessions[n].get_inputs())}"
                              for n in missing) + ")")
    if len(missing) < len(NETWORKS):
        print("         (some graphs take inputs beyond the features: " + "; ".join(
            f"{n}: {', '.join(s)}" for n, s in anchors.state_inputs.items() if s) + "; not carried here)")
    print("         'ort 1 frame, no state' = one call a hop from zero state (its output is NOT the streaming "
          "output; cost only)")
    print(f"         'floor' = the weights read once a hop at {floor_bw / 1e9:.1f} GB/s (numpy max over a "
          f"buffer of the weights' {total_weights / 1e6:.2f} MB, cache-resident as they are; median of the "
          f"rounds); DRAM read {dram / 1e9:.1f} GB/s (512 MiB buffer)")
    print(f"{'network':<9}{'ours':>22}{'ort whole':>22}{'ort 1 frame, no state':>24}"
          f"{'weights MB':>11}{'floor us':>9}{'ours/whole':>19}{'ours/1-frame':>19}{'ours/floor':>19}")
    sums = {"ours": [0.0] * ROUNDS, "whole": [0.0] * ROUNDS, "one": [0.0] * ROUNDS}
    for n in NETWORKS:
        o = [r[n] for r in ours]
        w = [r[n][0] for r in ort_rounds]
        c = [r[n][1] for r in ort_rounds]
        floor = [weights[n] / b * 1e6 for b in bandwidth]
        for i in range(ROUNDS):
            sums["ours"][i] += o[i]
            sums["whole"][i] += w[i]
            sums["one"][i] += c[i]
        print(f"{n:<9}{spread(o):>22}{spread(w):>22}{spread(c):>24}{weights[n] / 1e6:>11.2f}"
              f"{statistics.median(floor):>9.1f}{ratio_spread([a / b for a, b in zip(o, w)]):>19}"
              f"{ratio_spread([a / b for a, b in zip(o, c)]):>19}"
              f"{ratio_spread([a / b for a, b in zip(o, floor)]):>19}")
    o, w, c = sums["ours"], sums["whole"], sums["one"]
    floor = [total_weights / b * 1e6 for b in bandwidth]
    print(f"{'all three':<9}{spread(o):>22}{spread(w):>22}{spread(c):>24}{total_weights / 1e6:>11.2f}"
          f"{statistics.median(floor):>9.1f}{ratio_spread([a / b for a, b in zip(o, w)]):>19}"
          f"{ratio_spread([a / b for a, b in zip(o, c)]):>19}{ratio_spread([a / b for a, b in zip(o, floor)]):>19}")
    row("enhancer, all three networks per hop", o, w, "onnxruntime, whole utterance (a batch)", "us")
    row("enhancer, all three networks per hop", o, floor, "reading the weights once a hop", "us")
    whole = [r["whole_enhancer"] for r in ours]
    print(f"whole enhancer, every stage on every hop: {spread(whole).strip()} us CPU per 10 ms hop = "
          f"{10000.0 / statistics.median(whole):.1f}x real time on one core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
