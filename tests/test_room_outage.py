"""Voice after an outage: a room sends voice at 50 datagrams/s through a relay that drops everything both ways
for some seconds, then heals. Whatever the outage did to the connection's loss recovery, the room's voice
reaches the server again soon after the heal (on the same connection, or on a new one if the room
reconnected): a user whose network drops for a while is not left mute for the rest of the call. And after a
cut of one way or both, the room hears the other peers again as soon: the server learns at once what the
room received, and a room that only listens makes the server acknowledge that it learnt it.

The cases run side by side (a server and a relay each), so the file takes about the longest outage once."""
import asyncio
import time

import msgpack

import jorv_voice as jv
from peers.clock import EMULATED, TIME_SCALE, transport_sleep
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


# A cut of one way or both (tests/peers/relay.py) while another peer talks to the room. The server's window
# fills with packets the room received but whose acknowledgements the path lost (up, both), or that never
# arrived (down, both); unless the room tells it at once what it has received, the server waits for its
# PTO, which after a cut of seconds has backed off to seconds, before it sends voice again.
CUT = 10.0
# The goal is 1 s (bench/bench_outage_ways.py measures the gaps: 0.02-0.41 s on a machine loaded by seven
# other builds and tests); twice that leaves room for a loaded 2-core machine and still tells the server's
# backed-off PTO (3.9-7.6 s after such cuts when the room left it to that).
HEARD_WITHIN = 2.0


async def gaps_after_a_cut(pair, way, ack_times):
    """(the server's first news of what the room received, the room's first datagram of the other peer),
    each in seconds after the heal, or None when it did not come within 3 * HEARD_WITHIN (stretched under
    emulation)."""
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    relay = await LossyRelay(server.port).start()
    tasks = []
    heard = []
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            session = server.sessions[-1]

            async def talk():
                while True:
                    room.send_datagram(VOICE)
                    if session.room_stream is not None:
                        session.send_datagram(PEER_VOICE)
                    await asyncio.sleep(0.02)

            async def listen():
                async for _ in room.datagrams():
                    heard.append(time.monotonic())

            tasks += [asyncio.ensure_future(talk()), asyncio.ensure_future(listen())]
            await server.wait_for(lambda: arrived(server) >= 25 and len(heard) >= 25, 10)
            recovery = session.protocol._quic._loss
            relay.partition(way)
            await transport_sleep(CUT)  # a silence the transport's own clocks see
            relay.heal()
            healed = time.monotonic()

            def first_after(times):
                later = [t - healed for t in times if t >= healed]
                return later[0] if later else None

            while time.monotonic() - healed < 3 * HEARD_WITHIN * TIME_SCALE:
                if first_after(ack_times.get(recovery, [])) is not None and first_after(heard) is not None:
                    break
                await asyncio.sleep(0.01)
            for t in tasks:
                t.cancel()
            room.close()
            return first_after(ack_times.get(recovery, [])), first_after(heard)
    finally:
        relay.close()
        server.close()


async def test_the_room_hears_the_other_peers_soon_after_a_cut_of_either_way(pair, monkeypatch):
    from aioquic.quic.recovery import QuicPacketRecovery
    ack_times = {}  # the server's loss recovery -> when an ACK frame acknowledged a packet of it anew
    original = QuicPacketRecovery.on_ack_received

    def on_ack_received(self, *, ack_rangeset, ack_delay, now, space):
        if ack_rangeset.bounds().stop - 1 > space.largest_acked_packet:
            ack_times.setdefault(self, []).append(time.monotonic())
        return original(self, ack_rangeset=ack_rangeset, ack_delay=ack_delay, now=now, space=space)

    monkeypatch.setattr(QuicPacketRecovery, "on_ack_received", on_ack_received)
    ways = ["up", "down", "both"]
    gaps = dict(zip(ways, await asyncio.gather(*(gaps_after_a_cut(pair, way, ack_times) for way in ways))))
    # Under emulation everything runs several times slower: the room must hear the peer again and the server
    # hear of it, but how soon is the emulator's.
    late = {way: g for way, g in gaps.items()
            if any(x is None or (x > HEARD_WITHIN and not EMULATED) for x in g)}
    assert not late, f"(server acknowledged, room heard) seconds after the heal of a {CUT} s cut: {gaps}"


async def test_a_listening_room_probes_when_the_server_first_acknowledges_it_after_a_cut(pair):
    # A room that only listens, its uplink cut while the other peer talks and then falls silent: the server's
    # window holds voice the room received but whose acknowledgements the path lost, and the room's own
    # packets (the PINGs the library adds to its acknowledgements, its probes) go unanswered. The server's
    # first acknowledgement after the heal tells the room the path is back: its next acknowledgement carries
    # everything again on a probe, which the server acknowledges in turn, so that the room learns it was
    # heard. On a packet of its own, the acknowledgement asks for none, and with the server silent nothing
    # else would come.
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    relay = await LossyRelay(server.port).start()
    # ("acked", t): the server sent an ACK frame; ("got", t, ack-eliciting, with an ACK frame): it read a packet
    # of the room (through aioquic's own handlers).
    seen = []
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            session = server.sessions[-1]
            quic = session.protocol._quic
            frames = quic._QuicConnection__frame_handlers
            in_packet = {}

            def noting_acks(handler, epochs):
                def handle(context, frame_type, buf):
                    in_packet["ack"] = True
                    return handler(context, frame_type, buf)
                return handle, epochs
            for ack_frame in (0x02, 0x03):
                frames[ack_frame] = noting_acks(*frames[ack_frame])
            payload_received, write_ack_frame = quic._payload_received, quic._write_ack_frame

            def noting_payload(context, plain, crypto_frame_required=False):
                in_packet.clear()
                eliciting, probing = payload_received(context, plain, crypto_frame_required)
                seen.append(("got", time.monotonic(), eliciting, in_packet.get("ack", False)))
                return eliciting, probing

            def noting_ack_sent(*, builder, space, now):
                seen.append(("acked", time.monotonic()))
                return write_ack_frame(builder=builder, space=space, now=now)
            quic._payload_received, quic._write_ack_frame = noting_payload, noting_ack_sent

            async def talk(seconds):
                for _ in range(int(seconds / 0.02)):
                    session.send_datagram(PEER_VOICE)
                    await asyncio.sleep(0.02)

            await talk(0.5)
            relay.partition("up")
            await talk(1.0)
            await transport_sleep(2.0)
            relay.heal()
            healed = time.monotonic()

            def probed():
                """Whether a packet of the room with an ACK frame that asks for one came after the server's
                first ACK frame since the heal (one the room sent before that ACK came may arrive after it)."""
                acked = next((e[1] for e in seen if e[0] == "acked" and e[1] >= healed), None)
                return acked is not None and any(e[0] == "got" and e[1] >= acked and e[2] and e[3] for e in seen)
            while not probed() and time.monotonic() - healed < 3 * HEARD_WITHIN * TIME_SCALE:
                await asyncio.sleep(0.01)
            room.close()
        since = [(e[0], round(e[1] - healed, 3), *e[2:]) for e in seen if e[1] >= healed]
        assert probed(), f"no acknowledgement of the room's that asks for one after the server's first: {since}"
    finally:
        relay.close()
        server.close()
