"""The books of a room's voice: every datagram the program hands to send_datagram ends in exactly one of
dump()'s counts (acknowledged by the server, lost on the path, expired, unsent, discarded) once the room
has closed and its connections have drained, whatever ended them: a server that dies, a path cut for
seconds, a server restarted on the same port (which answers nothing to the connection it forgot). The
server's own count of what arrived lies between what it acknowledged and that plus what was lost: a
datagram whose packet arrived but whose acknowledgement the end of the connection cut off counts as lost.
A room that sends unreliable socket messages while it connects counts them as it counts its voice.

The cases run side by side (a server, and a relay for the cut, each), so the file takes about as long as
the restart, which the room notices only at its idle time-out."""
import asyncio
import socket

import msgpack

import jorv_voice as jv
from peers.clock import transport_sleep
from peers.fixtures import RELAXED, kill_socket, pair  # noqa: F401  (pair: a shared fixture)
from peers.media_server import MediaServer
from peers.relay import LossyRelay
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
RECORD = msgpack.packb({1: 5, 2: 1800, 4: b"\xfc" + bytes(range(119))}, use_bin_type=True)
VOICE = b"\x00" + msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([]) + RECORD
CUT = 10.0  # seconds; the outage tests' cut, shorter than the 30 s that would end the connection
FATES = ["datagrams_acknowledged", "datagrams_lost", "datagrams_expired", "datagrams_unsent",
         "datagrams_discarded"]


def arrived(servers):
    return sum(len(s.datagrams) for server in servers for s in server.sessions)


async def status_change(rpcs, wanted, timeout):
    async def first():
        async for item in rpcs:
            if item.get("RoomStatusChanged", {}).get("status") == wanted:
                return
    await asyncio.wait_for(first(), timeout)


async def books(pair, case):
    """(datagrams handed over, what the servers received, the room's dump once everything settled)."""
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    servers = [server]
    relay = await LossyRelay(server.port).start() if case == "cut" else None
    handed = 0
    stop = asyncio.Event()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port if relay else server.port),
                                  parameters=RELAXED)
            rpcs = room.rpcs()
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            await status_change(rpcs, "joined", 5)  # the join's own events read

            async def talk():
                nonlocal handed
                while not stop.is_set():
                    room.send_datagram(VOICE)
                    handed += 1
                    await asyncio.sleep(0.02)

            talking = asyncio.ensure_future(talk())
            await server.wait_for(lambda: arrived(servers) >= 25, 10)
            if case == "kill":
                kill_socket(server)
                await status_change(rpcs, "joining", 20)
                await asyncio.sleep(1.0)  # voice while the room tries to reconnect to nothing
            elif case == "cut":
                relay.partition()
                await transport_sleep(CUT)
                relay.heal()
                before = arrived(servers)
                await server.wait_for(lambda: arrived(servers) > before + 25, 20)
            else:
                kill_socket(server)
                servers.append(await MediaServer(after_hello=[JOINED]).start(*pair, port=server.port))
                await status_change(rpcs, "joining", 60)
                await status_change(rpcs, "joined", 20)
                before = arrived(servers)
                await servers[-1].wait_for(lambda: arrived(servers) > before + 25, 20)
            stop.set()
            await talking
            room.close()
        # Leaving the pool waited for the connections' drains: the counts are final.
        return handed, arrived(servers), room.dump()
    finally:
        stop.set()
        if relay:
            relay.close()
        for s in servers:
            s.close()


async def test_every_voice_datagram_is_acknowledged_or_counted_across_kills_cuts_and_restarts(pair):
    cases = ["kill", "cut", "restart"]
    results = dict(zip(cases, await asyncio.gather(*(books(pair, case) for case in cases))))
    for case, (handed, got, dump) in results.items():
        fates = {k: dump[k] for k in FATES}
        assert sum(fates.values()) == handed, (case, handed, got, fates)
        # The path lost some, and the server took at least what it acknowledged; what it took beyond that
        # are datagrams counted lost whose acknowledgement the connection's end cut off (one at a kill), or
        # that the transport gave up at a probe time-out before they were acknowledged.
        assert fates["datagrams_lost"] > 0, (case, fates)
        acknowledged = fates["datagrams_acknowledged"]
        assert acknowledged <= got <= acknowledged + fates["datagrams_lost"], (case, handed, got, fates)


async def test_unreliable_socket_messages_taken_while_the_room_connects_are_counted():
    # They went nowhere and no count told: the room's voice sent then was counted as discarded, a socket's
    # unreliable messages were not.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there once closed
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for_port(port), parameters=RELAXED)
        unreliable = room.create_socket(7, jv.JorvSocketType.Unreliable)
        for _ in range(3):
            unreliable.send(b"u" * 10)
        room.send_datagram(VOICE)
        assert room.dump()["datagrams_discarded"] == 4
        room.close()
