"""A room joined with a JorvCipher against the aioquic media server; the other peers' records are made and
checked with hashlib's PBKDF2 and cryptography's AES-GCM."""
import asyncio

import msgpack
import numpy as np
import pytest

import jorv_voice as jv
from peers.fixtures import RELAXED, next_event, pki, token_for  # noqa: F401  (pki: a shared fixture)
from peers.media_server import MediaServer
from peers.sealed_peer import Peer, open_own_user_data, open_own_voice

OWN_ID = 3


@pytest.fixture
async def server(pki):
    joined = {"Joined": {"own_peer_id": OWN_ID, "room_id": "r", "customer": "c"}}
    s = await MediaServer(after_hello=[joined]).start(*pki["good"])
    yield s
    s.close()


async def test_sealed_room(server):
    alice = Peer(b"hunter2", 0x11)     # same password
    mallory = Peer(b"other", 0x22)     # another password
    cipher = jv.JorvCipher("hunter2")
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), user_data={"nick": "me"}, parameters=RELAXED,
                              cipher=cipher)
        assert await asyncio.wait_for(room.joined(), 10) == (OWN_ID, "r", "c")
        session = await server.wait_session()
        rpcs = room.rpcs()

        # Our user data leaves sealed under a fresh salt, counter 1.
        salt, counter, plain = open_own_user_data(session.hello["Room"]["user_data"], b"hunter2")
        assert counter == 1 and msgpack.unpackb(plain) == {"nick": "me"}

        # Peers join: the one with our password is opened, the other is delivered without user data.
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": alice.user_data({"nick": "alice"})}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice"}
        session.send_message({"PeerJoined": {"peer_id": 8, "user_data": mallory.user_data({"nick": "m"})}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == []
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.Encrypted
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.PasswordMismatch
        assert cipher.peer_status(9) is jv.JorvCryptoPeerStatus.Unknown

        # A room event named like our own status change is passed on and forgets nobody.
        session.send_message({"RoomStatusChanged": {"message": "from server", "status": "joining"}})
        assert await next_event(rpcs, "RoomStatusChanged") == {"message": "from server", "status": "joining"}
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.Encrypted

        # Messages: alice's opens; a replay of it is dropped, and alice stays verified.
        sealed = alice.message({"text": "hi"})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": sealed}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": sealed}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": alice.message({"text": "2"})}})
        assert (await next_event(rpcs, "MessageReceived"))["message"] == {"text": "hi"}
        assert (await next_event(rpcs, "MessageReceived"))["message"] == {"text": "2"}
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.Encrypted

        # Voice from alice is opened before it reaches datagrams(); a forged one is dropped.
        body = msgpack.packb({1: 1, 2: 1800, 4: b"opus"}, use_bin_type=True)
        forged = bytearray(alice.voice(7, body))
        forged[-1] ^= 1
        session.send_datagram(bytes(forged))
        session.send_datagram(alice.voice(7, body))
        datagrams = room.datagrams()
        got = await asyncio.wait_for(datagrams.__anext__(), 10)
        assert got.peer_id == 7
        assert got.data[1:] == b"\x01\x07\x90" + body

        # Our voice leaves sealed under our salt.
        enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
        t = np.arange(48000 // 10) / 48000
        enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
        plain_dg = enc.pop()[0]
        room.send_datagram(plain_dg)
        await server.wait_for(lambda: session.datagrams)
        header, opened = open_own_voice(session.datagrams[0], b"hunter2", salt)
        assert header + opened == b"\x01" + msgpack.packb(OWN_ID) + plain_dg[3:]

        # Mallory's password: her stored user data opens and a PeerChanged event is added; alice no longer
        # matches; our user data is sent again under a new salt.
        cipher.set_password(b"other")
        changed = await next_event(rpcs, "PeerChanged")
        assert changed == {"peer_id": 8, "user_data": {"nick": "m"}}
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Encrypted
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.PasswordMismatch
        await server.wait_for(lambda: any("ChangeSelf" in m for m in session.messages))
        resent = next(m for m in session.messages if "ChangeSelf" in m)["ChangeSelf"]["user_data"]
        new_salt, counter, plain = open_own_user_data(resent, b"other")
        assert new_salt != salt and counter == 1 and msgpack.unpackb(plain) == {"nick": "me"}

        # A status change forgets every peer.
        room.close()
        await next_event(rpcs, "RoomStatusChanged")
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Unknown
