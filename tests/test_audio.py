"""Encoder and decoder as a program uses them: samples -> JorvEncoder -> datagrams -> JorvDecoder -> samples."""
import array
import json
import os
import threading

import msgpack
import numpy as np
import pytest

import jorv_voice as jv

RATE = 48000
BLOCK = 960  # 20 ms at 48 kHz


def run_stream(samples, enc_cfg=None, dec_cfg=None, drop=(), block=BLOCK, channels=1):
    """Streams `samples` in 20 ms steps: push one block into the encoder, forward its datagrams (except
    those whose index is in `drop`) and pop one block from the decoder. Returns (output, encoder, decoder,
    datagram list)."""
    enc = jv.JorvEncoder(enc_cfg or jv.JorvAudioEncoderConfig())
    dec = jv.JorvDecoder(dec_cfg or jv.JorvAudioDecoderConfig())
    out, grams, index = [], [], 0
    step = block * channels
    for start in range(0, len(samples) - step + 1, step):
        enc.push(samples[start:start + step])
        while (item := enc.pop()) is not None:
            data, _changed, _silent = item
            grams.append(data)
            if index not in drop:
                dec.push(data)
            index += 1
        got, _ = dec.pop(step)
        out.extend(got)
    return np.array(out, dtype=np.float32), enc, dec, grams


def sine(freq, seconds, rate=RATE, amp=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(np.square(x, dtype=np.float64))) + 1e-12)


def best_lag(ref, out, max_lag=4000):
    corr = np.correlate(out[: len(ref) + max_lag], ref[: len(ref) - max_lag], mode="valid")
    return int(np.argmax(corr))


def test_sine_round_trip_keeps_level_and_shape():
    x = sine(440, 2.0)
    y, enc, _dec, _ = run_stream(x)
    lag = best_lag(x, y)
    ref = x[: len(y) - lag]
    got = y[lag:]
    # Compare the steady part only (skip the codec's start-up).
    ref, got = ref[9600:], got[9600:]
    snr = 10 * np.log10(np.sum(ref.astype(np.float64) ** 2) / np.sum((got - ref).astype(np.float64) ** 2))
    assert snr >= 12.0, snr
    assert abs(rms_db(got) - rms_db(ref)) <= 1.0
    assert enc.dump()["encoder"]["opus"]["signal"] == "Voice"


# Loads another libopus into the process's global scope before the module, as a program may through some
# other package, then encodes and decodes a second of tone through the module.
FOREIGN_OPUS_FIRST = r"""
import ctypes, json, sys
ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
import numpy as np
import jorv_voice as jv
enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
t = np.arange(48000) / 48000
enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
blocks = 0
while (item := enc.pop()) is not None:
    dec.push(item[0])
    dec.pop(960)
    blocks += 1
print(json.dumps({"blocks": blocks, "inband_fec": enc.dump()["encoder"]["opus"]["inband_fec"]}))
"""


def test_module_codec_is_its_own_beside_another_libopus():
    """The module carries its own Opus (1.5, which takes the redundancy mode 2 that 1.3 refuses) and keeps its
    calls to it even when the system's libopus was loaded globally first."""
    import ctypes.util
    import subprocess
    import sys

    foreign = ctypes.util.find_library("opus")
    if foreign is None:
        pytest.skip("no system libopus to load beside the module")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(jv.__file__))
    run = subprocess.run([sys.executable, "-c", FOREIGN_OPUS_FIRST, foreign], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"blocks": 50, "inband_fec": 2}


def test_chirp_delay_is_one_block_plus_codec_lookahead():
    t = np.arange(RATE) / RATE
    chirp = (0.5 * np.sin(2 * np.pi * (200 * t + 3000 * t * t))).astype(np.float32)
    x = np.concatenate([np.zeros(4800, np.float32), chirp, np.zeros(9600, np.float32)])
    y, enc, _dec, _ = run_stream(x)
    lookahead = enc.dump()["encoder"]["opus"]["lookahead"]
    # The first frame lands two slots deep in the jitter buffer: one block of delay on top of Opus's own.
    # The codec's phase response moves the peak by a few samples at most.
    assert abs(best_lag(x, y) - (BLOCK + lookahead)) <= 4


def test_one_dropped_datagram_is_recovered_from_fec():
    x = sine(300, 1.0, amp=0.4)
    clean, *_ = run_stream(x)
    y, _enc, dec, _grams = run_stream(x, drop={20})
    stats = dec.dump()["decoder"]["jitter_buffer"]
    assert stats["audio_lost"] == 1
    assert stats["audio_lost_fec"] == 1
    assert stats["packets_lost"] == 1
    # The slot of the lost frame (20 blocks in, one block of jitter delay) keeps its level.
    seg = slice(21 * BLOCK, 22 * BLOCK)
    assert abs(rms_db(y[seg]) - rms_db(clean[seg])) <= 6.0


def test_stereo_44k1_output_does_not_depend_on_pop_sizes():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.music_stereo(48000))
    t = np.arange(RATE) / RATE
    left, right = 0.4 * np.sin(2 * np.pi * 500 * t), 0.2 * np.sin(2 * np.pi * 1200 * t)
    enc.push(np.stack([left, right], axis=1).astype(np.float32).reshape(-1).tolist())
    grams = []
    while (item := enc.pop()) is not None:
        grams.append(item[0])
    total = 44100 * 2 // 2  # half a second of stereo samples
    outputs = []
    for chunks in ([total], [882 * 2] * (total // 1764) + [total % 1764], [2, 998, 30000, 7000, total - 38000]):
        dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=44100, stereo=True))
        for g in grams:
            dec.push(g)
        out = []
        for n in chunks:
            samples, _ = dec.pop(n)
            assert len(samples) == n
            out.extend(samples)
        outputs.append(np.array(out, dtype=np.float32))
    assert np.array_equal(outputs[0], outputs[1])
    assert np.array_equal(outputs[0], outputs[2])
    assert np.max(np.abs(outputs[0])) > 0.1


def voice_datagram(payload, seq=5, ts=90000, prefix=b"\x00", tag=1):
    body = msgpack.packb(tag) + msgpack.packb(0) + msgpack.packb([])
    if tag == 1:
        body += msgpack.packb({1: seq, 2: ts, 4: payload}, use_bin_type=True)
    return prefix + body


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", "failed to decode packet; h3 frame id must be zero (expected a voice datagram as the room delivers it, "
              "starting with the session prefix byte 0x00; got no bytes)"),
        (b"\x01" + voice_datagram(b"\xf8\x00")[1:],
         "failed to decode packet; h3 frame id must be zero (expected a voice datagram as the room delivers it, "
         "starting with the session prefix byte 0x00; got first byte 0x01)"),
        (b"RIFF", "failed to decode packet; h3 frame id must be zero (expected a voice datagram as the room delivers "
                  "it, starting with the session prefix byte 0x00; got first byte 0x52)"),
        (b"\x00\x02" + msgpack.packb(3) + msgpack.packb(1) + msgpack.packb(2) + b"xyz",
         "failed to decode packet; not a media datagram"),
    ],
)
def test_push_error_texts(data, text):
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    with pytest.raises(jv.JorvError) as e:
        dec.push(data)
    assert e.value.args == (text,)


def test_corrupt_opus_payload_fails_its_pop_only():
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    assert dec.push(voice_datagram(b"\xff\xff\xff", seq=1, ts=1800)) is False
    assert dec.push(voice_datagram(b"\xf8\xff\xfe", seq=2, ts=3600)) is False
    assert dec.pop(960) == ([0.0] * 960, True)
    with pytest.raises(jv.JorvError) as e:
        dec.pop(960)
    assert e.value.args == ("failed to decode packet; opus_decode_float: corrupted stream",)
    samples, silent = dec.pop(960)
    assert not silent and len(samples) == 960
    assert dec.push(b"\x00\x05") is False  # unknown tag: ignored


def test_malformed_datagrams_never_crash():
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    rng = np.random.default_rng(1)
    good = voice_datagram(b"\xf8\xff\xfe")
    for _ in range(3000):
        data = bytearray(good)
        for _ in range(rng.integers(1, 4)):
            data[rng.integers(1, len(data))] = rng.integers(0, 256)
        data = bytes(data[: rng.integers(1, len(data) + 1)])
        try:
            dec.push(data)
        except jv.JorvError as e:
            assert e.args[0].startswith("failed to decode packet; ")
    for _ in range(20):
        try:
            dec.pop(960)
        except jv.JorvError as e:
            assert e.args[0].startswith("failed to decode packet; ")


def test_pop_refuses_absurd_and_odd_stereo_counts():
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(stereo=True))
    with pytest.raises(jv.JorvError, match="samples"):
        dec.pop(2**40)
    samples, silent = dec.pop(48000 * 2 * 10)  # ten seconds is still fine
    assert len(samples) == 960000 and silent
    # The refusal says what happened; nothing was decoded, so nothing failed to decode.
    with pytest.raises(jv.JorvError) as refused:
        dec.pop(960002)
    assert str(refused.value) == "cannot pop 960002 samples at once: at most 960000 (ten seconds of output)"
    mono = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=16000, stereo=False))
    with pytest.raises(jv.JorvError, match=r"^cannot pop 160001 samples at once: at most 160000 \("):
        mono.pop(160001)
    with pytest.raises(jv.JorvError, match="even"):
        dec.pop(961)
    assert dec.pop(0) == ([], True)


@pytest.mark.parametrize("rate", [48000, 44100])
def test_odd_stereo_counts_are_refused_and_the_channels_stay_in_place(rate):
    # A left-only tone, stereo at both ends; one push with a sample too many, one pop of an odd count and
    # one odd playback feed on the way. Each is refused whole, and the tone stays on the left.
    step = rate // 50 * 2
    tone = sine(440, 3.0, rate=rate, amp=0.3)
    x = np.zeros(2 * len(tone), dtype=np.float32)
    x[0::2] = tone
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=rate, stereo=True))
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate, stereo=True))
    apm = enc.pipeline.insert_apm(0, rate, True, jv.JorvApmConfig())
    refusals = []
    out = []
    for i, start in enumerate(range(0, len(x) - step + 1, step)):
        chunk = x[start: start + step]
        if i == 40:
            with pytest.raises(jv.JorvError) as e:
                enc.push(np.append(chunk, np.float32(0.0)))
            refusals.append(str(e.value))
            with pytest.raises(jv.JorvError) as e:
                enc.pipeline.update_apm_playback(apm, [0.0] * 3, 0)
            refusals.append(str(e.value))
        enc.push(chunk)
        while (item := enc.pop()) is not None:
            dec.push(item[0])
        if i == 60:
            with pytest.raises(jv.JorvError) as e:
                dec.pop(step + 1)
            refusals.append(str(e.value))
        got, _ = dec.pop(step)
        out.extend(got)
    assert refusals == [
        f"stereo input needs an even number of samples, got {step + 1}",
        "stereo input needs an even number of samples, got 3",
        f"stereo output needs an even number of samples, got {step + 1}",
    ]
    y = np.array(out, dtype=np.float32)
    left, right = y[0::2][-rate:], y[1::2][-rate:]
    print(f"{rate} Hz, last second: left {rms_db(left):.1f} dB, right {rms_db(right):.1f} dB")
    assert abs(rms_db(left) - rms_db(tone)) <= 1.5
    assert rms_db(right) < rms_db(left) - 30


PCM_HINT = ("convert 16-bit PCM first, for example numpy.frombuffer(pcm, numpy.int16).astype(numpy.float32) / 32768, "
            "or [s / 32768 for s in array.array('h', pcm)]")


@pytest.mark.parametrize(
    "samples, got",
    [
        (bytes(960), "bytes"),
        (bytearray(960), "bytearray"),
        (memoryview(bytes(960)), "memoryview of item format 'B'"),
        (array.array("h", [1000] * 960), "array of item format 'h'"),
        (array.array("i", [1000] * 960), "array of item format 'i'"),
        (np.full(960, 1000, dtype=np.int16), "ndarray of item format 'h'"),
        (np.full(1920, 1000, dtype=np.int16)[::2], "ndarray of item format 'h'"),
        (np.zeros(960, dtype=np.uint8), "ndarray of item format 'B'"),
        (np.zeros(960, dtype=bool), "ndarray of item format '?'"),
    ],
    ids=["bytes", "bytearray", "memoryview", "array-h", "array-i", "int16", "int16-strided", "uint8", "bool"],
)
def test_raw_pcm_is_refused_where_samples_enter(samples, got):
    # 16-bit PCM taken as floats would be clipped at 64 and come out as noise: each entry point for samples
    # refuses it whole, says why and how to convert it, and takes the converted samples.
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    apm = enc.pipeline.insert_apm(0, 48000, False, jv.JorvApmConfig())
    for feed in (enc.push, lambda x: enc.pipeline.update_apm_playback(apm, x, 0)):
        with pytest.raises(TypeError) as e:
            feed(samples)
        assert str(e.value) == f"samples are floats in [-1, 1], not raw PCM (got {got}); {PCM_HINT}"
        assert e.value.__notes__ == ["while processing 'samples'"]
    assert enc.pop() is None  # nothing of the refused pushes was taken
    pcm = np.full(960, 1000, dtype=np.int16).tobytes()
    enc.push(np.frombuffer(pcm, np.int16).astype(np.float32) / 32768)
    enc.pipeline.update_apm_playback(apm, [s / 32768 for s in array.array("h", pcm)], 0)
    assert enc.pop() is not None


def decoded(samples):
    """What a fresh encoder and decoder make of 60 ms of mono samples at 48 kHz (Opus is deterministic)."""
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    enc.push(samples)
    while (item := enc.pop()) is not None:
        dec.push(item[0])
    return dec.pop(3 * BLOCK)[0]


def test_float_samples_in_every_accepted_form_are_read_alike():
    tone = sine(440, 0.06, amp=0.3)
    reference = decoded(tone.tolist())
    assert max(abs(v) for v in reference) > 0.1
    strided = np.zeros(2 * len(tone), dtype=np.float32)
    strided[::2] = tone
    forms = {
        "tuple": tuple(tone.tolist()),
        "array-f": array.array("f", tone.tolist()),
        "array-d": array.array("d", tone.tolist()),
        "memoryview-f": memoryview(array.array("f", tone.tolist())),
        "float32": tone,
        "float64": tone.astype(np.float64),
        "big-endian": tone.astype(">f4"),
        "strided": strided[::2],
        "objects": tone.astype(object),
    }
    for name, form in forms.items():
        assert decoded(form) == reference, name
    # Whole numbers in a list stay samples, as the type says; 0 and 1 are in range.
    assert decoded([0] * len(tone)) == decoded([0.0] * len(tone))


@pytest.mark.parametrize("rate", [48000, 44100, 16000])
@pytest.mark.parametrize("burst", [np.nan, np.inf, -np.inf, 1e10], ids=["nan", "inf", "-inf", "1e10"])
def test_tone_after_a_burst_of_wild_samples_keeps_its_level(rate, burst):
    # Ten wild samples one second in, then two seconds of clean tone: every 20 ms of the tone after the
    # burst has settled decodes at the tone's level. (Through the converter they used to leave the codec's
    # state broken: blocks a few seconds on came out 10 to 30 dB too quiet.)
    x = sine(440, 3.0, rate=rate, amp=0.3)
    x[rate + 5: rate + 15] = burst
    y, _enc, _dec, _ = run_stream(x, jv.JorvAudioEncoderConfig(sample_rate=rate),
                                  jv.JorvAudioDecoderConfig(sample_rate=rate), block=rate // 50)
    assert np.all(np.isfinite(y))
    step = rate // 50
    after = y[int(1.5 * rate): len(y) // step * step].reshape(-1, step)
    levels = np.array([rms_db(b) for b in after])
    print(f"{rate} Hz, {burst}: block levels {levels.min():.1f}..{levels.max():.1f} dB, tone {rms_db(x[:rate]):.1f} dB")
    assert np.all(np.abs(levels - rms_db(x[:rate])) <= 1.0)


RATE_RANGE = "is outside the accepted range 188..=12287000 Hz"


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=0)), f"sample_rate 0 {RATE_RANGE}"),
        (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=187)), f"sample_rate 187 {RATE_RANGE}"),
        (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig.music_stereo(12287001)), f"sample_rate 12287001 {RATE_RANGE}"),
        # Just inside libsamplerate's own limit, where its stereo converter dropped every sample silently.
        (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig.music_stereo(12287999)),
         f"sample_rate 12287999 {RATE_RANGE}"),
        (lambda: jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=0, stereo=True)), f"sample_rate 0 {RATE_RANGE}"),
        (lambda: jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=10**7 * 2)),
         f"sample_rate 20000000 {RATE_RANGE}"),
        (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig()).pipeline.insert_apm(0, 0, True, jv.JorvApmConfig()),
         f"playback_sample_rate 0 {RATE_RANGE}"),
    ],
)
def test_settings_outside_their_range_are_refused_at_creation(make, text):
    with pytest.raises(jv.JorvError) as e:
        make()
    assert e.value.args == (text,)


def system_libopus():
    """The system's own libopus (Debian's build, not the one compiled into the module), or None."""
    import ctypes
    import ctypes.util

    name = ctypes.util.find_library("opus")
    try:
        lib = ctypes.CDLL(name or "libopus.so.0")
    except OSError:
        return None
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
    lib.opus_strerror.restype = ctypes.c_char_p
    return lib


def libopus_setting(lib, set_request, value):
    """What libopus makes of one encoder setting given as a 32-bit value: (None, the value its getter reads)
    when it takes it, (its error text, None) when it refuses it."""
    import ctypes

    err = ctypes.c_int()
    enc = lib.opus_encoder_create(48000, 2, 2048, ctypes.byref(err))  # VoIP, as the module's encoder
    assert enc and err.value == 0
    try:
        rc = lib.opus_encoder_ctl(ctypes.c_void_p(enc), set_request, ctypes.c_int32(value))
        if rc != 0:
            return lib.opus_strerror(rc).decode(), None
        got = ctypes.c_int32()
        assert lib.opus_encoder_ctl(ctypes.c_void_p(enc), set_request + 1, ctypes.byref(got)) == 0
        return None, got.value
    finally:
        lib.opus_encoder_destroy(enc)


OPUS_SET_BITRATE, OPUS_SET_PACKET_LOSS_PERC = 4002, 4014


@pytest.mark.parametrize(
    "setting, value, effective",
    [
        # libopus raises a bitrate below 500 to 500 and lowers one above 300000 per channel (the encoder
        # always has two); -1 and -1000 in 32 signed bits are its "max" and "auto", whose getter reads
        # the rate they come to (1276-byte packets at 400 frames a second; 60 bit/s a frame + 48000 per
        # channel). 0 and every other value of 2**31 and more are refused.
        ("bitrate_bps", 0, None),
        ("bitrate_bps", 1, 500),
        ("bitrate_bps", 400, 500),
        ("bitrate_bps", 501, 501),
        ("bitrate_bps", 512001, 512001),
        ("bitrate_bps", 600000, 600000),
        ("bitrate_bps", 600001, 600000),
        ("bitrate_bps", 2**31 - 1, 600000),
        ("bitrate_bps", 2**31, None),
        ("bitrate_bps", 2**32 - 1000, 120000),  # OPUS_AUTO
        ("bitrate_bps", 2**32 - 1001, None),
        ("bitrate_bps", 2**32 - 1, 4083200),  # OPUS_BITRATE_MAX
        ("bitrate_bps", 2**32 - 2, None),
        ("packet_loss_perc", 0, 0),
        ("packet_loss_perc", 100, 100),
        ("packet_loss_perc", 101, None),
        ("packet_loss_perc", 2**32 - 1, None),
    ],
)
def test_codec_settings_are_what_libopus_makes_of_them(setting, value, effective):
    request, function, key, shown = {
        "bitrate_bps": (OPUS_SET_BITRATE, "OPUS_SET_BITRATE", "bitrate", f"Bits({effective})"),
        "packet_loss_perc": (OPUS_SET_PACKET_LOSS_PERC, "OPUS_SET_PACKET_LOSS_PERC", "packet_loss_perc", effective),
    }[setting]
    for stereo in (False, True):
        config = jv.JorvAudioEncoderConfig(stereo=stereo, **{setting: value})
        if effective is None:
            with pytest.raises(jv.JorvError) as e:
                jv.JorvEncoder(config)
            assert e.value.args == (f"opus_encoder_ctl({function}): invalid argument",)
        else:
            assert jv.JorvEncoder(config).dump()["encoder"]["opus"][key] == shown
    # The same setting given to the system's own libopus, as a signed 32-bit value: an independent reading.
    lib = system_libopus()
    if lib is None:
        pytest.skip("no system libopus to compare with")
    signed = value - 2**32 if value >= 2**31 else value
    refused, got = libopus_setting(lib, request, signed)
    assert (refused, got) == (("invalid argument", None) if effective is None else (None, effective))


@pytest.mark.parametrize("rate, stereo", [(188, False), (188, True), (12287000, True)])
def test_sample_rates_at_the_ends_of_the_range_carry_audio(rate, stereo):
    # The extreme ratios of the accepted range still turn a tone into datagrams and back (at 188 Hz the
    # converter holds back about a quarter of a second).
    channels = 2 if stereo else 1
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=rate, stereo=stereo, bitrate_bps=500))
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    tone = np.repeat(sine(60 if rate < 1000 else 440, 1.0 if rate < 1000 else 0.25, rate=rate, amp=0.3), channels)
    enc.push(tone)
    grams = 0
    while (item := enc.pop()) is not None:
        dec.push(item[0])
        grams += 1
    assert grams >= 10
    samples, silent = dec.pop(rate // 10 * channels)  # 100 ms: past the jitter buffer's first empty slots
    assert not silent and np.all(np.isfinite(samples))


def test_positions_round_trip_through_a_datagram():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(), peer_id=0)
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    assert dec.positions == [] and dec.position(0) is None and dec.active_channels == 0 and dec.is_silent
    enc.set_position(1.5, 0.0, -2.0, channel=3)
    enc.set_position(0.25, 100.0, 7.0, channel=5)
    enc.push(sine(440, 0.02).tolist())
    data, changed, silent = enc.pop()
    assert data[0] == 0 and changed and not silent
    assert dec.push(data) is True
    assert dec.push(data) is False
    assert repr(dec.position(3)) == "JorvPosition(channel=3, x=1.5, y=0, z=-2)"
    assert [(p.channel, p.x, p.y, p.z) for p in dec.positions] == [(0, 0, 0, 0), (3, 1.5, 0, -2), (5, 0.25, 100, 7)]
    assert dec.active_channels == (1 << 0) | (1 << 3) | (1 << 5)
    with pytest.raises(jv.JorvError, match=r"invalid channel; must be in range 0..=63"):
        enc.set_position(1.0, 2.0, 3.0, channel=64)
    with pytest.raises(OverflowError):
        enc.set_position(1.0, 2.0, 3.0, channel=256)
    beyond = "invalid position: outside the range a datagram carries, [-134217728, 134217728)"
    for bad, text in [(float("nan"), "invalid position: NaN"), (float("inf"), "invalid position: infinite"),
                      (2.0**27, beyond), (-2.0**27 - 16, beyond), (1e12, beyond), (-1e12, beyond)]:
        for coords in ((bad, 0.0, 0.0), (0.0, 0.0, bad)):
            with pytest.raises(jv.JorvError) as e:
                enc.set_position(*coords, channel=3)
            assert e.value.args == (text,)
    enc.push(sine(440, 0.02).tolist())
    assert dec.push(enc.pop()[0]) is False  # the refused positions changed nothing
    enc.set_position(-2.0**27, 134217720.0, 0.0, channel=3)  # the ends the datagram carries arrive as sent
    enc.push(sine(440, 0.02).tolist())
    assert dec.push(enc.pop()[0]) is True
    assert (dec.position(3).x, dec.position(3).y) == (-2.0**27, 134217720.0)
    for c in range(10, 20):
        if c < 19:
            enc.set_position(1.0, 1.0, 1.0, channel=c)
    with pytest.raises(jv.JorvError, match=r"position limit reached \(12\)"):
        enc.set_position(1.0, 1.0, 1.0, channel=40)


def test_encoder_and_decoder_are_bound_to_their_thread():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig())
    errors = []

    def other():
        for call, name in ((lambda: enc.push([0.0]), "encoder::JorvEncoder"), (lambda: dec.pop(10), "decoder::JorvDecoder")):
            try:
                call()
            except BaseException as e:  # the fatal-error exception is not an Exception
                errors.append((name, str(e)))

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert [n for n, _ in errors] == ["encoder::JorvEncoder", "decoder::JorvDecoder"]
    assert errors[0][1] == "jorv_voice::encoder::JorvEncoder is unsendable, but sent to another thread"
    assert errors[1][1] == "jorv_voice::decoder::JorvDecoder is unsendable, but sent to another thread"
    enc.push([0.0])  # still fine on its own thread


def test_encoder_config_errors_and_silence_reporting():
    with pytest.raises(jv.JorvError) as e:
        jv.JorvEncoder(jv.JorvAudioEncoderConfig(bitrate_bps=0))
    assert e.value.args == ("opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument",)
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=16000))
    assert enc.pop() is None
    assert enc.is_silent and enc.sample_rate == 16000 and enc.stereo is False
    enc.push(sine(440, 0.1, rate=16000).tolist())
    first = enc.pop()
    assert first[1:] == (True, False)
    assert enc.pop()[1:] == (False, False)
    d = enc.dump()
    assert list(d) == sorted(d) and d["queue"]["size"] == d["queue"]["entries"] * 1920


def test_jitter_logs_of_two_decoders_do_not_collide(tmp_path, monkeypatch):
    monkeypatch.setenv("JORV_JITTER_LOG", str(tmp_path))
    decs = [jv.JorvDecoder(jv.JorvAudioDecoderConfig()) for _ in range(2)]
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    enc.push(sine(440, 0.04).tolist())
    grams = [enc.pop()[0], enc.pop()[0]]
    for d in decs:
        for g in grams:
            d.push(g)
        for _ in range(3):
            d.pop(960)
    del decs
    files = sorted(os.listdir(tmp_path))
    assert len(files) == 2 and all(f.startswith("jitter_") and f.endswith(".json") for f in files)
    for f in files:
        lines = [json.loads(line) for line in (tmp_path / f).read_text().splitlines()]
        assert len(lines) == 3
        assert list(lines[0]) == ["time", "timestamp", "pushes"]
        pushes = lines[0]["pushes"]
        assert len(pushes) == 2 and pushes[1]["sequence_number"] == pushes[0]["sequence_number"] + 1
        assert list(pushes[0]) == ["ssrc_id", "sequence_number", "time_point", "payload", "is_end_of_spurt",
                                   "full_rtt_hint", "qos"]
        assert pushes[0]["full_rtt_hint"] == {"secs": 0, "nanos": 100000000}
        assert lines[1]["pushes"] == []


def test_pipeline_handles_share_one_chain_and_report_errors():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    a, b = enc.pipeline, enc.pipeline
    assert a is not b and a.effect_count == 0 and a.dump() == "[]"
    cases = [
        (lambda: a.get_effect_id(0), "index 0 out of bounds for index (max: 0)"),
        (lambda: a.remove_effect(5), "effect with id 5 not found"),
        (lambda: a.get_effect_index(2**31 + 5), f"effect with id {2**31 + 5} not found"),
        (lambda: a.get_effect_type(7), "effect with id 7 not found"),
        (lambda: a.move_effect(1, 0), "effect with id 1 not found"),
        (lambda: a.move_effect(1, 1), "index 1 out of bounds for new_index (max: 0)"),
    ]
    for call, text in cases:
        with pytest.raises(jv.JorvError) as e:
            call()
        assert e.value.args == (text,)
    with pytest.raises(OverflowError):
        a.remove_effect(2**32)
    with pytest.raises(OverflowError):
        a.get_effect_id(-1)
    if hasattr(a, "insert_vad"):
        first = a.insert_vad(0, jv.JorvVadConfig())
        second = b.insert_vad(1, jv.JorvVadConfig.disabled())
        assert 1 <= first < 2**31 and first != second
        assert a.effect_count == b.effect_count == 2
        a.move_effect(second, 0)
        assert [b.get_effect_id(i) for i in range(2)] == [second, first]
        assert b.get_effect_type(first) is jv.JorvEffectType.Vad
        assert json.loads(enc.pipeline.dump())[0]["type"] == "vad"
        assert enc.dump()["pipeline"] == json.loads(a.dump())
    del enc
    assert b.dump() == a.dump()  # the chain lives on with its handles


def test_pipeline_edits_from_another_thread_while_encoding():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
    handle = enc.pipeline
    if not hasattr(handle, "insert_vad"):
        pytest.skip("no effect kinds registered")
    stop = threading.Event()
    failures = []

    def editor():
        try:
            while not stop.is_set():
                eid = handle.insert_vad(0, jv.JorvVadConfig.disabled())
                handle.move_effect(eid, handle.effect_count)
                handle.remove_effect(eid)
        except BaseException as e:
            failures.append(e)

    th = threading.Thread(target=editor)
    th.start()
    x = sine(440, 1.0)
    sent = 0
    for start in range(0, len(x), BLOCK):
        enc.push(x[start:start + BLOCK])
        while enc.pop() is not None:
            sent += 1
    stop.set()
    th.join()
    assert failures == []
    assert handle.effect_count == 0
    assert sent > 0


@pytest.mark.parametrize("rate, stereo, size", [(44100, False, 441), (16000, True, 64), (48000, False, 100)])
def test_output_consumes_jitter_slots_in_real_time(rate, stereo, size):
    dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    channels = 2 if stereo else 1
    total = 0
    while total < rate * channels * 2:  # two seconds of output in small requests
        samples, _ = dec.pop(size)
        assert len(samples) == size
        total += size
    s = dec.dump()["decoder"]["jitter_buffer"]
    slots = s["audio_voice"] + s["audio_silence"] + s["audio_lost"]
    assert 100 <= slots <= 102
