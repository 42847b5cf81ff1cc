"""Datagrams between the peers of a room, through the local server's relay: one peer's unreadable datagrams
cost the others nothing but a count, every datagram is refused at send past the largest a room carries
(and that largest one arrives, through aioquic's packets), the encoder's packets always fit, a datagram the
server cannot forward is dropped there without deafening its receiver, and what the module drops of a burst
of unreliable messages is counted."""
import asyncio
import contextlib
import re

import msgpack
import numpy as np
import pytest

import jorv_voice as jv
from peers.fixtures import RELAXED, pki, start_server, token_for  # noqa: F401  (pki, start_server: fixtures)
from peers.media_server import address_with_peer


async def join_pair(pool, server, password=None):
    """Two rooms of one pool in the relay's room: (sender, receiver), both joined."""
    rooms = [pool.join_room("gw.example", token_for(server), parameters=RELAXED,
                            cipher=jv.JorvCipher(password) if password else None) for _ in range(2)]
    await asyncio.wait_for(asyncio.gather(*(r.joined() for r in rooms)), 10)
    return rooms


async def next_item(stream, timeout=10):
    return await asyncio.wait_for(stream.__anext__(), timeout)


def voice(payload, positions=(), peer=0):
    """A voice datagram behind the encoder's prefix byte: header, then the voice map with the payload."""
    frame = msgpack.packb({1: 7, 2: 1800, 4: payload})
    return b"\x00\x01" + msgpack.packb(peer) + msgpack.packb([list(p) for p in positions]) + frame


def limit_in(error):
    return int(re.fullmatch(r"(?:message|datagram) can be at most (\d+) bytes long", str(error.value)).group(1))


# Datagrams the receiving room's reader refuses, one of each kind, made for the receiver's peer id (a socket
# message goes to the peer its address names). A header that reads names sender 0, which the sending room
# fills in (it refuses to send as another peer).
UNREADABLE = [
    pytest.param(lambda peer: b"\x00\x01\x05" + b"\x9d" + b"\x90" * 13 + b"\x80", id="13 positions"),
    pytest.param(lambda peer: b"\x00\x00\x05\x91\x91\x40", id="channel 64"),
    pytest.param(lambda peer: b"\x00\x00\x00\x90\x00", id="bytes after a position update"),
    pytest.param(lambda peer: b"\x00\x01\x00\x90\x81\x04\xc4\x0a\xaa", id="voice payload cut short"),
    pytest.param(lambda peer: b"\x00\x02" + msgpack.packb(address_with_peer(0, peer)) + b"\xc1", id="socket priority"),
]


@pytest.mark.parametrize("bad", UNREADABLE)
async def test_a_peers_unreadable_datagrams_are_dropped_and_counted_while_the_room_stays_joined(start_server, bad):
    # Before, every listener gave up its connection over each one ("invalid datagram (...)") and rejoined,
    # losing the calls in flight: any peer could make every other member reconnect.
    server = await start_server(relay=True)
    async with jv.JorvConnectionPool() as pool:
        sender, receiver = await join_pair(pool, server)
        datagrams = receiver.datagrams()
        for _ in range(10):
            sender.send_datagram(bad((await receiver.joined())[0]))  # without a cipher, passed on as it is
        good = voice(b"\xaa" * 20)
        sender.send_datagram(good)
        assert (await next_item(datagrams)).data.endswith(good[3:])
        dump = receiver.dump()
        assert (dump["join"], dump["datagrams_invalid"], len(server.sessions)) == ("joined", 10, 2)
        assert sender.dump()["datagrams_invalid"] == 0


async def test_datagrams_over_the_largest_a_room_carries_are_refused_naming_the_largest_taken(start_server):
    # The text names a size that is taken (before, "at most 1398 bytes" refused 1398 bytes too), and that
    # size arrives through the server, whose aioquic packets hold 1200 bytes; before, a socket message of
    # 1175 bytes or more was taken and then never arrived.
    server = await start_server(relay=True)
    async with jv.JorvConnectionPool() as pool:
        sender, receiver = await join_pair(pool, server)
        own = (await receiver.joined())[0]
        datagrams, sockets = receiver.datagrams(), receiver.sockets()

        socket = sender.create_socket(own, jv.JorvSocketType.Unreliable, priority=2**31 - 1, label=2**31 - 1)
        with pytest.raises(jv.JorvError) as refused:
            socket.send(b"s" * 1400)
        largest = limit_in(refused)
        with pytest.raises(jv.JorvError, match=rf"^message can be at most {largest} bytes long$"):
            socket.send(b"s" * (largest + 1))
        socket.send(b"s" * largest)
        assert (await next_item(sockets)).data == b"s" * largest

        with pytest.raises(jv.JorvError) as refused:
            sender.send_datagram(voice(b"v" * 1300))
        taken = limit_in(refused)
        payload = b"v" * (taken - (len(voice(b"v" * 300)) - 300))
        assert len(voice(payload)) == taken
        with pytest.raises(jv.JorvError, match=rf"^datagram can be at most {taken} bytes long$"):
            sender.send_datagram(voice(payload + b"v"))
        sender.send_datagram(voice(payload))
        got = await next_item(datagrams)
        assert got.data.endswith(payload)
        assert server.unforwarded_datagrams == 0
        # Still heard afterwards.
        sender.send_datagram(voice(b"after"))
        assert (await next_item(datagrams)).data.endswith(b"after")


async def test_the_encoders_packets_fit_a_room_at_the_highest_bitrate_with_every_position(start_server):
    # 510 kbit/s made 1292-byte datagrams, which the server could not forward: the receiver heard nothing
    # more. Now each packet fits, with 12 positions at the far ends of their range and a cipher's seal.
    server = await start_server(relay=True)
    rng = np.random.default_rng(5)
    noise = rng.uniform(-1, 1, 48000 * 2).astype(np.float32)
    async with jv.JorvConnectionPool() as pool:
        for password in (None, "pw"):
            sender, receiver = await join_pair(pool, server, password)
            sender_id = (await sender.joined())[0]
            origin = next(s for s in server.sessions if s.peer_id == sender_id)
            datagrams = receiver.datagrams()
            total = 0
            for bitrate in (600000, 2**32 - 1):
                config = jv.JorvAudioEncoderConfig(stereo=True, application_voip=False, bitrate_bps=bitrate)
                encoder = jv.JorvEncoder(config)
                for channel in range(12):
                    encoder.set_position(-134217728, 134217712, -134217728, channel)  # 5 bytes each
                encoder.push(noise)  # 1 s of stereo
                sent = 0
                while (item := encoder.pop()) is not None:
                    sender.send_datagram(item[0])  # never refused
                    sent += 1
                assert sent >= 45
                total += sent
                if password is None:  # sealed ones are heard once the peers' keys are known: not the point
                    for _ in range(sent):
                        await next_item(datagrams)
            # The server took every one, and forwarded every one.
            await server.wait_for(lambda: len(origin.datagrams) >= total)
            assert server.unforwarded_datagrams == 0
            sender.close()
            receiver.close()


async def test_the_local_server_drops_a_datagram_it_cannot_forward_and_its_receiver_hears_the_next(start_server):
    # aioquic keeps a datagram too large for its packets at the head of its queue for good: one such datagram
    # from a peer (another client, or this one before it knew the limit) deafened its receiver for the rest
    # of its session.
    server = await start_server(relay=True)
    async with jv.JorvConnectionPool() as pool:
        sender, receiver = await join_pair(pool, server)
        datagrams = receiver.datagrams()
        sender_id = (await sender.joined())[0]
        origin = next(s for s in server.sessions if s.peer_id == sender_id)
        server._relay_datagram(origin, voice(b"v" * 1200)[1:])
        sender.send_datagram(voice(b"next"))
        assert (await next_item(datagrams)).data.endswith(b"next")
        assert server.unforwarded_datagrams == 1


async def test_unreliable_messages_sent_faster_than_the_path_carries_are_counted_where_dropped(start_server):
    # 5 MB of unreliable messages in one go: before, about 40 % never arrived and nothing counted them.
    # Now the sender's dump counts what its full send buffer dropped and what waited too long. Margin: on an
    # idle machine about 1 % was left unexplained (lost past the client, or still on its way); a loaded
    # 2-core machine may lose more in the server's socket buffer, which nobody sees, hence 80 %.
    server = await start_server(relay=True)
    n = 5000
    async with jv.JorvConnectionPool() as pool:
        sender, receiver = await join_pair(pool, server)
        socket = sender.create_socket((await receiver.joined())[0], jv.JorvSocketType.Unreliable)
        sockets = receiver.sockets()
        for _ in range(n):
            socket.send(b"u" * 1000)
        got = 0
        with contextlib.suppress(asyncio.TimeoutError):
            while True:
                await next_item(sockets, timeout=3)
                got += 1
        sent, received = sender.dump(), receiver.dump()
        seen = got + sent["datagrams_unsent"] + sent["datagrams_expired"] + received["socket_messages_dropped"]
        assert seen >= 0.8 * n, (got, sent["datagrams_unsent"], sent["datagrams_expired"], received)
