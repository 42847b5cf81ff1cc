"""Sealed records cross-checked with independent code: hashlib's PBKDF2 and cryptography's AES-GCM.

A small driver program (mirk_crypto_records_tool) seals with a fixed salt and counter and opens records;
the Python side builds the nonce and authenticated data from the record layout and does the AES-GCM.
"""
import functools
import hashlib
import json
import math
import os
import random
import subprocess

import msgpack
import numpy
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"JORV\x01Vek"
MASTER_SALT = b"zeta_vault_origin_salt"
KIND = {"datagram": 0, "user_data": 1, "message": 2}
AUTH_FAILED = "data authentication failed"


def build_dir():
    return os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))


class Tool:
    def __init__(self):
        exe = os.path.join(build_dir(), "mirk", "crypto", "mirk_crypto_records_tool")
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        line = " ".join(w.hex() if isinstance(w, (bytes, bytearray)) and w else ("-" if isinstance(w, (bytes, bytearray)) else str(w)) for w in words)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        status, _, rest = self.proc.stdout.readline().rstrip("\n").partition(" ")
        if status == "ok":
            return bytes.fromhex(rest)
        return RecordError(rest)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class RecordError(str):
    pass


@pytest.fixture(scope="module")
def tool():
    t = Tool()
    yield t
    t.close()


@functools.lru_cache(maxsize=None)
def master_key(password):
    return hashlib.pbkdf2_hmac("sha256", password, MASTER_SALT, 600000, 32)


def sender_key(password, salt):
    return hashlib.pbkdf2_hmac("sha256", master_key(password), salt, 600, 32)


def nonce(counter, kind):
    return counter.to_bytes(4, "little") + bytes([0, KIND[kind] + 1]) + bytes(6)


def bin_header(n):
    packed = msgpack.packb(b"\0" * n, use_bin_type=True)
    return packed[: len(packed) - n]


def seal_py(kind, password, salt, counter, payload, header=b""):
    """The record as the layout describes it, sealed with cryptography."""
    body = msgpack.packb(counter) + bin_header(len(payload) + 16)
    if kind == "message":
        aad = MAGIC + b"\x92" + body
    elif kind == "user_data":
        aad = MAGIC + b"\x93" + b"\xc4\x20" + salt + body
    else:
        aad = header + b"\x81\x06\x93\xce" + b"JORV" + body
    return aad + AESGCM(sender_key(password, salt)).encrypt(nonce(counter, kind), payload, aad)


def split_record(record, payload_len):
    """(authenticated data, ciphertext + tag) of a record whose payload length is known."""
    return record[: len(record) - payload_len - 16], record[len(record) - payload_len - 16:]


# A voice datagram after its prefix: tag 1, sender 7, no positions, voice-frame map.
def voice(payload):
    return b"\x01\x07\x90" + msgpack.packb({1: 5, 2: 1800, 4: payload}, use_bin_type=True)


SALT = bytes(range(32))
OTHER_SALT = bytes(range(100, 132))


def test_master_keys_match_hashlib(tool):
    for password in (b"hunter2", b"", "pässwörd".encode()):
        assert tool.ask("master", password) == master_key(password)


@pytest.mark.parametrize("counter", [1, 127, 128, 256, 65536, 0xFFFFFFFE])
@pytest.mark.parametrize("size", [0, 1, 239, 240, 1024])
def test_our_records_open_with_cryptography(tool, counter, size):
    password = b"hunter2"
    payload = os.urandom(size)
    key = AESGCM(sender_key(password, SALT))
    for kind in ("message", "user_data"):
        record = tool.ask("seal", kind, password, SALT, counter, payload)
        assert record == seal_py(kind, password, SALT, counter, payload)  # deterministic given salt and counter
        aad, sealed = split_record(record, size)
        assert aad.startswith(MAGIC)
        assert key.decrypt(nonce(counter, kind), sealed, aad) == payload
    for prefix in (b"\x00", b"\x40\x05", b"\x80\x00\x00\x09", b"\xc0" + bytes(6) + b"\x01"):
        plain = voice(payload)
        sealed_dg = tool.ask("seal", "datagram", password, SALT, counter, prefix + plain)
        assert sealed_dg[: len(prefix)] == prefix
        record = sealed_dg[len(prefix):]
        body_len = len(plain) - 3
        aad, sealed = split_record(record, body_len)
        assert aad.startswith(plain[:3] + b"\x81\x06\x93\xce" + b"JORV")
        assert plain[:3] + key.decrypt(nonce(counter, "datagram"), sealed, aad) == plain


def test_cryptography_records_open_with_ours(tool):
    password = b"hunter2"
    user_data = msgpack.packb({"name": "a"})
    ud_record = seal_py("user_data", password, SALT, 1, user_data)
    assert tool.ask("open", "user_data", password, b"", ud_record) == user_data
    for counter in (1, 128, 70000):
        message = b"hello " * (counter % 300)
        record = seal_py("message", password, SALT, counter, message)
        assert tool.ask("open", "message", password, ud_record, record) == message
        plain = voice(os.urandom(160))
        dg = b"\x40\x05" + seal_py("datagram", password, SALT, counter, plain[3:], header=plain[:3])
        assert tool.ask("open", "datagram", password, ud_record, dg) == b"\x40\x05" + plain
    # Under another password, or another salt than the one announced, nothing opens.
    assert tool.ask("open", "user_data", b"hunter3", b"", ud_record) == AUTH_FAILED
    record = seal_py("message", password, OTHER_SALT, 1, b"x")
    assert tool.ask("open", "message", password, ud_record, record) == AUTH_FAILED


def test_top_counter_is_refused(tool):
    # A record with counter 0xFFFFFFFF would wrap the replay window; it is refused even though authentic.
    password = b"hunter2"
    ud_record = seal_py("user_data", password, SALT, 1, b"\xc0")
    record = seal_py("message", password, SALT, 0xFFFFFFFF, b"late")
    assert tool.ask("open", "message", password, ud_record, record) == \
        "data has been replayed, or is outside of the replay window"
    # ...and we never seal with it.
    assert tool.ask("seal", "message", password, SALT, 0xFFFFFFFF, b"x") == AUTH_FAILED


def test_any_flipped_byte_fails_authentication(tool):
    password = b"hunter2"
    user_data = b"\xa1u"
    ud_record = tool.ask("seal", "user_data", password, SALT, 1, user_data)
    message = tool.ask("seal", "message", password, SALT, 300, b"secret message")
    datagram = tool.ask("seal", "datagram", password, SALT, 5, b"\x00" + voice(b"opus"))

    def flips(record, start, skip):
        for i in range(start, len(record)):
            if i in skip:
                continue
            bad = bytearray(record)
            bad[i] ^= 0x01
            yield i, bytes(bad)

    # counter (value bits), salt, ciphertext, tag; the bin headers are left alone (they frame the record).
    for i, bad in flips(ud_record, 11, skip={44, 45}):
        assert tool.ask("open", "user_data", password, b"", bad) == AUTH_FAILED, i
    for i, bad in flips(message, 9, skip={12, 13}):  # counter CD 01 2C, bin C4 1E
        if i == 9:
            continue  # the counter's marker byte
        assert tool.ask("open", "message", password, ud_record, bad) == AUTH_FAILED, i
    # The datagram: the sender in the header, the counter, the ciphertext and the tag (the prefix is not
    # covered; the array header of positions and the record framing are left alone).
    body_start = 1 + 3
    for i, bad in flips(datagram, 2, skip={3} | set(range(body_start, body_start + 8)) | {body_start + 9, body_start + 10}):
        assert tool.ask("open", "datagram", password, ud_record, bad) == AUTH_FAILED, i
    prefix_changed = b"\x01" + datagram[1:]
    assert tool.ask("open", "datagram", password, ud_record, prefix_changed) == b"\x01" + voice(b"opus")


# ---- the user data of a "PeerChanged" event, cross-checked with the msgpack package ----

def expected_json(obj):
    """The JSON form of a Python value packed by msgpack: (kind, payload) trees that compare exactly."""
    if obj is None or isinstance(obj, bool) or isinstance(obj, int) or isinstance(obj, str):
        return obj
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else None
    if isinstance(obj, (bytes, bytearray)):
        return list(obj)
    if isinstance(obj, msgpack.ExtType):
        return [obj.code, list(obj.data)]
    if isinstance(obj, (list, tuple)):
        return [expected_json(x) for x in obj]
    if isinstance(obj, dict):
        pairs = []
        for k, v in obj.items():
            if isinstance(k, bool):
                key = "true" if k else "false"
            elif isinstance(k, (int, str)):
                key = str(k)
            elif isinstance(k, float) and math.isfinite(k):
                key = ("float", k)
            else:
                raise ValueError("key cannot become a member name")
            pairs.append((key, expected_json(v)))
        return ("object", pairs)
    raise TypeError(obj)


def normalise(value, like):
    """Our parsed JSON, shaped like the expectation (objects as ordered pairs, float keys as floats)."""
    if isinstance(like, tuple) and like[0] == "object":
        assert isinstance(value, list) and all(isinstance(p, tuple) for p in value), value
        assert len(value) == len(like[1])
        out = []
        for (k, v), (ek, ev) in zip(value, like[1]):
            out.append(((("float", float(k)) if isinstance(ek, tuple) else k), normalise(v, ev)))
        return ("object", out)
    if isinstance(like, list):
        assert isinstance(value, list), value
        return [normalise(v, e) for v, e in zip(value, like)] + value[len(like):]
    return value


def random_value(rng, depth=0):
    choice = rng.randrange(12 if depth < 4 else 8)
    if choice == 0:
        return None
    if choice == 1:
        return rng.random() < 0.5
    if choice == 2:
        return rng.choice([0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1,
                           -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63])
    if choice == 3:
        return rng.choice([0.0, -0.5, 1.5, 1e-7, 1.5e20, 123456.789, 2.0**60, float("inf"), float("nan")])
    if choice == 4:
        return "".join(rng.choice("aé\"\\\n\x01€😀 ") for _ in range(rng.choice([0, 1, 5, 31, 32, 300])))
    if choice == 5:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 255, 256])))
    if choice == 6:
        return msgpack.ExtType(rng.choice([0, 5, 127]), bytes(i % 256 for i in range(rng.choice([1, 2, 4, 8, 16, 3, 300]))))
    if choice == 7:
        return rng.randrange(-2**63, 2**64)
    if choice in (8, 9):
        return [random_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 3, 16]))]
    keys = [lambda: "k" + str(rng.randrange(100)), lambda: rng.randrange(-300, 70000), lambda: rng.random() < 0.5,
            lambda: rng.choice([1.5, -0.25, 1e300])]
    return {rng.choice(keys)(): random_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 4, 16]))}


def test_user_data_conversion_matches_msgpack_package(tool):
    rng = random.Random(1234)
    for _ in range(300):
        obj = random_value(rng)
        packed = msgpack.packb(obj, use_bin_type=True)
        text = tool.ask("json", packed).decode()
        actual = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        try:
            expected = expected_json(obj)
        except ValueError:
            assert actual == list(packed)
            continue
        if isinstance(obj, float) and math.isnan(obj):
            assert text == "null"
            continue
        actual = normalise(actual, expected)
        assert repr(actual) == repr(expected), (obj, text)  # repr: nan-free here, and keeps int/float apart


def test_user_data_single_floats_are_written_shortest(tool):
    for value, text in [(0.9, "0.9"), (1.0, "1.0"), (1e-7, "1e-7"), (3.4e38, "3.4e38")]:
        packed = msgpack.packb(value, use_single_float=True)
        assert packed[0] == 0xCA
        assert tool.ask("json", packed).decode() == text
        assert numpy.float32(json.loads(text)) == numpy.float32(value)
