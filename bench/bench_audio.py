"""Cost of the Python encoder and decoder per 20 ms block, against the raw libraries, all measured as CPU time
in the same run.

Each of ROUNDS rounds times, in turn (which goes first alternates):
  * the Python fronts, in this process: JorvEncoder.push + pop and JorvDecoder.push + pop over one second of
    audio, PASSES times, as the CPU time of this thread;
  * the Python decoder's anchor in Python, in this process: opuslib (ctypes over Debian 12's libopus0) decoding
    the very same Opus packets, on the same thread clock;
  * the audio_bench program (built by `make bench`), one run of all its benchmarks in random order: the C++
    fronts (AudioEncoder / AudioDecoder push + pop) and the raw library calls that are their anchors
    (opus_encode_float, + src_process at 44.1 kHz, and opus_decode_float, of the codec the module links),
    each as Google Benchmark's CPU time per iteration.
Each figure is the median of the rounds with its range [least-most]; ratios and the Python overhead (Python
front minus C++ front) are taken round by round, then the median and range of those. Target: each Python
front within 1.15x of its raw-library anchor plus at most 30 us of Python overhead per block.
"""

import json
import os
import random
import statistics
import subprocess
import sys
import time

import msgpack
import numpy as np

import jorv_voice as jv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import ratio_text, row, spread  # noqa: E402

BLOCKS = 50  # the same second of audio the C++ program cycles through
PASSES = int(os.environ.get("JORV_BENCH_PASSES", "10"))
ROUNDS = int(os.environ.get("JORV_BENCH_ROUNDS", "7"))


def tone(rate, channels, seconds):
    t = np.arange(int(rate * seconds)) / rate
    s = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 1330 * t) + 0.02 * np.sin(2 * np.pi * 3210 * t)
    return np.repeat(s[:, None], channels, axis=1).reshape(-1).astype(np.float32)


def per_block(make_pass, blocks):
    """CPU time of this thread per block over PASSES passes of `blocks` blocks each; make_pass() sets a pass up
    (a fresh decoder, say) outside the timed span and returns it."""
    passes = [make_pass() for _ in range(PASSES)]
    start = time.thread_time_ns()
    for one_pass in passes:
        one_pass()
    return (time.thread_time_ns() - start) / 1e9 / (PASSES * blocks)


def encoder_front(rate, stereo):
    """One pass over one second of audio on one running encoder (steady state, as the C++ program runs)."""
    channels = 2 if stereo else 1
    cfg = jv.JorvAudioEncoderConfig.music_stereo(rate) if stereo else jv.JorvAudioEncoderConfig.voice_mono(rate)
    step = rate // 50 * channels
    chunks = np.split(tone(rate, channels, BLOCKS / 50)[: step * BLOCKS], BLOCKS)  # float32 arrays
    enc = jv.JorvEncoder(cfg)

    def one_pass():
        for c in chunks:
            enc.push(c)
            while enc.pop() is not None:
                pass

    return lambda: one_pass


def voice_datagrams():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    enc.push(tone(48000, 1, BLOCKS / 50))
    grams = []
    while (item := enc.pop()) is not None:
        grams.append(item[0])
    return grams


def opus_payload(datagram):
    """The Opus packet inside a voice datagram: behind the prefix byte, the tag, the sender and the positions,
    key 4 of the voice-frame map."""
    unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
    unpacker.feed(datagram[1:])
    _tag, _sender, _positions, frame = (next(unpacker) for _ in range(4))
    return frame[4]


def decoder_front(grams, keep):
    def make_pass():
        dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())

        def one_pass():
            for g, k in zip(grams, keep):
                if k:
                    dec.push(g)
                dec.pop(960)

        return one_pass

    return make_pass


def decoder_opuslib(packets):
    import opuslib

    def make_pass():
        # The front's decoder is a stereo Opus decoder at 48 kHz, downmixed to the mono it hands out.
        dec = opuslib.Decoder(48000, 2)

        def one_pass():
            for p in packets:
                dec.decode_float(p, 960)

        return one_pass

    return make_pass


def audio_bench():
    build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    exe = os.path.join(build, "mirk", "audio", "audio_bench")
    return exe if os.path.exists(exe) else None


def cpp_round(exe):
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.2",
                          "--benchmark_enable_random_interleaving=true"],
                         capture_output=True, text=True, check=True).stdout
    return {b["run_name"].split("/")[1]: b["cpu_time"] / 1e9 for b in json.loads(out)["benchmarks"]
            if b.get("run_type") == "iteration"}


def main():
    exe = audio_bench()
    if exe is None:
        print("audio_bench not built (run `make bench`)")
        return 0
    grams = voice_datagrams()
    packets = [opus_payload(g) for g in grams]
    rng = random.Random(3)
    keep10 = [rng.random() >= 0.1 for _ in grams]
    python_rows = {
        "encoder_48k_mono": (encoder_front(48000, False), BLOCKS),
        "encoder_44k1_stereo": (encoder_front(44100, True), BLOCKS),
        "decoder_48k_mono_loss0": (decoder_front(grams, [True] * len(grams)), len(grams)),
        "decoder_48k_mono_loss10": (decoder_front(grams, keep10), len(grams)),
        "opuslib_decode": (decoder_opuslib(packets), len(packets)),
    }
    py = {k: [] for k in python_rows}
    cpp = []
    for r in range(ROUNDS):
        steps = [lambda: cpp.append(cpp_round(exe)),
                 lambda: [py[k].append(per_block(fn, n)) for k, (fn, n) in python_rows.items()]]
        for step in (steps if r % 2 == 0 else steps[::-1]):
            step()

    def c(key):
        return [x[key] for x in cpp]

    print(f"CPU time per 20 ms block (us), {ROUNDS} interleaved rounds: median [least-most]; ratios and overhead "
          f"taken round by round")
    print(f"{'':32} {'python':>20} {'c++ front':>20} {'raw library':>20} {'py/raw':>16} {'py overhead':>20}  "
          f"target")
    rows = [
        ("encoder 48 kHz mono", "encoder_48k_mono", "anchor_48k_mono"),
        ("encoder 44.1 kHz stereo", "encoder_44k1_stereo", "anchor_44k1_stereo"),
        ("decoder 48 kHz mono, 0% loss", "decoder_48k_mono_loss0", "anchor_decode_48k_mono"),
        ("decoder 48 kHz mono, 10% loss", "decoder_48k_mono_loss10", "anchor_decode_48k_mono"),
    ]
    ok = True
    for name, front_key, anchor_key in rows:
        p, front, anchor = py[front_key], c(front_key), c(anchor_key)
        ratios = [a / b for a, b in zip(p, anchor)]
        overhead = [a - b for a, b in zip(p, front)]
        # Within 1.15x of the raw library cost, plus at most 30 us of Python per block.
        met = statistics.median(p) <= 1.15 * statistics.median(anchor) + 30e-6
        ok = ok and met
        print(f"{name:32} {spread(p, 1e6):>20} {spread(front, 1e6):>20} {spread(anchor, 1e6):>20} "
              f"{ratio_text(ratios):>16} {spread(overhead, 1e6):>20}  {'met' if met else 'MISSED'}")
        row(f"python {name}", p, anchor, "raw libopus calls (audio_bench)", "us/block", 1e6)
    print("target: python <= 1.15 x raw library + 30 us per block:", "met" if ok else "missed")
    ours, anchor = py["decoder_48k_mono_loss0"], py["opuslib_decode"]
    print(f"python decoder against opuslib (Python over Debian 12's libopus 1.3.1, same packets, same thread clock): "
          f"ours {spread(ours, 1e6).strip()} us | opuslib {spread(anchor, 1e6).strip()} us | ratio "
          f"{ratio_text([a / b for a, b in zip(ours, anchor)])} (opuslib decodes only; ours also reorders in the "
          f"jitter buffer and downmixes)")
    row("python decoder, 0% loss", ours, anchor, "opuslib (libopus0 1.3.1)", "us/block", 1e6)
    return 0


if __name__ == "__main__":
    sys.exit(main())
