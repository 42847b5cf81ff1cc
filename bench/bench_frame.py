"""Cost of the module frame's entry points: constructor, property read and write, static method, enum
comparison, compared with the same operations on a plain Python class with __slots__."""

import timeit

import jorv_voice as jv


class PySensitivity:
    __slots__ = ("attack_threshold", "release_threshold")

    def __init__(self, attack_threshold=0.9, release_threshold=0.8):
        self.attack_threshold = attack_threshold
        self.release_threshold = release_threshold


def measure(stmt, setup_globals, number=200_000):
    best = min(timeit.repeat(stmt, globals=setup_globals, number=number, repeat=5))
    return best / number * 1e9


CASES = [
    ("constructor (2 args by keyword)", "S(attack_threshold=0.5, release_threshold=0.25)"),
    ("property read (f32)", "s.attack_threshold"),
    ("property write (f32)", "s.attack_threshold = 0.5"),
]

print(f"{'operation':40} {'jorv ns':>9} {'python ns':>10} {'ratio':>7}")
for name, stmt in CASES:
    ours = measure(stmt, {"S": jv.JorvVadSensitivity, "s": jv.JorvVadSensitivity()})
    theirs = measure(stmt, {"S": PySensitivity, "s": PySensitivity()})
    print(f"{name:40} {ours:9.1f} {theirs:10.1f} {ours / theirs:7.2f}")

g = {"jv": jv, "E": jv.JorvEffectType, "c": jv.JorvAudioEncoderConfig}
for name, stmt in [
    ("static method voice_mono(48000)", "c.voice_mono(48000)"),
    ("enum == int", "E.Apm == 1"),
    ("enum class attribute", "E.Vi"),
    ("JorvApmConfig() defaults", "jv.JorvApmConfig()"),
]:
    print(f"{name:40} {measure(stmt, g):9.1f}")
