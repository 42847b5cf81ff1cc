"""The enhancer's networks against onnxruntime, and voice isolation end to end on speech in noise."""
import os
import sys
import subprocess
import wave

import numpy as np
import onnxruntime as ort
import pytest

BUILD = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
MODELS = os.path.join(os.environ.get("JORV_MODELS_DIR", os.path.join(os.path.dirname(__file__), "..", "models")), "dfn3")
SR = 48000
HOP = 480

SENTENCES = (
    "The quick brown fox jumps over the lazy dog near the river bank. "
    "Voice chat rooms carry speech between people who are far apart. "
    "A noisy fan in the background should fade away while the words stay clear. "
    "Every ten milliseconds the enhancer looks at the spectrum and decides what to keep. "
)


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


@pytest.fixture(scope="module")
def speech_and_noise(tmp_path_factory):
    """About 14 s of espeak-ng speech and pink noise from sox, both 48 kHz mono floats."""
    d = tmp_path_factory.mktemp("enh")
    raw = str(d / "speech_raw.wav")
    subprocess.run(["espeak-ng", "-s", "150", "-w", raw, SENTENCES], check=True, capture_output=True)
    speech48 = str(d / "speech.wav")
    subprocess.run(["sox", "-R", raw, "-r", str(SR), "-c", "1", "-b", "16", speech48], check=True, capture_output=True)
    speech = read_wav(speech48)
    noise_path = str(d / "noise.wav")
    seconds = len(speech) / SR + 0.5
    subprocess.run(["sox", "-R", "-n", "-r", str(SR), "-c", "1", "-b", "16", noise_path, "synth", f"{seconds:.2f}",
                    "pinknoise", "vol", "0.5"], check=True, capture_output=True)
    noise = read_wav(noise_path)[: len(speech)]
    speech = speech / np.max(np.abs(speech)) * 0.5
    # Mix at 5 dB SNR.
    gain = np.sqrt(np.sum(speech ** 2) / np.sum(noise ** 2) / 10 ** (5 / 10))
    return speech.astype(np.float32), (noise * gain).astype(np.float32)


def ort_session(name):
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    return ort.InferenceSession(os.path.join(MODELS, name), so, providers=["CPUExecutionProvider"])


# Time axis of each tensor in the graphs' own layout.
TIME_AXIS = {"e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1, "c0": 2, "lsnr": 1, "m": 2, "coefs": 1}


def test_networks_match_onnxruntime_hop_by_hop(speech_and_noise, tmp_path):
    speech, noise = speech_and_noise
    mix = speech + noise
    assert len(mix) // HOP >= 1000
    mix.astype("<f4").tofile(tmp_path / "in.f32")
    subprocess.run([os.path.join(BUILD, "speech_enhancer", "speech_enhancer_dump_tool"), str(tmp_path / "in.f32"),
                    str(tmp_path)], check=True)
    hops = len(mix) // HOP

    def ours(name, per_hop_shape):
        a = np.fromfile(tmp_path / f"{name}.f32", dtype="<f4")
        return a.reshape((hops,) + per_hop_shape)

    feat_erb = ours("feat_erb", (1, 1, 32))          # [T, 1, 1, 32]
    feat_spec = ours("feat_spec", (1, 2, 96))        # [T, 1, 2, 96]
    enc_in = {"feat_erb": np.ascontiguousarray(feat_erb.transpose(1, 2, 0, 3)),
              "feat_spec": np.ascontiguousarray(feat_spec.transpose(1, 2, 0, 3))}
    enc = ort_session("enc.onnx")
    ref = dict(zip([o.name for o in enc.get_outputs()], enc.run(None, enc_in)))
    erb = ort_session("erb_dec.onnx")
    ref["m"] = erb.run(None, {k: ref[k] for k in ["emb", "e3", "e2", "e1", "e0"]})[0]
    df = ort_session("df_dec.onnx")
    ref["coefs"] = df.run(None, {"emb": ref["emb"], "c0": ref["c0"]})[0]

    report = {}
    for name, axis in TIME_AXIS.items():
        r = np.moveaxis(ref[name], axis, 0)
        a = ours(name, r.shape[1:])
        err = np.abs(a - r).reshape(hops, -1).max(axis=1)
        scale = max(1.0, float(np.abs(r).max()))
        report[name] = (float(err.max()), float(err[:100].max()), float(err[-100:].max()), scale)
    print(report)
    for name, (worst, first, last, scale) in report.items():
        assert worst <= 1e-4, (name, worst)
        # Streaming state must not drift: the last hops are no worse than the first ones beyond the jitter
        # of single-precision rounding (a drifting state grows far past that over 1,000 hops).
        assert last <= max(4 * first, 1e-5 * scale), (name, first, last)


def snr_db(clean, out, lag):
    y = out[lag: lag + len(clean)]
    assert len(y) > SR
    c = clean[: len(y)]
    g = np.dot(c, y) / np.dot(y, y)
    return 10 * np.log10(np.sum(c ** 2) / np.sum((g * y - c) ** 2))


def best_lag(clean, out, max_lag=4000):
    """The lag in [0, max_lag) that maximises sum(clean[i] * out[i + lag]) over the first n samples: every
    lag's dot product at once, as a cross-correlation through the FFT (zero-padded, so nothing wraps)."""
    n = min(len(clean), len(out)) - max_lag
    size = 1 << (n + max_lag - 1).bit_length()
    c = np.fft.rfft(clean[:n].astype(np.float64), size)
    o = np.fft.rfft(out[: n + max_lag].astype(np.float64), size)
    scores = np.fft.irfft(np.conj(c) * o, size)[:max_lag]
    return int(np.argmax(scores))


def run_codec(jv, mix, with_vi):
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(bitrate_bps=128000, packet_loss_perc=0))
    if with_vi:
        pipe = enc.pipeline
        pipe.insert_vi(0, jv.JorvViConfig())
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    out = []
    block = 960
    for at in range(0, len(mix) - block + 1, block):
        enc.push(mix[at: at + block].tolist())
        packet = enc.pop()
        if packet is not None:
            dec.push(packet[0])
        samples, _ = dec.pop(block)
        out.extend(samples)
    return np.asarray(out, dtype=np.float32)


def test_voice_isolation_raises_snr_and_delays_by_30ms(speech_and_noise):
    import jorv_voice as jv

    speech, noise = speech_and_noise
    mix = speech + noise
    plain = run_codec(jv, mix, with_vi=False)
    isolated = run_codec(jv, mix, with_vi=True)
    lag_plain = best_lag(speech, plain)
    lag_vi = best_lag(speech, isolated)
    snr_plain = snr_db(speech, plain, lag_plain)
    snr_vi = snr_db(speech, isolated, lag_vi)
    print(f"lag {lag_plain} -> {lag_vi}, SNR {snr_plain:.1f} dB -> {snr_vi:.1f} dB")
    assert abs((lag_vi - lag_plain) - 1440) <= 2
    assert snr_vi > snr_plain + 3.0


def test_one_huge_sample_does_not_switch_voice_isolation_off(speech_and_noise):
    # A single finite sample big enough to overflow the enhancer's band energies (3e22) just before the
    # speech: isolation must still raise the SNR of what follows (it used to pass the rest through, only
    # delayed, while the dump kept saying "failed":false).
    import jorv_voice as jv

    speech, noise = speech_and_noise
    mix = speech + noise
    mix[1000] = 3e22
    plain = run_codec(jv, mix, with_vi=False)
    isolated = run_codec(jv, mix, with_vi=True)
    skip = SR  # the second around the spike
    lag_plain = best_lag(speech[skip:], plain[skip:])
    lag_vi = best_lag(speech[skip:], isolated[skip:])
    snr_plain = snr_db(speech[skip:], plain[skip:], lag_plain)
    snr_vi = snr_db(speech[skip:], isolated[skip:], lag_vi)
    print(f"after the spike: SNR {snr_plain:.1f} dB -> {snr_vi:.1f} dB")
    assert np.all(np.isfinite(isolated))
    assert snr_vi > snr_plain + 3.0


def run_chain(jv, x, chain, rate):
    """Streams `x` at `rate` through an encoder whose pipeline holds `chain` (effect names, in order) and a
    plain decoder at the same rate, in 20 ms steps; returns the decoded samples."""
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=rate))
    pipe = enc.pipeline
    for name in chain:
        if name == "vad":
            pipe.insert_vad(pipe.effect_count, jv.JorvVadConfig())
        elif name == "apm":
            config = jv.JorvApmConfig.with_noise_suppression(jv.JorvNoiseSuppressionLevel.High)
            pipe.insert_apm(pipe.effect_count, SR, False, config)
        else:
            pipe.insert_vi(pipe.effect_count, jv.JorvViConfig())
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate))
    out = []
    block = rate // 50
    for at in range(0, len(x) - block + 1, block):
        enc.push(x[at: at + block])
        while (packet := enc.pop()) is not None:
            dec.push(packet[0])
        samples, _ = dec.pop(block)
        out.extend(samples)
    return np.asarray(out, dtype=np.float32)


@pytest.mark.parametrize(
    "chain, rate",
    [(("vi",), 48000), (("vad", "apm", "vi"), 48000), (("vad", "apm", "vi"), 44100)],
)
def test_speech_after_non_finite_samples_keeps_its_level(speech_and_noise, chain, rate):
    # A burst of NaN and infinite samples half a second in: the speech after it must come out as it does
    # without the burst (the converter's, the codec's and the effects' states must keep nothing of it).
    # The 48 kHz speech is handed over as if it were at `rate`; only levels are compared.
    import jorv_voice as jv

    speech, _noise = speech_and_noise
    x = speech[: 6 * SR].copy()
    dirty = x.copy()
    dirty[SR // 2: SR // 2 + 480: 3] = np.nan
    dirty[SR // 2 + 1: SR // 2 + 480: 3] = np.inf
    dirty[SR // 2 + 2: SR // 2 + 480: 3] = -np.inf
    clean_out = run_chain(jv, x, chain, rate)
    dirty_out = run_chain(jv, dirty, chain, rate)
    assert np.all(np.isfinite(dirty_out))
    after = slice(2 * rate, len(clean_out))
    level = 10 * np.log10(np.mean(np.square(clean_out[after], dtype=np.float64)))
    dirty_level = 10 * np.log10(np.mean(np.square(dirty_out[after], dtype=np.float64)) + 1e-30)
    print(f"{chain}: level after the burst {level:.1f} dB, with the burst {dirty_level:.1f} dB")
    assert level > -40
    assert abs(dirty_level - level) <= 1.0


def test_model_is_shared_and_loaded_again_after_the_last_effect():
    import jorv_voice as jv

    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    a, b = enc.pipeline, dec.pipeline
    ia = a.insert_vi(0, jv.JorvViConfig())
    ib = b.insert_vi(0, jv.JorvViConfig(enabled=False, attenuation_limit_db=6.0))
    assert a.get_effect_type(ia) is jv.JorvEffectType.Vi
    assert b.dump() == '[{"attenuation_limit_db":6.0,"enabled":false,"failed":false,"type":"vi"}]'
    b.set_vi_config(ib, jv.JorvViConfig(True, 12.0))
    assert b.dump() == '[{"attenuation_limit_db":12.0,"enabled":true,"failed":false,"type":"vi"}]'
    with pytest.raises(jv.JorvError, match=f"effect with id {ib ^ 1} not found"):
        b.set_vi_config(ib ^ 1, jv.JorvViConfig())
    with pytest.raises(jv.JorvError, match="index 5 out of bounds for index"):
        a.insert_vi(5, jv.JorvViConfig())
    a.remove_effect(ia)
    b.remove_effect(ib)
    assert a.effect_count == 0 and b.effect_count == 0
    # After the last effect the model is released; the next insertion loads it again and works.
    ic = a.insert_vi(0, jv.JorvViConfig())
    assert a.get_effect_index(ic) == 0


def test_model_load_lets_other_python_threads_run():
    # A fresh interpreter, so that this insertion loads the model: a counting thread must keep running
    # while insert_vi loads it (the GIL is released around the load).
    code = r"""
import threading, jorv_voice as jv
count = 0
stop = False
def spin():
    global count
    while not stop:
        count += 1
t = threading.Thread(target=spin)
t.start()
pipe = jv.JorvEncoder(jv.JorvAudioEncoderConfig()).pipeline
before = count
pipe.insert_vi(0, jv.JorvViConfig())
during = count - before
stop = True
t.join()
print(during)
"""
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    assert int(out.stdout.strip()) > 1000
