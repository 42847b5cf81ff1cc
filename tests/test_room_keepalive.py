"""Rooms with no traffic either way, against the media server (which sends nothing unasked): one stays
joined past the transport's 30 s idle time-out, because its connection sends keep-alive probes, and one
whose server dies leaves "joined" within 15 s, because those probes draw the dead port's errors.

The two rooms wait side by side, so the file takes about the quiet time once."""
import asyncio
import time

import pytest

import jorv_voice as jv
from peers.media_server import MediaServer
from peers.fixtures import kill_socket, pair  # noqa: F401  (pair: a shared fixture)
from peers.tokens import token_for_port

QUIET = 36  # seconds a quiet room is watched: past the 30 s idle time-out
DEAD_LIMIT = 15  # seconds an idle room may stay "joined" after its server died
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}


async def joined_room(pool, server):
    room = pool.join_room("gw.example", token_for_port(server.port), parameters=RELAXED)
    rpcs = room.rpcs()
    assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
    # The status events of the join itself.
    while (await asyncio.wait_for(rpcs.__anext__(), 5))["RoomStatusChanged"]["status"] != "joined":
        pass
    return room, rpcs


async def next_status(rpcs):
    async for item in rpcs:
        if "RoomStatusChanged" in item:
            return item["RoomStatusChanged"]
    return None


async def quiet_room_stays_joined(pool, pair):
    server = MediaServer(after_hello=[JOINED])
    await server.start(*pair)
    try:
        room, rpcs = await joined_room(pool, server)
        with pytest.raises(asyncio.TimeoutError):
            status = await asyncio.wait_for(next_status(rpcs), QUIET)
            pytest.fail(f"a quiet room changed its status: {status}")
        assert room.dump()["join"] == "joined"
        assert len(server.sessions) == 1 and server.sessions[0].terminated is None
        room.close()
    finally:
        server.close()


async def idle_room_notices_dead_server(pool, pair):
    server = MediaServer(after_hello=[JOINED])
    await server.start(*pair)
    try:
        room, rpcs = await joined_room(pool, server)
        await asyncio.sleep(1)  # idle: nothing is sent either way
        kill_socket(server)
        died = time.monotonic()
        status = await asyncio.wait_for(next_status(rpcs), 40)
        noticed = time.monotonic() - died
        assert status["status"] == "joining", status
        assert noticed <= DEAD_LIMIT, f"the server's death was noticed after {noticed:.1f} s"
        room.close()
    finally:
        server.close()


async def test_idle_rooms_stay_joined_and_notice_a_dead_server(pair):
    pool = jv.JorvConnectionPool()
    try:
        await asyncio.gather(quiet_room_stays_joined(pool, pair), idle_room_notices_dead_server(pool, pair))
    finally:
        pool.shutdown()
