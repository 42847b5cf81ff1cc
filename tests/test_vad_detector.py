"""The voice activity detector on real recorded speech (alsa-utils) separated by quiet stretches."""

import os
import subprocess
import wave

import numpy as np
import pytest

SOUNDS = "/usr/share/sounds/alsa"
FRAME = 480


def tool_path():
    build = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    return os.path.join(build, "voice_activity_detector", "voice_activity_detector_vad_tool")


def read_wav(name):
    with wave.open(os.path.join(SOUNDS, name)) as w:
        assert w.getframerate() == 48000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)


def probabilities(samples):
    out = subprocess.run([tool_path()], input=samples.astype("<f4").tobytes(), capture_output=True, check=True)
    return np.frombuffer(out.stdout, dtype="<f4")


@pytest.fixture(scope="module")
def mixed():
    """Speech clips with one second of faint noise (about -70 dBFS) before, between and after them."""
    if not os.path.isdir(SOUNDS):
        pytest.skip("alsa-utils sounds are not installed")
    rng = np.random.default_rng(1)
    gap = lambda: rng.normal(0.0, 10.0, 48000).astype(np.float32)  # noqa: E731
    parts, labels = [], []
    for name in ["Front_Center.wav", "Rear_Left.wav", "Side_Right.wav"]:
        g = gap()
        speech = read_wav(name)
        speech = speech[: len(speech) // FRAME * FRAME]
        parts += [g, speech]
        labels += [np.zeros(len(g) // FRAME), frame_is_speech(speech)]
    g = gap()
    parts.append(g)
    labels.append(np.zeros(len(g) // FRAME))
    return np.concatenate(parts), np.concatenate(labels)


def frame_is_speech(speech):
    """1 for frames clearly inside speech (level within 20 dB of the clip's loudest frame), -1 for the
    quieter frames of the clip (pauses, fades: not judged), per 480-sample frame."""
    frames = speech.reshape(-1, FRAME)
    level = 10 * np.log10(np.mean(frames**2, axis=1) + 1e-9)
    return np.where(level > level.max() - 20, 1.0, -1.0)


def test_probability_is_high_on_speech_and_low_on_silence(mixed):
    samples, labels = mixed
    p = probabilities(samples)
    assert len(p) == len(samples) // FRAME
    assert np.all((p >= 0) & (p <= 1))
    speech = p[labels == 1]
    # Skip the first 300 ms of every quiet stretch (and of the stream): the recurrent state needs a
    # moment to settle.
    quiet = labels == 0
    settled = np.array([i >= 30 and quiet[i - 30 : i + 1].all() for i in range(len(labels))])
    silence = p[settled]
    assert np.median(speech) > 0.9, np.median(speech)
    assert np.mean(speech > 0.5) > 0.8
    assert np.max(silence) < 0.2, np.max(silence)
    assert np.mean(silence) < 0.05


def test_detector_is_deterministic_and_ignores_non_finite_samples(mixed):
    samples, _ = mixed
    first = probabilities(samples)
    assert np.array_equal(first, probabilities(samples))
    # A burst of NaN and infinities in the first quiet stretch behaves like silence there and leaves the
    # rest of the stream exactly as before.
    dirty = samples.copy()
    clean = samples.copy()
    dirty[4800:5280] = np.nan
    dirty[5280:5760] = np.inf
    clean[4800:5760] = 0.0
    assert np.array_equal(probabilities(dirty), probabilities(clean))
