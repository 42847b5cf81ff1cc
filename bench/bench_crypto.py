"""Sealing and opening room records against the raw OpenSSL calls they come down to, in one run.

Runs the crypto_bench program (built by `make bench`) with its benchmarks interleaved in random order,
REPETITIONS rounds. Each figure is the median CPU time per record over the rounds with its range
[least-most]; each ratio the median of the rounds' own ratios (ours over the anchor of the same round).
The anchor of each row: AES-256-GCM through OpenSSL's EVP interface with a context keyed once, for a record of
the same shape (the same authenticated bytes, encrypted bytes and tag); for the key derivation, OpenSSL's own
PBKDF2-HMAC-SHA256 with the same rounds.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import google_benchmark, pair_ratios, ratio_text, row, spread  # noqa: E402

REPETITIONS = int(os.environ.get("JORV_BENCH_REPETITIONS", "7"))
ROWS = [
    # figure, ours, anchor, scale to the printed unit, unit
    ("seal a 160-byte voice datagram", "BM_SealVoiceDatagram", "BM_EvpSealVoiceRecord", 1e9, "ns"),
    ("  the same through RoomCrypto (lock)", "BM_SealVoiceDatagramLocked", "BM_EvpSealVoiceRecord", 1e9, "ns"),
    ("  the room's send path (read, stamp, seal)", "BM_SendVoiceDatagramAsTheRoom", "BM_EvpSealVoiceRecord", 1e9,
     "ns"),
    ("open a 160-byte voice datagram", "BM_OpenVoiceDatagram", "BM_EvpOpenVoiceRecord", 1e9, "ns"),
    ("  the room's receive path (read, copy, open)", "BM_ReceiveVoiceDatagramAsTheRoom", "BM_EvpOpenVoiceRecord", 1e9,
     "ns"),
    ("seal a 1 KiB message", "BM_SealMessage1KiB", "BM_EvpSealMessageRecord", 1e9, "ns"),
    ("open a 1 KiB message", "BM_OpenMessage1KiB", "BM_EvpOpenMessageRecord", 1e9, "ns"),
    ("derive the master key", "BM_DeriveMasterKey", "BM_OpenSslPbkdf2SameRounds", 1e3, "ms"),
]


def main():
    build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    exe = os.path.join(build, "mirk", "crypto", "crypto_bench")
    if not os.path.exists(exe):
        print("crypto_bench not built (run `make bench`)")
        return 0
    runs, _ = google_benchmark(exe, REPETITIONS, min_time=0.2)
    print(f"CPU time per record, {REPETITIONS} rounds in random interleaved order: median [least-most]; ratio: ours "
          f"over the raw OpenSSL calls of the same round")
    print(f"{'':48} {'ours':>22} {'OpenSSL EVP':>22} {'ratio':>18}")
    for figure, ours_name, anchor_name, scale, unit in ROWS:
        ours, anchor = runs[ours_name], runs[anchor_name]
        print(f"{figure + f" ({unit})":48} {spread(ours, scale):>22} {spread(anchor, scale):>22} "
              f"{ratio_text(pair_ratios(ours, anchor)):>18}")
        row(figure.strip(), ours, anchor, "raw OpenSSL calls, same record shape", unit, scale)
    return 0


if __name__ == "__main__":
    sys.exit(main())
