"""A room of ours against the aioquic media server: join, joined(), messages both ways, datagrams both
ways through the encoder and decoder, sockets both ways, statistics, close and pool shutdown."""
import asyncio

import msgpack
from aioquic.buffer import encode_uint_var
import numpy as np
import pytest

import jorv_voice as jv
from peers.fixtures import RELAXED, next_event, pki, token_for  # noqa: F401  (pki: a shared fixture)
from peers.media_server import MediaServer


@pytest.fixture
async def server(pki):
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    s = await MediaServer(after_hello=[joined], echo=True).start(*pki["good"])
    yield s
    s.close()


async def test_join_talk_and_leave(server):
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), user_data={"nick": "me"}, parameters=RELAXED)
        assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
        assert (room.own_peer_id, room.customer, room.name) == (3, "c", "r")
        session = await server.wait_session()
        hello = session.hello["Room"]
        assert hello["platform_identifiers"][-2] == "mirkp-2.0.0"
        d = room.dump()
        assert d["join"] == "joined" and d["own_peer_id"] == 3
        assert d["server_address"].startswith("https://127.0.0.1:")

        rpcs = room.rpcs()
        # The server echoes every call back as a room message.
        room.send_rpc({"SendMessage": {"message": {"text": "hi"}}})
        await server.wait_for(lambda: session.messages)
        call = session.messages[0]["SendMessage"]
        assert msgpack.unpackb(call["message"]) == {"text": "hi"}

        # Voice: encoder -> send_datagram (sender 0 becomes the own id) -> server echo -> datagrams().
        enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
        dec = jv.JorvDecoder(jv.JorvAudioDecoderConfig(48000))
        t = np.arange(48000 // 5) / 48000
        enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
        sent = 0
        while (item := enc.pop()) is not None:
            room.send_datagram(item[0])
            sent += 1
        assert sent > 0
        await server.wait_for(lambda: len(session.datagrams) >= sent)
        datagrams = room.datagrams()
        got = [await asyncio.wait_for(datagrams.__anext__(), 10) for _ in range(sent)]
        assert {g.peer_id for g in got} == {3}
        assert all(g.room_ref == room.id for g in got)
        assert repr(got[0]) == (f"JorvDatagram(peer_id=3, ssrc_id={got[0].ssrc_id}, "
                                f"channel_mask={got[0].channel_mask}, len={len(got[0].data)})")
        for g in got:
            dec.push(g.data)
        samples, _ = dec.pop(960)
        assert len(samples) == 960

        # A datagram that names a foreign sender is refused and not sent.
        before = len(session.datagrams)
        other = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000), peer_id=7)
        other.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
        with pytest.raises(jv.JorvError) as e:
            room.send_datagram(other.pop()[0])
        assert e.value.args == ("datagram claims sender 7, but own peer id is 3",)
        await asyncio.sleep(0.1)
        assert len(session.datagrams) == before

        stats = room.stats
        assert isinstance(stats, jv.JorvConnectionStats)
        assert stats.udp_tx_datagrams > 0 and stats.udp_rx_bytes > 0 and stats.rtt >= 0.0

        # Sockets: ours reaches the server as a stream; the server's reaches sockets().
        s = room.create_socket(9, label=4)
        s.send(b"")
        s.send(b"payload")
        s.close()
        await server.wait_for(lambda: any(st.ended for st in session.sockets.values()))
        stream = next(st for st in session.sockets.values() if st.ended)
        _, messages, _ = stream.parse()
        assert [bytes(m) for m in messages] == [b"", b"payload"]

        room.close()
        status = await next_event(rpcs, "RoomStatusChanged")
        while status["status"] != "closed":
            status = await next_event(rpcs, "RoomStatusChanged")
    await server.wait_for(lambda: session.terminated is not None)


async def test_send_datagram_stamps_the_sender_into_the_header_alone(server):
    # msgpack writes the header we expect; the prefix (here the two-byte form of session 0) and the bytes
    # after the header leave as they came, whatever their forms.
    body = b"\xde\x00\x01\x01\xce\x00\x00\x00\x07\xff"
    cases = [
        (b"\x40\x00\x01\xcc\x00\xdc\x00\x01\x92\x02\xd1\x00\x10" + body,
         b"\x01" + msgpack.packb(3) + msgpack.packb([[2, 16]]) + body),
        (b"\x00\x00\x00\x92\x90\x91\x3f", b"\x00" + msgpack.packb(3) + msgpack.packb([[], [63]])),
        (b"\x00\x00\xcc\x03\x90", b"\x00\xcc\x03\x90"),  # names us already: unchanged
        (b"\x00\x09\x00\x90" + body, b"\x09\x00\x90" + body),  # an unknown tag is not stamped
        (b"\x00\x01\x00\xc1", b"\x01\x00\xc1"),  # nor a header that does not read
    ]
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 10)
        session = await server.wait_session()
        for sent, _ in cases:
            room.send_datagram(sent)
        await server.wait_for(lambda: len(session.datagrams) >= len(cases))
        assert sorted(session.datagrams) == sorted(expected for _, expected in cases)


def nesting(value):
    """How many lists are nested at the front of value, and what sits innermost."""
    levels = 0
    while isinstance(value, list) and value:
        levels += 1
        value = value[0]
    return levels, value


async def test_deep_user_data_reaches_rpcs(server):
    # User data as deep as the room's converter takes it arrives structured, deeper data as its bytes; the
    # stream reads both, and an `async for` over it goes on to the next event.
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 10)
        session = await server.wait_session()
        deep = {129: b"\x91" * 129 + b"\x01", 1000: b"\x91" * 1000 + b"\x01", 1100: b"\x91" * 1100 + b"\x01"}
        for peer, data in deep.items():
            session.send_message({"PeerJoined": {"peer_id": peer, "user_data": data}})
        session.send_message({"PeerLeft": {"peer_id": 1}})
        seen = {}

        async def read():
            async for item in room.rpcs():
                if "PeerLeft" in item:
                    return
                if "PeerJoined" in item:
                    seen[item["PeerJoined"]["peer_id"]] = item["PeerJoined"]["user_data"]

        await asyncio.wait_for(read(), 10)
        assert nesting(seen[129]) == (129, 1) and nesting(seen[1000]) == (1000, 1)
        assert seen[1100] == list(deep[1100])
        room.close()


def h3_frame(frame_type, payload):
    return encode_uint_var(frame_type) + encode_uint_var(len(payload)) + payload


async def test_room_joins_past_interim_replies_and_stays_up_after_goaway(pki):
    # Before the CONNECT reply: a reserved (grease) frame and a 103 interim response (":status" "103" from
    # the static table). Later, on the server's control stream: ORIGIN and GOAWAY.
    prelude = h3_frame(0x1F * 7 + 0x21, b"") + h3_frame(0x01, bytes([0x00, 0x00, 0xD8]))
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    server = await MediaServer(after_hello=[joined], echo=True, connect_prelude=prelude).start(*pki["good"])
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
            session = await server.wait_session()
            session.send_control(h3_frame(0x0C, b"\x00\x0ehttps://a.test") + h3_frame(0x07, b"\x08"))
            await asyncio.sleep(0.2)
            rpcs = room.rpcs()
            room.send_rpc({"SendMessage": {"message": {"text": "still here"}}})
            echoed = await next_event(rpcs, "SendMessage")
            assert msgpack.unpackb(bytes(echoed["message"])) == {"text": "still here"}
            assert session.terminated is None and len(server.sessions) == 1
            assert room.dump()["join"] == "joined"
            room.close()
    finally:
        server.close()
