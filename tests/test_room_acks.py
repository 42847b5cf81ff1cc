"""Acknowledgements, seen from the aioquic media server through a counting relay: a room that talks (voice
every 20 ms, echoed back) sends its acknowledgements on its voice packets rather than one packet of their own
per echo; a room that only listens still acknowledges each packet of the server within the delay it
advertised (25 ms), so the server never probes for a missing acknowledgement, and it reports the delay it
waited truly (checked against the server's own clock)."""
import asyncio
import os

import msgpack
import pytest

import jorv_voice as jv
from peers.clock import EMULATED
from peers.fixtures import RELAXED, machine_loaded, pair  # noqa: F401  (pair: a shared fixture)
from peers.media_server import MediaServer
from peers.relay import LossyRelay
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
RECORD = msgpack.packb({1: 5, 2: 1800, 4: b"\xfc" + bytes(range(119))}, use_bin_type=True)  # Opus-sized
# A voice datagram as the encoder hands it to the room: the session prefix, tag 1 (voice), sender 0, no
# positions, the record.
VOICE = b"\x00" + msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([]) + RECORD
TICK = 0.02
# The load (the last minute's, per processor this process may use) up to which a listening room's count of
# acknowledgements tells a fault apart: that of 30 on two cores (three copies of the suite beside it).
ACK_COUNTS_LOAD = 15.0


def load_per_processor():
    return os.getloadavg()[0] / len(os.sched_getaffinity(0))


# How long the relay passes no packet either way before a joined room counts as settled: four times the
# 25 ms a room's acknowledgement may wait, so that the join's last acknowledgements have gone.
QUIET = 0.1


async def settled(relay, timeout=10):
    """Waits until no packet passed the relay either way for QUIET seconds (the counts taken after it are the
    test's alone); a fixed wait let a loaded machine's late acknowledgements of the join into the counts."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    last, since = dict(relay.passed), loop.time()
    while loop.time() - since < QUIET:
        assert loop.time() < end, f"packets still passing after {timeout} s: {relay.passed}"
        await asyncio.sleep(0.01)
        if relay.passed != last:
            last, since = dict(relay.passed), loop.time()


async def joined_room(pool, pair, **server_options):
    """(server, relay, room, session): a room joined through a relay, its packets settled."""
    server = await MediaServer(after_hello=[JOINED], **server_options).start(*pair)
    relay = await LossyRelay(server.port).start()
    room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
    assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
    session = await server.wait_session()
    await settled(relay)
    return server, relay, room, session


async def test_acknowledgements_of_echoed_voice_ride_on_the_next_voice_packet(pair):
    n = 100
    async with jv.JorvConnectionPool() as pool:
        server, relay, room, session = await joined_room(pool, pair, echo=True)
        try:
            datagrams = room.datagrams()
            echoes = []

            async def read():
                async for d in datagrams:
                    echoes.append(d)
                    if len(echoes) == n:
                        return

            reader = asyncio.ensure_future(read())
            loop = asyncio.get_running_loop()
            up_before, down_before = relay.passed["up"], relay.passed["down"]
            start = loop.time()
            for i in range(n):
                room.send_datagram(VOICE)
                await asyncio.sleep(max(0.0, start + (i + 1) * TICK - loop.time()))  # a steady 20 ms beat
            await asyncio.wait_for(reader, 5)
            up, down = relay.passed["up"] - up_before, relay.passed["down"] - down_before
            assert len(session.datagrams) >= n
            assert down >= n
            # One packet per datagram each way, and some more: the last echo's acknowledgement goes alone, and
            # so does one whose voice packet came late. Each on a packet of its own would make about 2n. Made
            # for a load of 30 on two cores, where the beat slips past the acknowledgement's deadline now and
            # then (up to 1.25n seen). Under emulation the beat is stretched by the time scale and the
            # transport's deadline is not: every acknowledgement goes alone there.
            if not EMULATED:
                assert up <= n + n // 2, (up, down)
        finally:
            room.close()
            relay.close()
            server.close()


async def test_a_listening_room_acknowledges_within_its_advertised_delay_and_says_how_long_it_waited(pair):
    # The server sends a room message every 60 ms, each one packet the room has to acknowledge on its own
    # (it sends nothing else); the server probes after its PTO, which counts our 25 ms in.
    n = 20
    async with jv.JorvConnectionPool() as pool:
        server, relay, room, session = await joined_room(pool, pair)
        try:
            rpcs = room.rpcs()
            recovery = session.protocol._quic._loss
            probes, samples = [], []  # samples: (time from sending to the acknowledgement, the delay it reports)
            on_timeout, on_ack = recovery.on_loss_detection_timeout, recovery.on_ack_received

            def counting_timeout(*, now):
                before = recovery._pto_count
                on_timeout(now=now)
                if recovery._pto_count > before:
                    probes.append(now)

            def sampling_ack(*, ack_rangeset, ack_delay, now, space):
                sent = space.sent_packets.get(ack_rangeset.bounds().stop - 1)
                if sent is not None and sent.is_ack_eliciting:
                    samples.append((now - sent.sent_time, ack_delay))
                on_ack(ack_rangeset=ack_rangeset, ack_delay=ack_delay, now=now, space=space)

            recovery.on_loss_detection_timeout = counting_timeout
            recovery.on_ack_received = sampling_ack

            async def received():
                got = 0
                async for item in rpcs:
                    if "MessageReceived" in item:
                        got += 1
                        if got == n:
                            return

            reader = asyncio.ensure_future(received())
            up_before = relay.passed["up"]
            for i in range(n):
                session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb({"n": i})}})
                await asyncio.sleep(0.06)
            await asyncio.wait_for(reader, 5)
            up = relay.passed["up"] - up_before
            # A late wake-up of a busy machine may let a probe through now and then; an acknowledgement that
            # waits for the next packet of ours lets one through for every message.
            assert len(probes) <= n // 5, (len(probes), up)
            # The delay each acknowledgement reports is the time it waited on our side: what is left of the
            # server's own measure is the loopback path (a round trip and two wake-ups), never negative; a
            # few milliseconds at most, but not under emulation.
            # On a loaded machine a late wake-up of the pool thread lets the next message come before the
            # acknowledgement of the last goes, and one acknowledgement covers both (17 of 20 sampled at a
            # load of 30 on two cores, three copies of the suite beside it).
            assert len(samples) >= n - (5 if machine_loaded() else 2), samples
            left = sorted(rtt - delay for rtt, delay in samples)
            assert left[0] >= 0, samples
            if not EMULATED:
                assert left[len(left) // 2] < 0.003, samples
            # Within the advertised delay: the deadline the room sets itself. A loaded machine wakes the pool
            # thread late for some (a load of 30 on two cores: the median reached 28 ms); the quickest quarter
            # still shows the deadline.
            assert sorted(delay for _, delay in samples)[len(samples) // 4] <= 0.025, samples
            # One acknowledgement per message, and one for each probe and the probe's own, counted from a
            # settled join: 20 in each of twelve runs, three at once, at a load of 1.3 per processor. (After a
            # fixed 0.2 s wait, a loaded machine's late acknowledgements of the join were counted too: 26 against
            # 24 once in 22 runs.) Made for up to ACK_COUNTS_LOAD, and left out beyond it.
            load = load_per_processor()
            if load > ACK_COUNTS_LOAD:
                pytest.skip(f"a load of {load:.1f} per processor, more than the {ACK_COUNTS_LOAD} the count of "
                            f"acknowledgements is made for ({up} for {n} messages, {len(probes)} probes)")
            assert n - 2 <= up <= n + 2 * len(probes) + 2, (up, len(probes))
        finally:
            room.close()
            relay.close()
            server.close()
