"""Master-key derivation of JorvCipher next to hashlib's PBKDF2 (OpenSSL) with the same rounds.

The runs are interleaved and the fastest of each is compared, so that load from other processes affects
both sides alike.
"""
import hashlib
import time

from jorv_voice import JorvCipher

RUNS = 7


def once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


work = {
    "JorvCipher('hunter2')": lambda: JorvCipher("hunter2"),
    "JorvCipher().set_password('hunter2')": lambda: JorvCipher().set_password("hunter2"),
    "hashlib.pbkdf2_hmac, 600000 rounds": lambda: hashlib.pbkdf2_hmac(
        "sha256", b"hunter2", b"zeta_vault_origin_salt", 600000, 32),
}
best = {name: float("inf") for name in work}
for _ in range(RUNS):
    for name, fn in work.items():
        best[name] = min(best[name], once(fn))

for name, seconds in best.items():
    print(f"{name:40s} {seconds * 1e3:8.1f} ms")
reference = best["hashlib.pbkdf2_hmac, 600000 rounds"]
for name in list(work)[:2]:
    print(f"ratio {name} / hashlib: {best[name] / reference:.3f} (target <= 1.2)")
