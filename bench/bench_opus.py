"""Cost of the Opus codec per 20 ms block: the one the module links (built from Debian 13's opus source,
cmake/Opus.cmake) against Debian 12's libopus 1.3.1, the anchor, loaded beside it in the same program.

Runs the opus_bench program (built by `make bench`) on about 24 s of espeak-ng speech at 48 kHz mono, at the
wrapper's voice settings. The benchmarks run interleaved in random order, repeated; each figure is the least
CPU time per block over the repetitions (the machine is shared: the least disturbed run is the fairest).
Targets: encoder at or below 0.55x the anchor per block; decoder not slower than the anchor.
"""

import json
import os
import subprocess
import sys
import tempfile

SENTENCES = (
    "The quick brown fox jumps over the lazy dog. A voice call carries speech in small packets across the "
    "network. Every twenty milliseconds the encoder turns a block of samples into a few dozen bytes. "
    "Packets may arrive late, out of order or not at all, and the decoder has to cope with every case. "
    "Noise shaping keeps the coding error below what the ear can hear."
)
REPETITIONS = 7


def speech_file(folder):
    """espeak-ng speech, resampled by sox to 48 kHz mono 32-bit floats (raw, native order)."""
    wav = os.path.join(folder, "speech.wav")
    raw = os.path.join(folder, "speech.f32")
    subprocess.run(["espeak-ng", "-s", "150", "-w", wav, SENTENCES], check=True, capture_output=True)
    subprocess.run(["sox", "-R", wav, "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                    raw], check=True, capture_output=True)
    return raw


def figures(exe, speech):
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3",
                          f"--benchmark_repetitions={REPETITIONS}", "--benchmark_enable_random_interleaving=true"],
                         capture_output=True, text=True, check=True, env=dict(os.environ, JORV_BENCH_SPEECH=speech))
    best, labels = {}, {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        best[name] = min(best.get(name, float("inf")), b["cpu_time"] / 1e9)
        labels[name] = b.get("label", "")
    return best, labels


def main():
    build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    exe = os.path.join(build, "mirk", "audio", "opus_bench")
    if not os.path.exists(exe):
        print("opus_bench not built (run `make bench`)")
        return 0
    with tempfile.TemporaryDirectory() as folder:
        best, labels = figures(exe, speech_file(folder))
    rows = [
        ("encoder, voice 48 kHz mono", "encode/linked", "encode/debian12", 0.55),
        ("decoder", "decode/linked", "decode/debian12", 1.0),
        ("decoder, 10% lost (redundancy)", "decode/loss10_linked", "decode/loss10_debian12", 1.0),
    ]
    print(f"per 20 ms block: {labels['encode/linked']} (linked) against {labels['encode/debian12']} (Debian 12), "
          f"least CPU time of {REPETITIONS} interleaved runs")
    print(f"{'':34} {'linked':>10} {'Debian 12':>10} {'ratio':>7}  target")
    for name, linked_key, anchor_key, target in rows:
        linked, anchor = best[linked_key], best[anchor_key]
        ratio = linked / anchor
        print(f"{name:34} {linked * 1e6:8.1f}us {anchor * 1e6:8.1f}us {ratio:7.3f}  <= {target:.2f}x "
              f"{'met' if ratio <= target else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
