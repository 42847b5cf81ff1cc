"""A program that reads nothing of its room while a media server (in a process of its own) sends it room
messages and socket messages: the room stops reading those streams at its bounds, so QUIC flow control makes
the server wait and the process stays small, while the room still sends calls; once the program reads (its
sockets first, while its room events still wait), every message and byte arrives, in order. Unreliable
socket messages, which cannot wait at the sender, are dropped past the bounds."""
import asyncio
import json
import os

import jorv_voice as jv
from peers.fixtures import RELAXED, pki  # noqa: F401  (shared fixture)
from peers.flood_server import FloodServer, flood_unread_room, rss_mb, socket_bytes

# The sanitizers' allocators pad every block and keep freed ones in quarantine (ThreadSanitizer maps shadow
# memory beside each), so there the resident set says nothing of what waits: the memory figures are checked
# in plain builds; what the server could send, what was kept, and the whole, ordered delivery are checked
# everywhere.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ

# 16 MB of room messages and 24 MB over 4 socket streams: unbounded, they took at least 40 MB while waiting.
# Bounded, what waits is the bounds (4 MiB of room events, 4 MiB of socket messages), the few room messages
# the room stream's reader holds, and the QUIC windows of the streams (1.25 MB each): about 16 MB.
MESSAGES, MESSAGE_BYTES = 500, 32 * 1024
SOCKETS, SOCKET_BYTES, PIECE = 4, 6 * 2**20, 64 * 1024


async def test_unread_room_and_socket_messages_wait_at_the_server_and_all_arrive_in_order(pki):
    r = await flood_unread_room(*pki["good"], messages=MESSAGES, message_bytes=MESSAGE_BYTES, sockets=SOCKETS,
                                socket_bytes_each=SOCKET_BYTES, piece=PIECE)
    assert r["sent"] < r["given"] / 2, (r["sent"], r["given"])
    assert r["call_sent"]
    assert SANITIZED or r["grown_mb"] < 28, f"the process grew by {r['grown_mb']:.0f} MB while it read nothing"
    assert r["numbers"] == list(range(MESSAGES))
    assert set(r["pads"]) == {MESSAGE_BYTES}
    expected = sorted(socket_bytes(port, SOCKET_BYTES) for port in range(1, SOCKETS + 1))
    assert sorted(bytes(b) for b in r["carried"].values()) == expected


async def test_unread_unreliable_socket_messages_past_the_bound_are_dropped(pki):
    # 16 MB of unreliable socket messages to a program that reads nothing: they cannot wait at the sender,
    # so past the bounds of unread socket messages new ones are dropped; what was kept arrives in order.
    count, size = 16000, 1000
    server = await FloodServer.start(*pki["good"])
    try:
        claims = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{server.port}", "aud": "sfu"}
        token = jv.JorvTokenGenerator.generate().sign(json.dumps(claims))
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token, parameters=RELAXED)
            sockets = room.sockets()
            await asyncio.wait_for(room.joined(), 10)
            await asyncio.sleep(0.3)
            before = rss_mb()
            assert await server.command(f"datagrams {count} {size}") == ["sent"]
            await asyncio.sleep(1.0)
            grown = rss_mb() - before
            numbers = []
            try:
                while True:
                    m = await asyncio.wait_for(sockets.__anext__(), 1.0)
                    numbers.append(int.from_bytes(m.data[:4], "big"))
            except asyncio.TimeoutError:
                pass
            room.close()
    finally:
        await server.close()
    assert SANITIZED or grown < 8, f"the process grew by {grown:.0f} MB while it read nothing"
    # One socket: its own bound (1 MiB) holds; the oldest are kept, in order. A burst of 16 MB can overflow
    # the kernel's receive buffer of the UDP socket on a busy machine before the module reads it: what the
    # kernel dropped is missing in the run, but nothing arrives out of order and no newer one is kept instead.
    assert 0 < len(numbers) <= 2**20 // size, len(numbers)
    assert numbers == sorted(set(numbers)), numbers
    assert numbers[-1] < count // 2, numbers[-1]
