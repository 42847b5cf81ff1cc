"""The media server's relay mode, run from the command line as a program would run it: two clients, each on a
connection pool of its own, meet in its room, see each other come and go, and hear each other's messages
and voice datagrams, while neither hears itself."""
import asyncio
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import jorv_voice as jv
from peers.fixtures import next_event, restartable_port

SCRIPT = os.path.join(os.path.dirname(__file__), "peers", "media_server.py")


def token(port, user):
    claims = {"uid": user, "rid": "r", "cid": "c", "adr": f"localhost:{port}", "aud": "sfu"}
    return jv.JorvTokenGenerator.generate().sign(json.dumps(claims))


def voice_datagrams(count):
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 // 5) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    out = []
    while len(out) < count and (item := enc.pop()) is not None:
        out.append(item[0])
    assert len(out) == count
    return out


def start_relay(pki, port=0):
    """The relay server as a process; (process, port, the authority file it printed)."""
    server = subprocess.Popen([sys.executable, SCRIPT, "--relay", "--pki", str(pki), "--port", str(port)],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    return server, port, server.stdout.readline().split(maxsplit=1)[1].strip()


def trust(monkeypatch, path):
    # The authority the server printed, trusted as a user would trust it: no relaxed parameters.
    monkeypatch.setenv("SSL_CERT_FILE", path)
    monkeypatch.setenv("SSL_CERT_DIR", "")


async def join_two(pool_a, pool_b, port):
    alice = pool_a.join_room("gateway.invalid", token(port, "alice"), user_data={"nick": "alice"})
    assert await asyncio.wait_for(alice.joined(), 10) == (1, "r", "c")
    bob = pool_b.join_room("gateway.invalid", token(port, "bob"), user_data={"nick": "bob"})
    assert await asyncio.wait_for(bob.joined(), 10) == (2, "r", "c")
    return alice, bob


async def test_two_pools_talk_through_the_relay(tmp_path, monkeypatch):
    server, port, authority = start_relay(tmp_path / "pki")
    try:
        trust(monkeypatch, authority)
        async with jv.JorvConnectionPool() as pool_a, jv.JorvConnectionPool() as pool_b:
            alice = pool_a.join_room("gateway.invalid", token(port, "alice"), user_data={"nick": "alice"})
            alice_events, alice_datagrams = alice.rpcs(), alice.datagrams()
            assert await asyncio.wait_for(alice.joined(), 10) == (1, "r", "c")
            bob = pool_b.join_room("gateway.invalid", token(port, "bob"), user_data={"nick": "bob"})
            bob_events, bob_datagrams = bob.rpcs(), bob.datagrams()
            assert await asyncio.wait_for(bob.joined(), 10) == (2, "r", "c")
            assert await next_event(bob_events, "PeerJoined") == {"peer_id": 1, "user_data": {"nick": "alice"}}
            assert await next_event(alice_events, "PeerJoined") == {"peer_id": 2, "user_data": {"nick": "bob"}}

            bob.send_rpc({"SendMessage": {"message": {"text": "hi alice"}}})
            alice.send_rpc({"SendMessage": {"peer_ids": [2], "message": {"text": "hi bob"}}})
            assert await next_event(alice_events, "MessageReceived") == {"sender_peer_id": 2,
                                                                         "message": {"text": "hi alice"}}
            assert await next_event(bob_events, "MessageReceived") == {"sender_peer_id": 1,
                                                                       "message": {"text": "hi bob"}}
            alice.send_rpc({"ChangeSelf": {"user_data": {"nick": "alicia"}}})
            assert await next_event(bob_events, "PeerChanged") == {"peer_id": 1, "user_data": {"nick": "alicia"}}

            # Voice both ways: each side receives the other's datagrams, with the sender's peer id.
            for d in voice_datagrams(5):
                alice.send_datagram(d)
            got = [await asyncio.wait_for(bob_datagrams.__anext__(), 10) for _ in range(5)]
            assert [g.peer_id for g in got] == [1] * 5 and all(g.room_ref == bob.id for g in got)
            bob.send_datagram(voice_datagrams(1)[0])
            assert (await asyncio.wait_for(alice_datagrams.__anext__(), 10)).peer_id == 2
            # Neither hears itself: nothing else is waiting on alice's stream.
            extra = asyncio.ensure_future(alice_datagrams.__anext__())
            await asyncio.sleep(0.3)
            assert not extra.done()
            extra.cancel()

            alice.close()
            assert await next_event(bob_events, "PeerLeft") == {"peer_id": 1}
    finally:
        server.terminate()
        server.wait(10)


async def test_socket_messages_reach_the_peer_they_name_and_come_back(tmp_path, monkeypatch):
    server, port, authority = start_relay(tmp_path / "pki")
    try:
        trust(monkeypatch, authority)
        async with jv.JorvConnectionPool() as pool_a, jv.JorvConnectionPool() as pool_b:
            alice, bob = await join_two(pool_a, pool_b, port)
            alice_sockets, bob_sockets = alice.sockets(), bob.sockets()

            async def received(stream):
                return await asyncio.wait_for(stream.__anext__(), 10)

            # Reliable, in order, of any size (one spans many packets), an empty one too; bob's reply on the
            # socket alice opened arrives on that same socket.
            big = bytes(range(256)) * 1024
            outbound = alice.create_socket(2, priority=3, label=7)
            for message in (b"hello bob", b"", big):
                outbound.send(message)
            got = [await received(bob_sockets) for _ in range(3)]
            assert [m.data for m in got] == [b"hello bob", b"", big]
            inbound = got[0].socket
            assert all(m.socket.id == inbound.id for m in got)
            info = inbound.info
            assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label) == (
                jv.JorvSocketType.Reliable, True, 1, 3, 7)
            inbound.send(b"hello alice")
            reply = await received(alice_sockets)
            assert (reply.data, reply.socket.id) == (b"hello alice", outbound.id)

            # Unreliable: each message one datagram, to the named peer alone, answered the same way.
            ping = bob.create_socket(1, jv.JorvSocketType.Unreliable, label=5)
            ping.send(b"ping")
            got = await received(alice_sockets)
            info = got.socket.info
            assert (got.data, info.kind, info.is_inbound, info.remote_peer_id, info.label) == (
                b"ping", jv.JorvSocketType.Unreliable, True, 2, 5)
            got.socket.send(b"pong")
            reply = await received(bob_sockets)
            assert (reply.data, reply.socket.id) == (b"pong", ping.id)
            # Neither side heard its own messages.
            for stream in (alice_sockets, bob_sockets):
                extra = asyncio.ensure_future(stream.__anext__())
                await asyncio.sleep(0.2)
                assert not extra.done()
                extra.cancel()
    finally:
        server.terminate()
        server.wait(10)


@pytest.mark.parametrize("authority_after", ["kept", "renewed"])
async def test_a_restarted_server_is_trusted_by_the_running_client(tmp_path, monkeypatch, authority_after):
    # kept: the server restarts on its folder and keeps the authority the client trusts. renewed: the folder
    # is emptied, so a new authority replaces the file the client trusts. Either way the room rejoins;
    # before, a new authority at each start, or the file read once per process, left it failing for ever
    # with "The certificate is NOT trusted".
    pki = tmp_path / "pki"
    server, port, authority = start_relay(pki, restartable_port())
    trust(monkeypatch, authority)
    before = open(authority, "rb").read()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gateway.invalid", token(port, "alice"))
            events = room.rpcs()
            assert await asyncio.wait_for(room.joined(), 10) == (1, "r", "c")
            while (await next_event(events, "RoomStatusChanged"))["status"] != "joined":
                pass
            server.terminate()
            server.wait(10)
            # Datagrams draw the dead port's errors, by which the room notices at once.
            voice = voice_datagrams(1)[0]

            async def keep_sending():
                while True:
                    room.send_datagram(voice)
                    await asyncio.sleep(0.02)

            sender = asyncio.ensure_future(keep_sending())
            try:
                assert (await next_event(events, "RoomStatusChanged"))["status"] == "joining"
            finally:
                sender.cancel()
            if authority_after == "renewed":
                for name in os.listdir(pki):
                    os.remove(pki / name)
            server, _, _ = start_relay(pki, port)
            assert (open(authority, "rb").read() == before) == (authority_after == "kept")
            seen = []

            async def rejoined():
                while (status := await next_event(events, "RoomStatusChanged"))["status"] != "joined":
                    seen.append(status["message"])

            try:
                await asyncio.wait_for(rejoined(), 20)
            except TimeoutError:
                raise AssertionError(f"no rejoin; the attempts ended with {seen[-3:]}") from None
    finally:
        server.terminate()
        server.wait(10)
