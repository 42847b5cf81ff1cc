"""What a room does with what the program gives it after close() has returned: every send and every creation
either raises a clear JorvError or is counted in dump() at once, the same way every time, whatever the
room's worker and its connection's drain are doing meanwhile; the counts are final once
dump()["counts_final"] is true, and never move after. And what a drain cut off is counted in messages: the
reliable socket messages not wholly acknowledged when the connection went."""
import asyncio
import re

import msgpack
import jorv_voice as jv
from peers.fixtures import RELAXED, pair  # noqa: F401  (pair: a shared fixture)
from peers.media_server import MediaServer
from peers.relay import LossyRelay
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
VOICE = b"\x00" + msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([]) + msgpack.packb({1: 5, 2: 1800, 4: b"v"})
RUNS = 6  # each case on fresh rooms; a race with the worker or the drain shows as runs that differ
SOCKET_CLOSED = r"^socket closed$"
CREATE_REFUSED = r"^failed to create socket; the room is closed$"


def voice(room, sockets):
    for _ in range(5):
        room.send_datagram(VOICE)


def calls(room, sockets):
    for n in range(3):
        room.send_rpc({"SendMessage": {"message": {"n": n}}})


def masks(room, sockets):
    room.set_channel_masks({0: 1})


def reliable_send(room, sockets):
    sockets["reliable"].send(b"r" * 100)


def unreliable_send(room, sockets):
    sockets["unreliable"].send(b"u" * 100)


def create_reliable(room, sockets):
    room.create_socket(7, jv.JorvSocketType.Reliable)


def create_unreliable(room, sockets):
    room.create_socket(7, jv.JorvSocketType.Unreliable)


# (what the program does after close(), what it meets: the dump's counts that grow and by how much at once,
# or the refusal's text)
CASES = {
    "voice": (voice, {"datagrams_discarded": 5}),
    "calls": (calls, {"calls_discarded": 3}),
    "channel masks": (masks, {"calls_discarded": 1}),
    "reliable socket send": (reliable_send, SOCKET_CLOSED),
    "unreliable socket send": (unreliable_send, SOCKET_CLOSED),
    "create reliable socket": (create_reliable, CREATE_REFUSED),
    "create unreliable socket": (create_unreliable, CREATE_REFUSED),
}
COUNTS = ["datagrams_discarded", "datagrams_acknowledged", "datagrams_lost", "datagrams_expired",
          "datagrams_unsent", "calls_discarded", "calls_unacknowledged_at_loss", "unacknowledged_at_close",
          "socket_messages_unacknowledged_at_loss"]


async def after_close(pool, server, case):
    """What the case met, the counts read at once after it, and the final counts."""
    act, _ = CASES[case]
    room = pool.join_room("gw.example", token_for_port(server.port), parameters=RELAXED)
    assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
    sockets = {"reliable": room.create_socket(7, jv.JorvSocketType.Reliable),
               "unreliable": room.create_socket(7, jv.JorvSocketType.Unreliable)}
    # The room is busy as it closes: voice and calls on their way, a socket message queued.
    for n in range(20):
        room.send_datagram(VOICE)
        room.send_rpc({"SendMessage": {"message": {"n": n}}})
    sockets["reliable"].send(b"q" * 10_000)
    room.close()
    before = {k: room.dump()[k] for k in COUNTS}
    try:
        act(room, sockets)
        met = None
    except jv.JorvError as e:
        met = str(e)
    at_once = {k: room.dump()[k] - before[k] for k in COUNTS}
    for _ in range(250):
        if room.dump()["counts_final"]:
            break
        await asyncio.sleep(0.02)
    final = room.dump()
    assert final["counts_final"], (case, final)
    return met, at_once, {k: final[k] for k in COUNTS}


async def test_sends_and_creations_after_close_are_refused_or_counted_at_once_every_time(pair):
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    try:
        async with jv.JorvConnectionPool() as pool:
            finals = []
            for case, (_, expected) in CASES.items():
                results = await asyncio.gather(*(after_close(pool, server, case) for _ in range(RUNS)))
                for met, at_once, final in results:
                    if isinstance(expected, str):
                        assert met is not None and re.match(expected, met), (case, met)
                        grown = {}
                    else:
                        assert met is None, (case, met)
                        grown = expected
                    # Counted before the call returned (the drain moves the others meanwhile).
                    assert {k: at_once[k] for k in grown} == grown, (case, met, at_once)
                    final = {k: v - grown.get(k, 0) for k, v in final.items()}
                    # Voice sent before close() all left; a loaded machine's slow server can make the
                    # transport give some up at a probe time-out (lost, though they arrive): the split is
                    # the path's, the sum the room's.
                    final["datagrams_sent"] = final.pop("datagrams_acknowledged") + final.pop("datagrams_lost")
                    finals.append((case, final))
            # Everything given before close() was delivered by the drain, and nothing after it was sent:
            # apart from what each case adds, every run ends with the same counts.
            differing = [(case, {k: v for k, v in f.items() if v != finals[0][1][k]}) for case, f in finals
                         if f != finals[0][1]]
            assert not differing, (finals[0], differing)
    finally:
        server.close()


def socket_messages(session):
    return [m for s in session.sockets.values() for m in s.parse()[1]]


async def test_a_drain_cut_off_counts_the_socket_messages_not_wholly_acknowledged(pair):
    # The drain's own count is in bytes; the receiver drops a message cut partway, so the program must
    # know how many whole messages may not have arrived: the first arrives before the path goes silent,
    # the next two are cut off by the drain's bound.
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    relay = await LossyRelay(server.port).start()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            socket = room.create_socket(7)
            socket.send(b"a" * 300_000)
            session = server.sessions[0]
            await server.wait_for(lambda: len(socket_messages(session)) == 1, 10)
            await asyncio.sleep(0.3)  # its acknowledgement is back
            relay.partition()
            socket.send(b"b" * 300_000)
            socket.send(b"c" * 300_000)
            room.send_rpc({"SendMessage": {"message": {"n": 1}}})
            room.close()
        dump = room.dump()
        assert dump["counts_final"], dump
        assert len(socket_messages(session)) == 1
        assert dump["socket_messages_unacknowledged_at_loss"] == 2, dump
        assert socket.info.messages_unacknowledged_at_loss == 2  # which: the socket's last two
        assert dump["calls_unacknowledged_at_loss"] == 1, dump
        assert dump["unacknowledged_at_close"] > 0, dump
    finally:
        relay.close()
        server.close()


async def test_a_call_packed_off_the_loop_before_close_is_sent_and_one_after_it_counted_at_once(pair):
    # A call too big to pack on the calling thread is packed on the conversion thread; the close() made
    # after it waits for it, but the calls made after the close() do not: they are counted at once.
    big = [None] * 2_000_000
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(server.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            session = server.sessions[0]
            room.send_rpc({"SendMessage": {"message": big}})
            room.close()
            before = room.dump()["calls_discarded"]
            room.send_rpc({"SendMessage": {"message": "after"}})
            assert room.dump()["calls_discarded"] == before + 1
            room.send_rpc({"SendMessage": {"message": big}})
            assert room.dump()["calls_discarded"] == before + 2
            for _ in range(500):
                if room.dump()["counts_final"]:
                    break
                await asyncio.sleep(0.02)
        dump = room.dump()
        assert dump["counts_final"], dump
        def sent():
            return [m["SendMessage"]["message"] for m in session.messages if "SendMessage" in m]
        await server.wait_for(lambda: sent(), 10)
        assert sent() == [msgpack.packb(big)], [len(m) for m in sent()]
        assert dump["calls_discarded"] == before + 2, dump
    finally:
        server.close()
