"""The module frame: import and registration, class flags, argument errors, properties, enumerations,
and the six configuration value classes."""

import gc
import importlib
import operator
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import jorv_voice as jv

CLASS_NAMES = [
    "JorvConnectionPool", "JorvRoom", "JorvConnectionStats", "JorvDatagram", "JorvDatagramStream",
    "JorvRpcStream", "JorvSocket", "JorvSocketInfo", "JorvSocketMessage", "JorvSocketStream", "JorvSocketType",
    "JorvEncoder", "JorvDecoder", "JorvAudioEncoderConfig", "JorvAudioDecoderConfig", "JorvPosition",
    "JorvPipeline", "JorvVadConfig", "JorvVadSensitivity", "JorvApmConfig", "JorvNoiseSuppressionLevel",
    "JorvGainControllerVersion", "JorvViConfig", "JorvEffectType", "JorvTokenGenerator", "JorvCipher",
    "JorvCryptoPeerStatus",
]
NO_CONSTRUCTOR = [
    "JorvRoom", "JorvConnectionStats", "JorvDatagram", "JorvDatagramStream", "JorvRpcStream", "JorvSocket",
    "JorvSocketInfo", "JorvSocketMessage", "JorvSocketStream", "JorvSocketType", "JorvPosition", "JorvPipeline",
    "JorvNoiseSuppressionLevel", "JorvGainControllerVersion", "JorvEffectType", "JorvTokenGenerator",
    "JorvCryptoPeerStatus",
]


def run_python(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=60)


# ---- module registration ----

def test_all_lists_error_classes_and_version_in_order():
    assert len(CLASS_NAMES) == 27
    assert jv.__all__ == ["JorvError", *CLASS_NAMES, "__version__"]
    assert jv.__version__ == "2.0.0"
    for name in jv.__all__:
        assert hasattr(jv, name)


def test_error_class():
    err = jv.JorvError
    assert err.__name__ == "PyJorvError"
    assert err.__module__ == "jorv_voice"
    assert err.__doc__ == ""
    assert err.__bases__ == (Exception,)


def test_no_module_level_functions():
    public = [n for n in dir(jv) if not n.startswith("__")]
    assert all(isinstance(getattr(jv, n), type) for n in public)
    assert sorted(public) == sorted(["JorvError", *CLASS_NAMES])


def test_reimport_gives_the_same_objects():
    first = sys.modules.pop("jorv_voice")
    try:
        second = importlib.import_module("jorv_voice")
        assert second is not first
        for name in ["JorvError", *CLASS_NAMES]:
            assert getattr(second, name) is getattr(first, name), name
        assert getattr(second.JorvEffectType, "Vad") is getattr(first.JorvEffectType, "Vad")
    finally:
        sys.modules["jorv_voice"] = first


def test_import_starts_no_thread():
    r = run_python("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import jorv_voice
        jorv_voice.JorvApmConfig()
        print(before, len(os.listdir('/proc/self/task')))
    """)
    assert r.returncode == 0, r.stderr
    before, after = r.stdout.split()
    assert before == after


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_subinterpreter_import_fails_cleanly(config):
    r = run_python(f"""
        import _interpreters
        import jorv_voice
        interp = _interpreters.create({config!r})
        err = _interpreters.exec(interp, 'import jorv_voice')
        print(err.type.__name__, err.msg)
        # The main interpreter's module keeps working.
        print(jorv_voice.JorvViConfig().enabled)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ImportError module jorv_voice does not support loading in subinterpreters",
                                     "True"]


# ---- class objects ----

@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_flags(name):
    cls = getattr(jv, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__doc__


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(jv, name)()


@pytest.mark.parametrize("make", [
    jv.JorvAudioEncoderConfig, jv.JorvAudioDecoderConfig, jv.JorvVadConfig, jv.JorvVadSensitivity,
    jv.JorvApmConfig, jv.JorvViConfig, lambda: jv.JorvEffectType.Vad,
])
def test_instances_have_no_dict_and_no_weakrefs(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.foo = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_class_docs_and_text_signatures():
    assert jv.JorvAudioDecoderConfig.__text_signature__ == "(sample_rate=48000, stereo=False)"
    assert jv.JorvAudioDecoderConfig.__doc__ == "Configuration for creating an JORV audio decoder."
    assert jv.JorvApmConfig.__text_signature__ == (
        "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=..., gain_controller_version=...)")
    assert jv.JorvVadSensitivity.__text_signature__ == "(attack_threshold=0.9, release_threshold=0.8)"
    assert jv.JorvAudioEncoderConfig.voice_mono.__text_signature__ == "(sample_rate)"
    assert jv.JorvVadConfig.disabled.__text_signature__ == "()"
    assert jv.JorvEffectType.__doc__ == "Type of an effect in the pipeline."
    assert jv.JorvViConfig.enabled.__doc__ == "Whether the effect is active"


# ---- argument extraction ----

@pytest.mark.parametrize("call, exc, message, note", [
    (lambda: jv.JorvAudioDecoderConfig(rate=8000), TypeError,
     "JorvAudioDecoderConfig.__new__() got an unexpected keyword argument 'rate'", None),
    (lambda: jv.JorvAudioDecoderConfig(8000, False, 1), TypeError,
     "JorvAudioDecoderConfig.__new__() takes from 0 to 2 positional arguments but 3 were given", None),
    (lambda: jv.JorvAudioDecoderConfig(8000, sample_rate=8000), TypeError,
     "JorvAudioDecoderConfig.__new__() got multiple values for argument 'sample_rate'", None),
    (lambda: jv.JorvAudioEncoderConfig.voice_mono(), TypeError,
     "JorvAudioEncoderConfig.voice_mono() missing 1 required positional argument: 'sample_rate'", None),
    (lambda: jv.JorvAudioEncoderConfig.voice_mono(1, 2), TypeError,
     "JorvAudioEncoderConfig.voice_mono() takes 1 positional arguments but 2 were given", None),
    (lambda: jv.JorvAudioEncoderConfig.voice_mono(-1), OverflowError,
     "out of range integral type conversion attempted: sample_rate -1 is outside 0..=4294967295", "sample_rate"),
    (lambda: jv.JorvAudioEncoderConfig.voice_mono(2**32), OverflowError,
     "out of range integral type conversion attempted: sample_rate 4294967296 is outside 0..=4294967295",
     "sample_rate"),
    (lambda: jv.JorvAudioEncoderConfig.voice_mono(48000.0), TypeError,
     "'float' object cannot be interpreted as an integer", "sample_rate"),
    (lambda: jv.JorvAudioEncoderConfig(position_update_interval_ms=-1), OverflowError, None,
     "position_update_interval_ms"),
    (lambda: jv.JorvAudioDecoderConfig(stereo=1), TypeError, "'int' object is not an instance of 'bool'", "stereo"),
    (lambda: jv.JorvApmConfig(noise_suppression_level=3), TypeError,
     "'int' object is not an instance of 'JorvNoiseSuppressionLevel'", "noise_suppression_level"),
    (lambda: jv.JorvApmConfig(gain_controller_version=jv.JorvNoiseSuppressionLevel.Low), TypeError,
     "'JorvNoiseSuppressionLevel' object is not an instance of 'JorvGainControllerVersion'",
     "gain_controller_version"),
    (lambda: jv.JorvApmConfig.with_noise_suppression(None), TypeError,
     "'None' is not an instance of 'JorvNoiseSuppressionLevel'", "level"),
    (lambda: jv.JorvVadConfig(voice_activity="loud"), TypeError,
     "'str' object is not an instance of 'JorvVadSensitivity'", "voice_activity"),
    (lambda: jv.JorvVadSensitivity("0.5"), TypeError, None, "attack_threshold"),
    (lambda: jv.JorvViConfig(attenuation_limit_db=None), TypeError, None, "attenuation_limit_db"),
])
def test_argument_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    if note is None:
        assert notes == []
    else:
        assert notes == [f"while processing '{note}'"]


U32 = "0..=4294967295"
U64 = "0..=18446744073709551615"


def config_set(obj, name, value):
    return lambda: setattr(obj, name, value)


# Every integer a member takes, out of its range: the message names the setting, its value and the range
# (constructors, static methods, methods, property writers alike; beyond 64 bits too).
@pytest.mark.parametrize("call, named", [
    (lambda: jv.JorvAudioEncoderConfig(sample_rate=-1), f"sample_rate -1 is outside {U32}"),
    (lambda: jv.JorvAudioDecoderConfig(sample_rate=2**70), f"sample_rate 1180591620717411303424 is outside {U32}"),
    (lambda: jv.JorvAudioEncoderConfig.music_stereo(-48000), f"sample_rate -48000 is outside {U32}"),
    (config_set(jv.JorvAudioEncoderConfig(), "sample_rate", -1), f"sample_rate -1 is outside {U32}"),
    (config_set(jv.JorvAudioEncoderConfig(), "bitrate_bps", 2**32), f"bitrate_bps 4294967296 is outside {U32}"),
    (config_set(jv.JorvAudioEncoderConfig(), "position_update_interval_ms", -5),
     f"position_update_interval_ms -5 is outside {U64}"),
    (config_set(jv.JorvAudioEncoderConfig(), "position_update_interval_ms", 10**400),
     f"position_update_interval_ms a higher integer is outside {U64}"),
    (config_set(jv.JorvAudioEncoderConfig(), "position_update_interval_ms", -10**400),
     f"position_update_interval_ms a lower integer is outside {U64}"),
    (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig(), peer_id=-1), f"peer_id -1 is outside {U32}"),
    (lambda: jv.JorvDecoder(jv.JorvAudioDecoderConfig()).pop(-1), "num_samples -1 is outside"),
    (lambda: jv.JorvCipher().peer_status(-1), f"peer_id -1 is outside {U32}"),
    (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig()).pipeline.remove_effect(-1), "effect_id -1 is outside"),
])
def test_an_integer_out_of_range_names_its_setting(call, named):
    with pytest.raises(OverflowError) as info:
        call()
    assert str(info.value).startswith("out of range integral type conversion attempted: " + named), str(info.value)
    name = named.split()[0]
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_no_argument_members_refuse_arguments():
    with pytest.raises(TypeError):
        jv.JorvVadConfig.disabled(1)


def test_conversions_accept_what_the_interpreter_converts():
    # bools accept NumPy booleans, floats accept ints and NumPy floats, ints accept __index__ objects.
    c = jv.JorvAudioEncoderConfig(np.uint32(16000), np.bool_(True), np.False_)
    assert (c.sample_rate, c.stereo, c.application_voip) == (16000, True, False)
    assert jv.JorvVadSensitivity(1, np.float64(0.25)).attack_threshold == 1.0
    assert jv.JorvVadSensitivity(1, np.float64(0.25)).release_threshold == 0.25
    big = jv.JorvAudioEncoderConfig(position_update_interval_ms=2**64 - 1)
    assert big.position_update_interval_ms == 2**64 - 1
    # Out of float range: infinity, not undefined behaviour.
    assert jv.JorvViConfig(attenuation_limit_db=1e300).attenuation_limit_db == float("inf")
    assert jv.JorvViConfig(attenuation_limit_db=-1e300).attenuation_limit_db == float("-inf")


# ---- properties ----

@pytest.mark.parametrize("obj, name, value, read_back", [
    (jv.JorvAudioEncoderConfig(), "sample_rate", 16000, 16000),
    (jv.JorvAudioEncoderConfig(), "bitrate_bps", 2**32 - 1, 2**32 - 1),
    (jv.JorvAudioEncoderConfig(), "position_update_interval_ms", 2**40, 2**40),
    (jv.JorvAudioDecoderConfig(), "stereo", True, True),
    (jv.JorvVadSensitivity(), "attack_threshold", 0.1, 0.10000000149011612),
    (jv.JorvViConfig(), "attenuation_limit_db", 12, 12.0),
    (jv.JorvApmConfig(), "noise_suppression_level", jv.JorvNoiseSuppressionLevel.High,
     jv.JorvNoiseSuppressionLevel.High),
])
def test_property_round_trip(obj, name, value, read_back):
    setattr(obj, name, value)
    got = getattr(obj, name)
    assert got == read_back and type(got) is type(read_back)


@pytest.mark.parametrize("obj, name, value, exc", [
    (jv.JorvAudioEncoderConfig(), "bitrate_bps", None, TypeError),
    (jv.JorvAudioEncoderConfig(), "sample_rate", -1, OverflowError),
    (jv.JorvAudioDecoderConfig(), "stereo", 1, TypeError),
    (jv.JorvApmConfig(), "gain_controller_version", 2, TypeError),
    (jv.JorvVadConfig(), "voice_activity", 0.5, TypeError),
])
def test_failed_property_write_leaves_the_field(obj, name, value, exc):
    before = getattr(obj, name)
    with pytest.raises(exc) as info:
        setattr(obj, name, value)
    assert info.value.__notes__ == [f"while processing '{name}'"]
    after = getattr(obj, name)
    if isinstance(before, jv.JorvVadSensitivity):
        assert (after.attack_threshold, after.release_threshold) == (before.attack_threshold, before.release_threshold)
    else:
        assert after == before


@pytest.mark.parametrize("obj, name", [
    (jv.JorvAudioDecoderConfig(), "stereo"),
    (jv.JorvAudioEncoderConfig(), "bitrate_bps"),
    (jv.JorvVadConfig(), "volume_gate"),
])
def test_delete_property_fails(obj, name):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(obj, name)


def test_setter_conversion_that_reads_the_object_meets_the_exclusive_borrow():
    sens = jv.JorvVadSensitivity(0.5, 0.25)
    seen = []

    class Sneaky:
        def __float__(self):
            seen.append("called")
            return sens.release_threshold  # reads the object being written

    with pytest.raises(RuntimeError) as info:
        sens.attack_threshold = Sneaky()
    assert str(info.value) == "Already mutably borrowed"
    assert seen == ["called"]
    assert info.value.__notes__ == ["while processing 'attack_threshold'"]
    # The borrow was released and the field left unchanged.
    assert sens.attack_threshold == 0.5
    sens.attack_threshold = 0.75
    assert sens.attack_threshold == 0.75


def test_setter_conversion_that_writes_the_object_meets_the_exclusive_borrow():
    cfg = jv.JorvViConfig()

    class Sneaky:
        def __float__(self):
            cfg.attenuation_limit_db = 1.0
            return 2.0

    with pytest.raises(RuntimeError) as info:
        cfg.attenuation_limit_db = Sneaky()
    assert str(info.value) == "Already borrowed"
    assert cfg.attenuation_limit_db == 100.0


# ---- enumerations ----

ENUMS = {
    "JorvSocketType": [("Reliable", 0), ("Unreliable", 1)],
    "JorvEffectType": [("Vad", 0), ("Apm", 1), ("Vi", 2), ("Custom", 3)],
    "JorvNoiseSuppressionLevel": [("None", 0), ("Low", 1), ("Moderate", 2), ("High", 3), ("VeryHigh", 4)],
    "JorvGainControllerVersion": [("None", 0), ("V1", 1), ("V2", 2)],
    "JorvCryptoPeerStatus": [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1), ("Encrypted", 2)],
}


@pytest.mark.parametrize("cls_name, variant, value",
                         [(c, n, v) for c, variants in ENUMS.items() for n, v in variants])
def test_enum_variants(cls_name, variant, value):
    cls = getattr(jv, cls_name)
    member = getattr(cls, variant)
    assert member is getattr(cls, variant)
    assert type(member) is cls
    assert int(member) == value
    assert repr(member) == str(member) == f"{cls_name}.{variant}"
    assert member == value and not (member != value)
    assert member != value + 1
    assert member == member and not (member != member)


@pytest.mark.parametrize("expr, expected", [
    (lambda: jv.JorvEffectType.Apm == 1, True),
    (lambda: jv.JorvEffectType.Apm == True, True),  # noqa: E712
    (lambda: jv.JorvEffectType.Vad == False, True),  # noqa: E712
    (lambda: jv.JorvEffectType.Apm == 1.0, False),
    (lambda: jv.JorvEffectType.Apm == "Apm", False),
    (lambda: jv.JorvEffectType.Apm != jv.JorvEffectType.Vi, True),
    (lambda: jv.JorvEffectType.Apm != 1, False),
    (lambda: jv.JorvSocketType.Reliable == jv.JorvEffectType.Vad, False),
    (lambda: jv.JorvCryptoPeerStatus.PasswordMismatch == -1, True),
    (lambda: 1 == jv.JorvEffectType.Apm, True),
    (lambda: jv.JorvEffectType.Apm == 2**70, False),
    (lambda: jv.JorvEffectType.Apm == np.int64(1), True),
])
def test_enum_equality(expr, expected):
    assert expr() is expected


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_enum_ordering_is_not_defined(op):
    with pytest.raises(TypeError):
        op(jv.JorvSocketType.Reliable, jv.JorvSocketType.Unreliable)
    with pytest.raises(TypeError):
        op(jv.JorvEffectType.Vad, 1)


def test_enum_is_unhashable_and_not_an_index():
    with pytest.raises(TypeError):
        hash(jv.JorvEffectType.Vad)
    with pytest.raises(TypeError):
        {jv.JorvEffectType.Vad}
    with pytest.raises(TypeError):
        operator.index(jv.JorvEffectType.Apm)
    with pytest.raises(TypeError):
        jv.JorvEffectType(0)


def test_none_variant_only_through_getattr():
    none = getattr(jv.JorvGainControllerVersion, "None")
    assert repr(none) == "JorvGainControllerVersion.None"
    assert jv.JorvApmConfig().noise_suppression_level is getattr(jv.JorvNoiseSuppressionLevel, "None")
    assert jv.JorvApmConfig().gain_controller_version is none


# ---- configuration classes ----

def fields(obj, names):
    return {n: getattr(obj, n) for n in names}


ENCODER_FIELDS = ["sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
                  "position_update_interval_ms"]


@pytest.mark.parametrize("make, expected", [
    (lambda: jv.JorvAudioEncoderConfig(), (48000, False, True, 32000, 15, 0)),
    (lambda: jv.JorvAudioEncoderConfig(stereo=True), (48000, True, True, 128000, 15, 0)),
    (lambda: jv.JorvAudioEncoderConfig(bitrate_bps=64000, stereo=True), (48000, True, True, 64000, 15, 0)),
    (lambda: jv.JorvAudioEncoderConfig(16000, False, False, None, 5, 250), (16000, False, False, 32000, 5, 250)),
    (lambda: jv.JorvAudioEncoderConfig.voice_mono(16000), (16000, False, True, 32000, 15, 0)),
    (lambda: jv.JorvAudioEncoderConfig.music_stereo(44100), (44100, True, False, 128000, 15, 0)),
    (lambda: jv.JorvAudioEncoderConfig.music_stereo(sample_rate=8000), (8000, True, False, 128000, 15, 0)),
])
def test_encoder_config(make, expected):
    assert tuple(fields(make(), ENCODER_FIELDS).values()) == expected


def test_decoder_config():
    assert fields(jv.JorvAudioDecoderConfig(), ["sample_rate", "stereo"]) == {"sample_rate": 48000, "stereo": False}
    assert fields(jv.JorvAudioDecoderConfig(8000, True), ["sample_rate", "stereo"]) == {"sample_rate": 8000,
                                                                                        "stereo": True}


def pair(s):
    return None if s is None else (s.attack_threshold, s.release_threshold)


F09, F08 = 0.8999999761581421, 0.800000011920929


@pytest.mark.parametrize("make, voice_activity, volume_gate", [
    (lambda: jv.JorvVadConfig(), (F09, F08), None),
    (lambda: jv.JorvVadConfig(voice_activity=None), (F09, F08), None),
    (lambda: jv.JorvVadConfig(jv.JorvVadSensitivity(0.5, 0.25), jv.JorvVadSensitivity(-30, -40)),
     (0.5, 0.25), (-30.0, -40.0)),
    (lambda: jv.JorvVadConfig.disabled(), None, None),
])
def test_vad_config(make, voice_activity, volume_gate):
    cfg = make()
    assert pair(cfg.voice_activity) == voice_activity
    assert pair(cfg.volume_gate) == volume_gate


def test_vad_config_holds_copies():
    sens = jv.JorvVadSensitivity(0.5, 0.25)
    cfg = jv.JorvVadConfig(sens)
    sens.attack_threshold = 0.1
    assert pair(cfg.voice_activity) == (0.5, 0.25)
    read = cfg.voice_activity
    read.attack_threshold = 0.1
    assert pair(cfg.voice_activity) == (0.5, 0.25)
    assert cfg.voice_activity is not cfg.voice_activity
    cfg.voice_activity = None
    assert cfg.voice_activity is None
    cfg.volume_gate = sens
    assert pair(cfg.volume_gate) == (pytest.approx(0.1), 0.25)


def test_vad_sensitivity_widens_single_precision():
    assert jv.JorvVadSensitivity(0.9, 0.8).attack_threshold == F09
    assert jv.JorvVadSensitivity().release_threshold == F08
    assert np.float32(jv.JorvVadSensitivity(0.3).attack_threshold) == np.float32(0.3)


def test_apm_config():
    cfg = jv.JorvApmConfig()
    assert fields(cfg, ["echo_canceller", "high_pass_filter", "transient_suppressor"]) == dict.fromkeys(
        ["echo_canceller", "high_pass_filter", "transient_suppressor"], False)
    full = jv.JorvApmConfig(True, True, True, jv.JorvNoiseSuppressionLevel.VeryHigh, jv.JorvGainControllerVersion.V2)
    assert (full.echo_canceller, full.high_pass_filter, full.transient_suppressor) == (True, True, True)
    assert full.noise_suppression_level is jv.JorvNoiseSuppressionLevel.VeryHigh
    assert full.gain_controller_version is jv.JorvGainControllerVersion.V2
    ns = jv.JorvApmConfig.with_noise_suppression(jv.JorvNoiseSuppressionLevel.Low)
    assert ns.noise_suppression_level is jv.JorvNoiseSuppressionLevel.Low
    assert ns.echo_canceller is False
    assert ns.gain_controller_version is getattr(jv.JorvGainControllerVersion, "None")


def test_vi_config():
    assert fields(jv.JorvViConfig(), ["enabled", "attenuation_limit_db"]) == {"enabled": True,
                                                                             "attenuation_limit_db": 100.0}
    assert jv.JorvViConfig(False, 6.5).attenuation_limit_db == 6.5


def test_objects_are_released():
    # Many short-lived objects: nothing accumulates (values are destroyed with their objects).
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(1000):
        cfg = jv.JorvVadConfig(jv.JorvVadSensitivity(), jv.JorvVadSensitivity())
        cfg.voice_activity
    gc.collect()
    assert len(gc.get_objects()) - before < 50
