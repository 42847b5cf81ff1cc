"""Cost of the Opus codec per 20 ms block: the one the module links (built from Debian 13's opus source,
cmake/Opus.cmake) against two anchors loaded beside it in the same program:
  * plain build: the same libopus source (.deps/opus/source) built here as a shared library with opus's own
    CMake set-up (Release, -O3; its run-time SIMD choice as upstream sets it up) and the one compiler flag ours
    adds (-ffp-contract=off, cmake/opus), so that both are compiled with the same flags (ours is -O3 in every
    optimised build type). The ratio against it is what linking it into the module costs.
  * Debian 12: the system's libopus 1.3.1 (libopus0), what a user of Debian 12 gets without us. The ratio
    against it includes libopus's own gains from 1.3 to 1.5, which are not ours.

Runs the opus_bench program (built by `make bench`) on about 24 s of espeak-ng speech at 48 kHz mono, at the
wrapper's voice settings. The benchmarks run interleaved in random order, REPETITIONS times; each figure is
the median CPU time per block over the repetitions with its range [least-most]; each ratio the median of the
repetitions' ratios (the two figures of one repetition ran in the same interleaved round) with its range.
"""

import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import google_benchmark, pair_ratios, ratio_text, row  # noqa: E402

SENTENCES = (
    "The quick brown fox jumps over the lazy dog. A voice call carries speech in small packets across the "
    "network. Every twenty milliseconds the encoder turns a block of samples into a few dozen bytes. "
    "Packets may arrive late, out of order or not at all, and the decoder has to cope with every case. "
    "Noise shaping keeps the coding error below what the ear can hear."
)
REPETITIONS = int(os.environ.get("JORV_BENCH_REPETITIONS", "9"))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SAME_FLAGS = "-ffp-contract=off"  # what cmake/opus adds to opus's own flags


def speech_file(folder):
    """espeak-ng speech, resampled by sox to 48 kHz mono 32-bit floats (raw, native order)."""
    wav = os.path.join(folder, "speech.wav")
    raw = os.path.join(folder, "speech.f32")
    subprocess.run(["espeak-ng", "-s", "150", "-w", wav, SENTENCES], check=True, capture_output=True)
    subprocess.run(["sox", "-R", wav, "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                    raw], check=True, capture_output=True)
    return raw


def plain_opus(build):
    """libopus.so of the same source, built with opus's own set-up and our compiler flags in the bench's own
    folder under the build (incremental: after the first run it only checks that the source has not changed)."""
    source = os.path.join(ROOT, ".deps", "opus", "source")
    folder = os.path.join(build, "bench", "opus-plain")
    # A clean environment: no compiler flags of ours reach it.
    env = {k: v for k, v in os.environ.items() if k not in ("CFLAGS", "CPPFLAGS", "LDFLAGS")}
    subprocess.run(["cmake", "-S", source, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DCMAKE_C_FLAGS={SAME_FLAGS}", "-DBUILD_SHARED_LIBS=ON"], check=True, capture_output=True,
                   env=env)
    subprocess.run(["cmake", "--build", folder, "--target", "opus", "-j", os.environ.get("JOBS", "3")],
                   check=True, capture_output=True, env=env)
    return os.path.abspath(os.path.join(folder, "libopus.so"))


def spread(values):
    return f"{statistics.median(values) * 1e6:6.1f} [{min(values) * 1e6:.1f}-{max(values) * 1e6:.1f}]"


def verdict(ratios, goal):
    if statistics.median(ratios) <= goal:
        return "ok"
    return "noise" if min(ratios) <= goal else "OVER"


def main():
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    exe = os.path.join(build, "mirk", "audio", "opus_bench")
    if not os.path.exists(exe):
        print("opus_bench not built (run `make bench`)")
        return 0
    plain = plain_opus(build)
    with tempfile.TemporaryDirectory() as folder:
        runs, labels = google_benchmark(exe, REPETITIONS,
                                        env=dict(os.environ, JORV_BENCH_SPEECH=speech_file(folder),
                                                 JORV_BENCH_OPUS_PLAIN=plain))
    rows = [
        # name, key suffix, goal against the plain build, goal against Debian 12
        ("encoder, voice 48 kHz", "", 1.0, 0.55),
        ("decoder", "", 1.0, 1.0),
        ("decoder, 10% lost (redundancy)", "loss10_", 1.0, 1.0),
    ]
    print(f"CPU us per 20 ms block, median [least-most] of {REPETITIONS} runs in random interleaved order")
    print(f"  linked: {labels['encode/linked']}, our build (cmake/Opus.cmake: static, -ffp-contract=off, SSE4.1/"
          f"AVX2 chosen at run time, -O3)")
    print(f"  plain:  {labels['encode/plain']}, the same source, opus's own Release set-up + {SAME_FLAGS} ({plain})")
    print(f"  Debian 12: {labels['encode/debian12']}, the system's libopus0 (its ratio includes libopus's own "
          f"1.3 -> 1.5 gains)")
    print(f"{'':32} {'linked':>22} {'plain':>22} {'Debian 12':>22} {'linked/plain':>24} {'linked/Deb12':>24}")
    for name, suffix, goal_plain, goal_debian in rows:
        kind = "encode" if name.startswith("encoder") else "decode"
        linked = runs[f"{kind}/{suffix}linked"]
        anchor = runs[f"{kind}/{suffix}plain"]
        debian = runs[f"{kind}/{suffix}debian12"]
        cells = []
        for other, goal in ((anchor, goal_plain), (debian, goal_debian)):
            # Repetition i of each ran in the same interleaved round: a pair.
            ratios = pair_ratios(linked, other)
            cells.append(f"{ratio_text(ratios):>18} {verdict(ratios, goal):>5}")
        print(f"{name:32} {spread(linked):>22} {spread(anchor):>22} {spread(debian):>22} {cells[0]} {cells[1]}")
        row(f"opus {name}", linked, anchor, "the same libopus, plain build, same flags", "us/block", 1e6)
        row(f"opus {name}, against Debian 12", linked, debian, "Debian 12's libopus0 1.3.1", "us/block", 1e6)
    print("goals: linked/plain <= 1.00 (our build costs nothing over the release's own); linked/Debian 12 <= 0.55 "
          "for the encoder, <= 1.00 for the decoders. ok: the median ratio meets the goal; noise: it does not, but "
          "the pairs' range reaches the goal; OVER: no pair met it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
