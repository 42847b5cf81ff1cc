"""The media server's relay mode, run from the command line as a program would run it: two clients, each on a
connection pool of its own, meet in its room, see each other come and go, and hear each other's messages
and voice datagrams, while neither hears itself."""
import asyncio
import json
import os
import subprocess
import sys

import numpy as np

import jorv_voice as jv
from peers.fixtures import next_event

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


async def test_two_pools_talk_through_the_relay(tmp_path, monkeypatch):
    server = subprocess.Popen([sys.executable, SCRIPT, "--relay", "--pki", str(tmp_path / "pki")],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        trust = server.stdout.readline().split(maxsplit=1)[1].strip()
        # The authority the server printed, trusted as a user would trust it: no relaxed parameters.
        monkeypatch.setenv("SSL_CERT_FILE", trust)
        monkeypatch.setenv("SSL_CERT_DIR", "")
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
