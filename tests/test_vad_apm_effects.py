"""The voice-activity and audio-processing effects as a program uses them: through JorvEncoder,
JorvDecoder and JorvPipeline."""
import json
import os
import wave

import numpy as np
import pytest

import jorv_voice as jv

RATE = 48000
BLOCK = 960  # 20 ms of mono at 48 kHz


def db(x):
    return 10 * np.log10(np.mean(np.square(np.asarray(x, dtype=np.float64))) + 1e-30)


def encode(enc, samples, on_block=None):
    """Pushes `samples` 20 ms at a time; returns one pop() result per block (None when nothing left)."""
    results = []
    for i, start in enumerate(range(0, len(samples) - BLOCK + 1, BLOCK)):
        if on_block:
            on_block(i)
        enc.push(samples[start : start + BLOCK])
        results.append(enc.pop())
    return results


def decode(datagrams):
    """Decodes datagrams 20 ms at a time with a plain decoder (no effects)."""
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    out = []
    for d in datagrams:
        dec.push(d)
        samples, _ = dec.pop(BLOCK)
        out.extend(samples)
    return np.array(out, dtype=np.float32)


# ---- voice-activity effect ----------------------------------------------------------------------------


def gate_config():
    cfg = jv.JorvVadConfig.disabled()
    cfg.volume_gate = jv.JorvVadSensitivity(-40.0, -50.0)
    return cfg


def test_silence_rule_first_silent_block_after_voice_is_sent_later_ones_dropped():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    enc.pipeline.insert_vad(0, gate_config())
    loud = np.full(BLOCK * 3, 0.1, dtype=np.float32)
    quiet = np.zeros(BLOCK * 20, dtype=np.float32)

    # The encoder starts silent: quiet blocks before the first voice are never sent.
    assert encode(enc, quiet[: BLOCK * 2]) == [None, None]
    voiced = encode(enc, loud)
    assert [r[1:] for r in voiced] == [(True, False), (False, False), (False, False)]
    after = encode(enc, quiet)
    # The hold keeps 15 quiet blocks active; the 16th is the first silent one and is sent, the rest dropped.
    assert all(r is not None and r[2] is False for r in after[:15])
    assert after[15] is not None and after[15][1:] == (True, True)
    assert after[16:] == [None] * 4
    assert enc.is_silent


def test_detector_opens_on_recorded_speech_and_closes_after_it():
    path = "/usr/share/sounds/alsa/Front_Center.wav"
    if not os.path.exists(path):
        pytest.skip("alsa-utils sounds are not installed")
    with wave.open(path) as w:
        speech = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
    silence = np.zeros(RATE, dtype=np.float32)
    signal = np.concatenate([silence, speech, silence, silence])
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    enc.pipeline.insert_vad(0, jv.JorvVadConfig())
    results = encode(enc, signal)
    sent = [i for i, r in enumerate(results) if r is not None]
    speech_blocks = range(RATE // BLOCK, (RATE + len(speech)) // BLOCK)
    assert sent, "no block was sent"
    # Datagrams start around the speech (the effect delays by two blocks) and stop after it.
    assert speech_blocks.start <= sent[0] <= speech_blocks.stop
    assert sent[-1] <= speech_blocks.stop + 2 + 16 + 2
    assert len([i for i in sent if i in speech_blocks]) > 0.5 * len(speech_blocks)
    # Exactly one silent datagram closes each talk spurt.
    silent = [r for r in results if r is not None and r[2]]
    closes = [r for r in results if r is not None and r[1] and r[2]]
    assert len(silent) == len(closes) >= 1
    assert results[-1] is None and enc.is_silent


def test_dump_of_a_vad_and_apm_chain():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    p = enc.pipeline
    vad_cfg = jv.JorvVadConfig(volume_gate=jv.JorvVadSensitivity(-40.0, -50.5))
    apm_cfg = jv.JorvApmConfig(
        echo_canceller=True,
        noise_suppression_level=jv.JorvNoiseSuppressionLevel.VeryHigh,
        gain_controller_version=jv.JorvGainControllerVersion.V2,
    )
    vad_id = p.insert_vad(0, vad_cfg)
    apm_id = p.insert_apm(1, 44100, False, apm_cfg)
    assert p.get_effect_type(vad_id) is jv.JorvEffectType.Vad
    assert p.get_effect_type(apm_id) is jv.JorvEffectType.Apm
    expected = (
        '[{"buffer_size":0,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,'
        '"release_threshold":0.800000011920929},"volume_gate":{"attack_threshold":-40.0,"release_threshold":-50.5}},'
        '{"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,'
        '"gain_controller_version":"V2","high_pass_filter_enabled":false,"noise_suppression_level":"VeryHigh",'
        '"pre_amplifier_enabled":false,"transient_suppression_enabled":false,"voice_activity_detection_mode":null},'
        '"sample_rate":44100,"stereo":false,"type":"apm"}]'
    )
    assert p.dump() == expected
    # The encoder's dump shows the same chain.
    assert json.loads(p.dump()) == json.loads(expected)

    # Reconfiguration copies values in; the defaults of a fresh JorvApmConfig switch everything off.
    p.set_apm_config(apm_id, jv.JorvApmConfig())
    p.set_vad_config(vad_id, jv.JorvVadConfig.disabled())
    dumped = json.loads(p.dump())
    assert dumped[0]["voice_activity"] is None and dumped[0]["volume_gate"] is None
    assert dumped[1]["config"] == {
        "capture_level_adjustment_enabled": False,
        "echo_canceller_enabled": False,
        "gain_controller_version": None,
        "high_pass_filter_enabled": False,
        "noise_suppression_level": None,
        "pre_amplifier_enabled": False,
        "transient_suppression_enabled": False,
        "voice_activity_detection_mode": None,
    }


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda p, vad, apm: p.set_apm_config(vad, jv.JorvApmConfig()), "effect is not of type Apm"),
        (lambda p, vad, apm: p.update_apm_playback(vad, [0.0], 0), "effect is not of type Apm"),
        (lambda p, vad, apm: p.set_vad_config(apm, jv.JorvVadConfig()), "effect is not of type Vad"),
        (lambda p, vad, apm: p.insert_vad(3, jv.JorvVadConfig()), "index 3 out of bounds for index (max: 2)"),
        (lambda p, vad, apm: p.set_vad_config(0, jv.JorvVadConfig()), "effect with id 0 not found"),
        (lambda p, vad, apm: p.update_apm_playback(2**31 + 5, [0.0], 0), f"effect with id {2**31 + 5} not found"),
    ],
)
def test_errors(call, text):
    p = jv.JorvEncoder(jv.JorvAudioEncoderConfig()).pipeline
    vad = p.insert_vad(0, jv.JorvVadConfig())
    apm = p.insert_apm(1, 48000, False, jv.JorvApmConfig())
    with pytest.raises(jv.JorvError) as e:
        call(p, vad, apm)
    assert e.value.args == (text,)
    assert p.effect_count == 2


def test_argument_types():
    p = jv.JorvEncoder(jv.JorvAudioEncoderConfig()).pipeline
    apm = p.insert_apm(0, 48000, True, jv.JorvApmConfig())
    with pytest.raises(TypeError):
        p.update_apm_playback(apm, "abc", 0)
    with pytest.raises(TypeError):
        p.insert_apm(0, 48000, 1, jv.JorvApmConfig())
    with pytest.raises(OverflowError):
        p.update_apm_playback(apm, [0.0], -1)
    with pytest.raises(TypeError):
        p.insert_vad(0, jv.JorvApmConfig())
    # Huge delays are accepted (passed on as 0); NaN samples are accepted and treated as silence.
    p.update_apm_playback(apm, np.full(3840, np.nan, dtype=np.float32), 2**40)


# ---- audio-processing effect --------------------------------------------------------------------------


def test_noise_suppression_very_high_removes_white_noise():
    rng = np.random.default_rng(4)
    noise = rng.normal(0.0, 0.05, RATE * 4).astype(np.float32)
    outputs = {}
    # (`None` is a keyword in Python: the variant is reached with getattr.)
    for level in (getattr(jv.JorvNoiseSuppressionLevel, "None"), jv.JorvNoiseSuppressionLevel.VeryHigh):
        enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
        enc.pipeline.insert_apm(0, RATE, False, jv.JorvApmConfig(noise_suppression_level=level))
        grams = [r[0] for r in encode(enc, noise) if r is not None]
        outputs[int(level)] = decode(grams)
    half = len(outputs[0]) // 2
    loss = db(outputs[0][half:]) - db(outputs[4][half:])
    assert loss >= 8.0, f"noise suppression removed only {loss:.1f} dB"


def test_settings_changed_on_a_running_encoder_take_effect():
    # Noise suppression switched on and off again through set_apm_config while the encoder runs.
    rng = np.random.default_rng(5)
    noise = rng.normal(0.0, 0.05, RATE * 6).astype(np.float32)
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    p = enc.pipeline
    apm = p.insert_apm(0, RATE, False, jv.JorvApmConfig())
    very_high = jv.JorvApmConfig(noise_suppression_level=jv.JorvNoiseSuppressionLevel.VeryHigh)
    steps = {100: lambda: p.set_apm_config(apm, very_high), 200: lambda: p.set_apm_config(apm, jv.JorvApmConfig())}
    grams = [r[0] for r in encode(enc, noise, on_block=lambda i: steps[i]() if i in steps else None) if r]
    out = decode(grams)
    second = RATE
    off1, on, off2 = db(out[second : 2 * second]), db(out[3 * second : 4 * second]), db(out[5 * second :])
    assert on <= off1 - 8.0 and on <= off2 - 8.0, (off1, on, off2)
    assert abs(off1 - off2) < 1.0


def test_echo_of_the_playback_is_removed_with_echo_cancellation():
    rng = np.random.default_rng(9)
    seconds = 8
    t = np.arange(RATE * seconds) / RATE
    # Playback: noise with a speech-like level rhythm. Capture: the playback 60 ms later at half level.
    playback = (rng.normal(0.0, 0.1, len(t)) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))).astype(np.float32)
    delay = int(0.060 * RATE)
    capture = np.concatenate([np.zeros(delay, np.float32), 0.5 * playback[:-delay]]).astype(np.float32)
    outputs = {}
    # Off, on with the right delay hint, and on with a hint 270 ms too long: the canceller finds the
    # delay itself.
    for on, hint in ((False, 60), (True, 60), (True, 330)):
        enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
        p = enc.pipeline
        apm = p.insert_apm(0, RATE, False, jv.JorvApmConfig(echo_canceller=on))

        def feed(i):
            p.update_apm_playback(apm, playback[i * BLOCK : (i + 1) * BLOCK], hint)

        grams = [r[0] for r in encode(enc, capture, on_block=feed) if r is not None]
        outputs[on, hint] = decode(grams)
    half = len(outputs[False, 60]) // 2
    for hint in (60, 330):
        reduction = db(outputs[False, 60][half:]) - db(outputs[True, hint][half:])
        # (Measured through Opus: about 16 dB with either hint; Opus coding noise bounds the figure.)
        assert reduction >= 12.0, f"echo reduced by only {reduction:.1f} dB with a hint of {hint} ms"


def test_playback_is_converted_and_buffered_across_calls():
    # Mono 16 kHz playback in uneven pieces, with a NaN burst, keeps the effect working.
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    p = enc.pipeline
    apm = p.insert_apm(0, 16000, False, jv.JorvApmConfig(echo_canceller=True))
    rng = np.random.default_rng(2)
    play = rng.normal(0, 0.1, 16000).astype(np.float32)
    play[100:200] = np.nan
    for start in range(0, len(play), 77):
        p.update_apm_playback(apm, play[start : start + 77], 40)
    sig = rng.normal(0, 0.1, RATE).astype(np.float32)
    grams = [r[0] for r in encode(enc, sig) if r is not None]
    out = decode(grams)
    assert np.all(np.isfinite(out))
    assert db(out) > -60


def test_pipeline_calls_from_another_thread_while_the_encoder_runs():
    import threading

    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    p = enc.pipeline
    vad = p.insert_vad(0, jv.JorvVadConfig())
    apm = p.insert_apm(1, RATE, False, jv.JorvApmConfig(echo_canceller=True))
    stop = threading.Event()
    errors = []

    def editor():
        try:
            play = np.zeros(BLOCK, np.float32)
            while not stop.is_set():
                p.update_apm_playback(apm, play, 20)
                p.set_vad_config(vad, jv.JorvVadConfig())
                p.set_apm_config(apm, jv.JorvApmConfig(echo_canceller=True))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=editor)
    t.start()
    try:
        encode(enc, np.full(RATE, 0.05, np.float32))
    finally:
        stop.set()
        t.join(timeout=30)
    assert not t.is_alive() and errors == []
    assert p.effect_count == 2
