"""The same Google Benchmark programs of two build trees, interleaved: a change measured against the tree
without it (the anchor), for figures whose old code is no longer in this one (a library it no longer links).

    .venv/bin/python bench/compare_builds.py ANCHOR_BUILD [BUILD]     (BUILD: build/)

Build the anchor from the commit before the change (a `git worktree add --detach` of it, its own build
folder, `cmake --build DIR --target enhancer_bench vad_bench`), with this tree's benchmark sources copied in
when the figures below are newer than that commit. Each round runs every program once in both trees, which
tree goes first alternating; each figure is the median of the rounds [least-most] of CPU time, each ratio the
median of the per-round ratios (ours over the anchor's) with their range.

The figures: the enhancer's spectrum per hop (analysis and synthesis, a 960-point real transform each way)
and its whole hop, and the voice-activity detector's real transform per frame and its whole frame.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import google_benchmark, interleaved, pair_ratios, ratio_text, row, spread  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ROUNDS = int(os.environ.get("JORV_BENCH_ROUNDS", "9"))
PROGRAMS = {
    "speech_enhancer/enhancer_bench": "^(spectrum_hop|whole_enhancer)$",
    "voice_activity_detector/vad_bench": "^(BM_RealTransform|BM_DetectorVoicedFrame)$",
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    anchor_build = sys.argv[1]
    build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build")
    print(f"{'figure':<28} {'ours (us)':>22} {'anchor (us)':>22} {'ours/anchor':>18}")
    for program, pattern in PROGRAMS.items():
        def run(tree):
            return lambda: google_benchmark(os.path.join(tree, program), 1, min_time=0.3,
                                            args=(f"--benchmark_filter={pattern}",))[0]
        ours_runs, anchor_runs = interleaved(ROUNDS, run(build), run(anchor_build))
        for name in sorted(ours_runs[0]):
            ours = [r[name][0] for r in ours_runs]
            anchor = [r[name][0] for r in anchor_runs]
            ratios = pair_ratios(ours, anchor)
            print(f"{name:<28} {spread(ours, 1e6, '8.2f'):>22} {spread(anchor, 1e6, '8.2f'):>22} "
                  f"{ratio_text(ratios):>18}")
            row(name, ours, anchor, "anchor build", "us", 1e6, ratios)


if __name__ == "__main__":
    main()
