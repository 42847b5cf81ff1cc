"""Room records sealed and opened with hashlib's PBKDF2 and cryptography's AES-GCM, as another peer of an
encrypted room makes them: the independent side of the end-to-end encryption checks."""
import functools
import hashlib

import msgpack
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"JORV\x01Vek"


@functools.lru_cache(maxsize=None)
def master_key(password):
    return hashlib.pbkdf2_hmac("sha256", password, b"zeta_vault_origin_salt", 600000, 32)


def peer_key(password, salt):
    return AESGCM(hashlib.pbkdf2_hmac("sha256", master_key(password), salt, 600, 32))


def nonce(counter, kind):
    return counter.to_bytes(4, "little") + bytes([0, kind + 1]) + bytes(6)


def bin_header(n):
    packed = msgpack.packb(b"\0" * n, use_bin_type=True)
    return packed[: len(packed) - n]


class Peer:
    """Another peer of the room, sealing with cryptography."""

    def __init__(self, password, salt):
        """`salt`: 32 bytes, or one byte value repeated."""
        self.password = password
        self.salt = salt if isinstance(salt, bytes) else bytes([salt]) * 32
        self.key = peer_key(password, self.salt)
        self.counters = [0, 0, 0]

    def _seal(self, kind, head, payload):
        self.counters[kind] += 1
        c = self.counters[kind]
        aad = head + msgpack.packb(c) + bin_header(len(payload) + 16)
        return aad + self.key.encrypt(nonce(c, kind), payload, aad)

    def user_data(self, value):
        return self._seal(1, MAGIC + b"\x93\xc4\x20" + self.salt, msgpack.packb(value))

    def message(self, value):
        return self.message_packed(msgpack.packb(value))

    def message_packed(self, packed):
        """A message of bytes already packed (any bytes a peer may seal)."""
        return self._seal(2, MAGIC + b"\x92", packed)

    def voice(self, peer_id, body, route=b"\x90"):
        header = b"\x01" + msgpack.packb(peer_id) + route
        return self._seal(0, header + b"\x81\x06\x93\xce" + b"JORV", body)


def open_own_user_data(record, password):
    """Our own user-data record: (salt, counter, plaintext)."""
    assert record[:11] == MAGIC + b"\x93\xc4\x20"
    salt = record[11:43]
    counter = record[43]
    assert counter < 0x80
    head_len = 46 if record[44] == 0xC4 else 47  # bin8 or bin16 header behind the counter
    plain = peer_key(password, salt).decrypt(nonce(counter, 1), record[head_len:], record[:head_len])
    return salt, counter, plain


def open_own_voice(sent, password, salt):
    """Our own sealed voice datagram: (the header in front of the seal, the opened body)."""
    marker = sent.index(b"\x81\x06\x93\xce" + b"JORV")
    counter = sent[marker + 8]
    aad_len = marker + 9 + (2 if sent[marker + 9] == 0xC4 else 3)
    opened = peer_key(password, salt).decrypt(nonce(counter, 0), sent[aad_len:], sent[:aad_len])
    return sent[:marker], opened
