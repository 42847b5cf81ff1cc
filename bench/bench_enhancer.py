"""Enhancer speed: our streaming engine per 10 ms hop next to onnxruntime (one thread) on the same graphs.

onnxruntime cannot carry the networks' state from one call to the next, so it is timed two ways:
  * whole utterance: one run over 1,000 frames, divided by 1,000 (weights stay in cache across frames);
  * one frame per call: what a per-hop caller would pay (state not carried; same weight traffic as ours).
Our figures come from the enhancer_bench program (Google Benchmark, JSON output).
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
MODELS = os.path.join(os.environ.get("JORV_MODELS_DIR", os.path.join(ROOT, "models")), "dfn3")
FRAMES = 1000


def session(name):
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    return ort.InferenceSession(os.path.join(MODELS, name), so, providers=["CPUExecutionProvider"])


def best_of(fn, repeats=5):
    fn()
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def onnxruntime_figures():
    rng = np.random.default_rng(0)
    enc, erb, df = session("enc.onnx"), session("erb_dec.onnx"), session("df_dec.onnx")
    feeds = {"feat_erb": rng.standard_normal((1, 1, FRAMES, 32)).astype(np.float32),
             "feat_spec": rng.standard_normal((1, 2, FRAMES, 96)).astype(np.float32)}
    out = dict(zip([o.name for o in enc.get_outputs()], enc.run(None, feeds)))
    erb_feeds = {k: out[k] for k in ["emb", "e3", "e2", "e1", "e0"]}
    df_feeds = {"emb": out["emb"], "c0": out["c0"]}

    def frame(feed, axis_of):
        return {k: np.ascontiguousarray(np.take(v, [0], axis=axis_of[k])) for k, v in feed.items()}

    axis = {"feat_erb": 2, "feat_spec": 2, "emb": 1, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "c0": 2}
    figures = {}
    for name, sess, feed in [("enc", enc, feeds), ("erb_dec", erb, erb_feeds), ("df_dec", df, df_feeds)]:
        whole = best_of(lambda: sess.run(None, feed)) / FRAMES * 1e6
        one = frame(feed, axis)
        per_call = best_of(lambda: [sess.run(None, one) for _ in range(200)], 3) / 200 * 1e6
        figures[name] = (whole, per_call)
    return figures


def our_figures():
    exe = os.path.join(BUILD, "speech_enhancer", "enhancer_bench")
    if not os.path.exists(exe):
        subprocess.run(["cmake", "--build", BUILD, "--target", "enhancer_bench"], check=True)
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5"], check=True,
                         capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"us": 1.0, "ns": 1e-3, "ms": 1e3}[b["time_unit"]]
        key = b["name"].split("/")[-1] if b["name"].startswith("network_step") else b["name"]
        result[key] = b["real_time"] * scale
    return result


def main():
    ortf = onnxruntime_figures()
    ours = our_figures()
    print(f"{'network':<16}{'ours us/hop':>14}{'ort whole us/hop':>18}{'ort 1-frame us':>16}{'ours/whole':>12}{'ours/1-frame':>14}")
    tot = [0.0, 0.0, 0.0]
    for name in ["enc", "erb_dec", "df_dec"]:
        o = ours[name]
        w, c = ortf[name]
        tot = [tot[0] + o, tot[1] + w, tot[2] + c]
        print(f"{name:<16}{o:>14.1f}{w:>18.1f}{c:>16.1f}{o / w:>12.2f}{o / c:>14.2f}")
    print(f"{'three networks':<16}{tot[0]:>14.1f}{tot[1]:>18.1f}{tot[2]:>16.1f}{tot[0] / tot[1]:>12.2f}{tot[0] / tot[2]:>14.2f}")
    whole = ours["whole_enhancer"]
    print(f"whole enhancer, every stage on every hop: {whole:.1f} us per 10 ms hop = {10000.0 / whole:.1f}x real time "
          f"on one core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
