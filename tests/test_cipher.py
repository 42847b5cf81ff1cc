"""JorvCipher and JorvCryptoPeerStatus from Python: arguments, statuses, and derivation with the GIL released."""
import threading
import time

import pytest

import jorv_voice
from jorv_voice import JorvCipher, JorvCryptoPeerStatus


@pytest.mark.parametrize("password", [1, 1.5, object(), "\ud800", [256], [-1], {"a": 1}])
def test_wrong_password_types(password):
    with pytest.raises(TypeError, match="^password must be str or bytes$"):
        JorvCipher(password)
    cipher = JorvCipher()
    with pytest.raises(TypeError, match="^password must be str or bytes$"):
        cipher.set_password(password)


@pytest.mark.parametrize("password", [None, "", b"", "hunter2", b"hunter2", bytearray(b"hunter2"), [104, 117], "pässwört"])
def test_accepted_passwords(password):
    cipher = JorvCipher(password)
    assert cipher.set_password(password) is None
    assert cipher.peer_status(1) is JorvCryptoPeerStatus.Unknown


def test_set_password_argument_is_required():
    with pytest.raises(TypeError):
        JorvCipher().set_password()


def test_unbound_cipher_knows_no_peer():
    cipher = JorvCipher("hunter2")
    for peer in (0, 1, 2**32 - 1):
        assert cipher.peer_status(peer) is JorvCryptoPeerStatus.Unknown
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            cipher.peer_status(bad)
    with pytest.raises(TypeError):
        cipher.peer_status("1")


def test_peer_status_enumeration():
    cases = [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1), ("Encrypted", 2)]
    for name, value in cases:
        member = getattr(JorvCryptoPeerStatus, name)
        assert int(member) == value
        assert repr(member) == f"JorvCryptoPeerStatus.{name}"
        assert member == value and member == getattr(JorvCryptoPeerStatus, name)
        assert member != value + 10
    assert JorvCryptoPeerStatus.Unknown != JorvCryptoPeerStatus.Encrypted
    with pytest.raises(TypeError):
        JorvCryptoPeerStatus.Unknown < JorvCryptoPeerStatus.Encrypted
    assert "secure" in JorvCryptoPeerStatus.__doc__


def test_texts():
    assert JorvCipher.__text_signature__ == "(password=None)"
    assert JorvCipher.__doc__.startswith("End-to-end encryption cipher for JORV rooms.\n\nProvides password-based")
    assert JorvCipher.set_password.__text_signature__ == "($self, password)"
    assert JorvCipher.set_password.__doc__.startswith("Change the encryption password.")
    assert JorvCipher.peer_status.__text_signature__ == "($self, peer_id)"
    assert isinstance(jorv_voice.JorvCipher(), JorvCipher)


def test_derivation_does_not_stall_other_threads():
    ticks = 0
    stop = threading.Event()

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.02)
        for work in (lambda: JorvCipher("hunter2"), lambda: JorvCipher().set_password(b"hunter2")):
            before = ticks
            started = time.perf_counter()
            work()
            elapsed = time.perf_counter() - started
            # The derivation takes a good fraction of a second; a thread that held the GIL all
            # along would let the ticker run not even once.
            assert elapsed > 0.02
            assert ticks - before >= 3, (ticks - before, elapsed)
    finally:
        stop.set()
        thread.join()


def test_concurrent_use_from_threads():
    cipher = JorvCipher()
    errors = []

    def worker(i):
        try:
            for _ in range(3):
                cipher.set_password(f"pw{i}")
                assert cipher.peer_status(i) is JorvCryptoPeerStatus.Unknown
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
