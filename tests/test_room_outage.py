"""Voice after an outage: a room sends voice at 50 datagrams/s through a relay that drops everything both ways
for some seconds, then heals. Whatever the outage did to the connection's loss recovery, the room's voice
reaches the server again soon after the heal (on the same connection, or on a new one if the room
reconnected): a user whose network drops for a while is not left mute for the rest of the call.

The cases run side by side (a server and a relay each), so the file takes about the longest outage once."""
import asyncio

import msgpack

import jorv_voice as jv
from peers.fixtures import RELAXED, pair  # noqa: F401  (pair: a shared fixture)
from peers.media_server import MediaServer
from peers.relay import LossyRelay
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
RECORD = msgpack.packb({1: 5, 2: 1800, 4: b"\xfc" + bytes(range(119))}, use_bin_type=True)  # Opus-sized
# A voice datagram as the encoder hands it to the room: the session prefix, tag 1 (voice), the sender (the
# room writes its own id there), no positions, the record.
VOICE = b"\x00" + msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([]) + RECORD
# The other peer's voice as the server forwards it (after the session prefix), from sender 7.
PEER_VOICE = msgpack.packb(1) + msgpack.packb(7) + msgpack.packb([]) + RECORD
# (seconds the path is cut, whether another peer keeps talking to the room meanwhile). The peer's voice
# keeps the connection's idle time-out from ever ending it, and the room's acknowledgements of it are all
# the room sends once the window is full of packets lost in the outage.
OUTAGES = [(10.0, True), (10.0, False), (3.0, True)]
# How long after the heal the room's voice must be back. The goal is far shorter (bench/bench_outage.py
# measures it); this bound only tells "came back" from "stays mute until the idle time-out or forever".
BACK_WITHIN = 8.0


def arrived(server):
    return sum(len(s.datagrams) for s in server.sessions)


async def voice_after_outage(pair, outage, peer_talks):
    """None when the room's voice reached the server within BACK_WITHIN of the heal, else what happened."""
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    relay = await LossyRelay(server.port).start()
    tasks = []
    try:
        # `async with`: the pool's end waits for the drain without holding up the loop, where the other
        # cases are measuring.
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")

            async def talk():
                while True:
                    room.send_datagram(VOICE)
                    await asyncio.sleep(0.02)

            async def peer_talks_to_the_room():
                while True:
                    if server.sessions and server.sessions[-1].room_stream is not None:
                        server.sessions[-1].send_datagram(PEER_VOICE)
                    await asyncio.sleep(0.02)

            tasks.append(asyncio.ensure_future(talk()))
            if peer_talks:
                tasks.append(asyncio.ensure_future(peer_talks_to_the_room()))
            await server.wait_for(lambda: arrived(server) >= 25, 10)
            relay.partition()
            await asyncio.sleep(outage)
            relay.heal()
            before = arrived(server)
            try:
                await server.wait_for(lambda: arrived(server) > before, BACK_WITHIN)
                return None
            except asyncio.TimeoutError:
                dump = room.dump()
                return (f"{outage} s outage, peer talking: {peer_talks}: no voice reached the server within "
                        f"{BACK_WITHIN} s of the heal (join {dump['join']}, expired {dump['datagrams_expired']})")
            finally:
                for t in tasks:
                    t.cancel()
                room.close()
    finally:
        relay.close()
        server.close()


async def test_voice_comes_back_after_an_outage(pair):
    failures = await asyncio.gather(*(voice_after_outage(pair, outage, talks) for outage, talks in OUTAGES))
    assert not [f for f in failures if f], failures
