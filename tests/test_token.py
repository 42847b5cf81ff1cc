import base64
import json
import string
import threading

import jwt
import pytest

from jorv_voice import JorvError, JorvTokenGenerator
from peers.signatures import check

K = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c"
STANDARD = string.ascii_uppercase + string.ascii_lowercase + string.digits + "+/"


def b64url_decode(part: str) -> bytes:
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def test_known_key():
    gen = JorvTokenGenerator.from_access_key(K)
    assert gen.key_id == "AeOybGAz08Hw"
    assert gen.public_key == "0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA"
    assert gen.access_key == K
    assert K not in repr(gen)


def test_tokens_verify_with_independent_peers():
    gen = JorvTokenGenerator.from_access_key(K)
    claims = {"uid": "alice", "rid": ["lobby", "hall"], "aud": "sfu", "exp": 4102444800, "nbf": 0, "pid": 7}
    payload = json.dumps(claims, separators=(",", ":"))
    token = gen.sign(payload)
    header, body, signature = token.split(".")
    assert len(header) == 48 and len(signature) == 86
    assert json.loads(b64url_decode(header)) == {"alg": "EdDSA", "kid": "AeOybGAz08Hw"}
    assert b64url_decode(body) == payload.encode()

    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": "AeOybGAz08Hw"}
    other = JorvTokenGenerator.generate()
    assert check([
        {"public_key": gen.public_key, "token": token, "audience": "sfu"},
        {"public_key": gen.public_key, "message": f"{header}.{body}", "signature": signature},
        {"public_key": other.public_key, "token": token, "audience": "sfu"},
        {"public_key": gen.public_key, "message": f"{header}.{body}x", "signature": signature},
    ]) == [claims, True, "InvalidSignatureError", False]


@pytest.mark.parametrize("payload", ["", "not json", '{ "uid" : "ü.ñ" }', "a.b.c\n"])
def test_payload_signed_as_given(payload):
    gen = JorvTokenGenerator.from_access_key(K)
    token = gen.sign(payload)
    parts = token.split(".")
    header, signature = parts[0], parts[-1]
    body = ".".join(parts[1:-1])
    assert b64url_decode(body) == payload.encode()
    assert len(body) == (4 * len(payload.encode()) + 2) // 3
    assert check([{"public_key": gen.public_key, "message": f"{header}.{body}", "signature": signature}]) == [True]
    assert gen.sign(payload) == token


def test_generated_keys_round_trip():
    seen = set()
    for _ in range(200):
        gen = JorvTokenGenerator.generate()
        key = gen.access_key
        assert len(key) == 44 and "=" not in key
        raw = base64.b64decode(key, validate=True)
        assert len(raw) == 33 and raw[0] == 1
        again = JorvTokenGenerator.from_access_key(key)
        assert (again.access_key, again.key_id, again.public_key) == (key, gen.key_id, gen.public_key)
        assert len(gen.key_id) == 12 and gen.key_id.startswith("A")
        assert len(gen.public_key) == 43
        assert again.sign('{"uid":"u","rid":"r"}') == gen.sign('{"uid":"u","rid":"r"}')
        seen.add(key)
    assert len(seen) == 200


def test_every_single_substitution_is_refused():
    for i, original in enumerate(K):
        for c in STANDARD:
            if c == original:
                continue
            changed = K[:i] + c + K[i + 1 :]
            with pytest.raises(JorvError) as info:
                JorvTokenGenerator.from_access_key(changed)
            assert info.value.args == ("invalid access key: token is not formatted correctly",)


@pytest.mark.parametrize(
    "text,message",
    [
        (K + "\n", "invalid access key: token contains invalid base64 encoding (Invalid symbol 10, offset 44.)"),
        (" " + K, "invalid access key: token contains invalid base64 encoding (Invalid symbol 32, offset 0.)"),
        ("-" + K[1:], "invalid access key: token contains invalid base64 encoding (Invalid symbol 45, offset 0.)"),
        (K[:3] + "-" + K[4:], "invalid access key: token contains invalid base64 encoding (Invalid symbol 45, offset 3.)"),
        (K[:-1] + "_", "invalid access key: token contains invalid base64 encoding (Invalid symbol 95, offset 43.)"),
        ("", "invalid access key: token is not formatted correctly"),
        ("A" * 48, "invalid access key: token is not formatted correctly"),
        (K[:-4], "invalid access key: token is not formatted correctly"),
        ("AQ==", "invalid access key: token is not formatted correctly"),
        ("AQ=", "invalid access key: token contains invalid base64 encoding (Invalid padding)"),
        ("AR==", "invalid access key: token contains invalid base64 encoding (Invalid last symbol 0x52 ('R') at offset 1, decoded as 0b00010001.)"),
        ("é" * 44, "invalid access key: token contains invalid base64 encoding (Invalid symbol 195, offset 0.)"),
    ],
)
def test_malformed_keys(text, message):
    with pytest.raises(JorvError) as info:
        JorvTokenGenerator.from_access_key(text)
    assert info.value.args == (message,)


def test_wrong_version_with_valid_checksum():
    raw = bytearray(base64.b64decode(K))
    raw[0] = 2
    with pytest.raises(JorvError, match="^invalid access key: token is not formatted correctly$"):
        JorvTokenGenerator.from_access_key(base64.b64encode(bytes(raw)).decode())


def test_class_surface():
    with pytest.raises(TypeError):
        JorvTokenGenerator()
    with pytest.raises(TypeError) as info:
        JorvTokenGenerator.from_access_key(b"bytes")
    assert "while processing 'access_key'" in info.value.__notes__
    gen = JorvTokenGenerator.generate()
    with pytest.raises(TypeError):
        gen.sign(5)
    for name in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(gen, name, "x")


def test_concurrent_signing():
    gen = JorvTokenGenerator.from_access_key(K)
    expected = {i: gen.sign(f'{{"uid":"u{i}","rid":"r"}}') for i in range(8)}
    failures = []

    def worker():
        for _ in range(200):
            for i, token in expected.items():
                if gen.sign(f'{{"uid":"u{i}","rid":"r"}}') != token:
                    failures.append(i)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
