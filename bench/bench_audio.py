"""Cost of the Python encoder and decoder per 20 ms block, against the raw libraries.

Anchors come from the audio_bench program (built by `make bench`): opus_encode_float (+ src_process for
44.1 kHz) and opus_decode_float on one block, of the codec the module links (bench_opus.py sets that codec
against Debian 12's libopus). The fronts are timed here through JorvEncoder.push + pop and
JorvDecoder.push + pop. Target: each front within 1.15x of its anchor plus at most 30 us of Python overhead
per block.
"""

import json
import os
import random
import subprocess
import sys
import time

import numpy as np

import jorv_voice as jv

BLOCKS = 50  # the same second of audio the C++ program cycles through


def tone(rate, channels, seconds):
    t = np.arange(int(rate * seconds)) / rate
    s = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 1330 * t) + 0.02 * np.sin(2 * np.pi * 3210 * t)
    return np.repeat(s[:, None], channels, axis=1).reshape(-1).astype(np.float32)


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        best = min(best, fn())
    return best


def time_encoder(rate, stereo):
    """Best pass over one second of audio on one running encoder (steady state, as the C++ program runs)."""
    channels = 2 if stereo else 1
    cfg = jv.JorvAudioEncoderConfig.music_stereo(rate) if stereo else jv.JorvAudioEncoderConfig.voice_mono(rate)
    step = rate // 50 * channels
    chunks = np.split(tone(rate, channels, BLOCKS / 50)[: step * BLOCKS], BLOCKS)  # float32 arrays
    enc = jv.JorvEncoder(cfg)

    def run():
        start = time.perf_counter()
        for c in chunks:
            enc.push(c)
            while enc.pop() is not None:
                pass
        return (time.perf_counter() - start) / BLOCKS

    return best_of(9, run)


def time_decoder(loss):
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    enc.push(tone(48000, 1, BLOCKS / 50))
    grams = []
    while (item := enc.pop()) is not None:
        grams.append(item[0])
    rng = random.Random(3)
    keep = [rng.random() >= loss for _ in grams]

    def run():
        dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
        start = time.perf_counter()
        for g, k in zip(grams, keep):
            if k:
                dec.push(g)
            dec.pop(960)
        return (time.perf_counter() - start) / len(grams)

    return best_of(9, run)


def cpp_figures():
    build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    exe = os.path.join(build, "mirk", "audio", "audio_bench")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"], capture_output=True, text=True,
                         check=True).stdout
    # The minimum over repetitions: the machine is shared, so the least disturbed run is the fairest.
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") in (None, "min", "mean"):
            key = b["run_name"].split("/")[1]
            figures[key] = min(figures.get(key, float("inf")), b["cpu_time"] / 1e9)
    return figures


def main():
    cpp = cpp_figures()
    if cpp is None:
        print("audio_bench not built (run `make bench`); showing the Python figures only")
    rows = [
        ("encoder 48 kHz mono", time_encoder(48000, False), "anchor_48k_mono", "encoder_48k_mono"),
        ("encoder 44.1 kHz stereo", time_encoder(44100, True), "anchor_44k1_stereo", "encoder_44k1_stereo"),
        ("decoder 48 kHz mono, 0% loss", time_decoder(0.0), "anchor_decode_48k_mono", "decoder_48k_mono_loss0"),
        ("decoder 48 kHz mono, 10% loss", time_decoder(0.1), "anchor_decode_48k_mono", "decoder_48k_mono_loss10"),
    ]
    print(f"{'per 20 ms block':32} {'python':>10} {'c++ front':>10} {'anchor':>10} {'py/anchor':>10} "
          f"{'c++/anchor':>11} {'py overhead':>12}  target")
    ok = True
    for name, py, anchor_key, front_key in rows:
        if cpp is None:
            print(f"{name:32} {py * 1e6:9.1f}us")
            continue
        anchor, front = cpp[anchor_key], cpp[front_key]
        overhead = py - front
        # Within 1.15x of the raw library cost, plus at most 30 us of Python per block.
        met = py <= 1.15 * anchor + 30e-6
        ok = ok and met
        print(f"{name:32} {py * 1e6:9.1f}us {front * 1e6:9.1f}us {anchor * 1e6:9.1f}us {py / anchor:10.3f} "
              f"{front / anchor:11.3f} {overhead * 1e6:10.1f}us  {'met' if met else 'MISSED'}")
    if cpp is not None:
        print("target: python <= 1.15 x anchor + 30 us per block:", "met" if ok else "missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
