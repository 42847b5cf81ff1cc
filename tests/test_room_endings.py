"""What a room leaves behind when it ends right after sending: every call and socket message accepted before
close(), shutdown() or the pool's __aexit__ reaches the server, the room stream and the socket stream end,
and only then does the connection close with "bye"; and a room that has ended says so everywhere at once:
its last status event is the closed one, joined() fails with the same message and dump() shows it.

Each case is a small script run in a subprocess against the media server of this process (so that a
shutdown that blocks its caller does not block the server), from the script's loop or from another thread.
The server notes what had arrived when the connection ended."""
import asyncio
import json
import sys
import textwrap
import threading

import msgpack
import pytest

from peers.media_server import MediaServer
from peers.fixtures import RELAXED, kill_socket, pair, script_env  # noqa: F401  (pair: a shared fixture)
from peers.tokens import token_for_port

CALLS = 200
SOCKET_MESSAGES = 20
RUN_LIMIT = 60  # seconds one run may take

SCRIPT = r'''
import asyncio, gc, json, sys, threading
import jorv_voice as jv

PORT, END, WHERE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
CALLS, SOCKET_MESSAGES = int(sys.argv[4]), int(sys.argv[5])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(CLAIMS))

async def main():
    holder = [jv.JorvConnectionPool()]
    room = holder[0].join_room("gw.example", TOKEN, parameters=RELAXED)
    rpcs = room.rpcs()
    assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
    socket = room.create_socket(7)

    def send():
        for i in range(CALLS):
            room.send_rpc({"SendMessage": {"message": {"n": i}}})
        for i in range(SOCKET_MESSAGES):
            socket.send(bytes([i]) * 1000)

    def end():
        if END == "close":
            room.close()
        elif END == "shutdown":
            holder[0].shutdown()
        elif END == "aexit":
            # __aexit__'s awaitable belongs to the loop of the thread that calls it.
            async def leave():
                return await holder[0].__aexit__(None, None, None)
            assert asyncio.run(leave()) is False
        elif END == "released":
            holder.clear()
            gc.collect()

    if WHERE == "thread":
        await asyncio.to_thread(lambda: (send(), end()))
    else:
        send()
        if END == "aexit":
            assert await holder[0].__aexit__(None, None, None) is False
        else:
            end()

    # The ended room, read at once: joined() and dump() first, then the status events to the stream's end.
    try:
        await asyncio.wait_for(room.joined(), 10)
        joined = "resolved"
    except jv.JorvError as e:
        joined = e.args[0]
    dump = room.dump()
    statuses = []

    async def read_all():
        async for item in rpcs:
            if "RoomStatusChanged" in item:
                statuses.append(item["RoomStatusChanged"])

    await asyncio.wait_for(read_all(), 10)
    # A released pool ends its rooms on its own thread, a moment later: read again once the stream has ended.
    try:
        await asyncio.wait_for(room.joined(), 10)
        joined_after_end = "resolved"
    except jv.JorvError as e:
        joined_after_end = e.args[0]
    report = {"joined": joined, "joined_after_end": joined_after_end, "join": dump["join"],
              "join_after_end": room.dump()["join"], "is_closed": room.dump()["is_closed"],
              "last_status": statuses[-1] if statuses else None}
    print("REPORT " + json.dumps(report), flush=True)
    # Kept alive (pool, room and socket) until the test has seen the connection end at the server.
    await asyncio.to_thread(sys.stdin.read)
    holder.clear()

asyncio.run(main())
'''


ENDS = {
    # end: (the room's closing message, whether the connection closes with "bye" after the drain)
    "close": ("room closed by user request", True),
    "shutdown": ("connection pool is closed", True),
    "aexit": ("connection pool is closed", True),
    "released": ("connection pool is closed", False),
}


@pytest.mark.parametrize("where", ["loop", "thread"])
@pytest.mark.parametrize("end", sorted(ENDS))
async def test_an_ending_room_delivers_what_it_accepted_and_says_it_has_ended(pair, end, where):
    message, says_bye = ENDS[end]
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    server = MediaServer(after_hello=[joined])
    await server.start(*pair)
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", textwrap.dedent(SCRIPT), str(server.port), end, where, str(CALLS),
        str(SOCKET_MESSAGES), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT, env=script_env())
    try:
        line = await asyncio.wait_for(proc.stdout.readline(), RUN_LIMIT)
        assert line.startswith(b"REPORT "), line + await asyncio.wait_for(proc.stdout.read(), 10)
        report = json.loads(line[len(b"REPORT "):])
        if says_bye:
            session = server.sessions[0]
            await server.wait_for(lambda: session.terminated is not None, 10)
    finally:
        proc.stdin.close()
        out = await asyncio.wait_for(proc.stdout.read(), RUN_LIMIT)
        code = await proc.wait()
        server.close()
    assert code == 0, out.decode(errors="replace")

    # The room has ended, and everything says so with the same message.
    failed = "failed to join room: " + message
    assert report["last_status"] == {"status": "closed", "message": message}, report
    assert report["joined_after_end"] == failed, report
    assert report["join_after_end"] == "failed: " + message, report
    assert report["is_closed"] is True, report
    if end != "released":  # these end the room for its readers before they return; a release ends it later
        assert report["joined"] == failed and report["join"] == "failed: " + message, report

    if says_bye:
        # Everything accepted before the end arrived, both streams ended, and then the connection closed.
        assert session.terminated == (0, "bye"), session.terminated
        arrived = session.at_termination
        assert arrived["calls"] == CALLS and arrived["room_ended"], arrived
        assert list(arrived["sockets"].values()) == [(SOCKET_MESSAGES, True)], arrived
        assert [msgpack.unpackb(m["SendMessage"]["message"])["n"] for m in session.messages] == list(range(CALLS))


# The drain under loss: a room joined through a relay sends calls and large socket messages, closes, and
# leaves the pool; what the path does meanwhile decides what arrives. A drain that gives up while bytes are
# unacknowledged and the server is not known to be gone loses them; one that reaches its 2 s bound with bytes
# unacknowledged says so in dump()["unacknowledged_at_close"].
LOSSY_CALLS = 500
LOSSY_SOCKET_MESSAGES = 20  # of 10 KB

LOSSY_SCRIPT = r'''
import asyncio, json, sys
import jorv_voice as jv

PORT, CALLS, SOCKET_MESSAGES = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(CLAIMS))

async def main():
    pool = jv.JorvConnectionPool()
    room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
    assert await asyncio.wait_for(room.joined(), 30) == (3, "r", "c")
    socket = room.create_socket(7)
    print("JOINED", flush=True)
    await asyncio.to_thread(sys.stdin.readline)  # the test has set the path
    for i in range(CALLS):
        room.send_rpc({"SendMessage": {"message": {"n": i}}})
    for i in range(SOCKET_MESSAGES):
        socket.send(bytes([i]) * 10_000)
    room.close()
    assert await pool.__aexit__(None, None, None) is False  # waits for the drain
    print("REPORT " + json.dumps({"unacknowledged_at_close": room.dump().get("unacknowledged_at_close")}), flush=True)
    await asyncio.to_thread(sys.stdin.read)

asyncio.run(main())
'''

# (loss each way, seconds the path is cut from the first call on (0: never), what the program learns): "all"
# arrives, or the drain reached its bound and dump() "tells" of the bytes left, or (random loss, on a machine
# that may be too busy to finish within the bound) either, but never a loss that nothing reports.
LOSSY_PATHS = {
    # Silent longer than a quiet rule of 250 ms waits, healed well before the bound: the next probe gets
    # through and everything follows.
    "silent_0.4s": (0.0, 0.4, "all"),
    "loss_20pct": (0.2, 0.0, "all_or_told"),
    # Silent past the bound: the drain ends with bytes unacknowledged and says so.
    "silent_past_the_bound": (0.0, 4.0, "told"),
}


@pytest.mark.parametrize("path", sorted(LOSSY_PATHS))
async def test_the_drain_goes_on_to_its_bound_while_bytes_are_unacknowledged(pair, path):
    from peers.relay import LossyRelay

    loss, cut, expect = LOSSY_PATHS[path]
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    server = MediaServer(after_hello=[joined])
    await server.start(*pair)
    relay = await LossyRelay(server.port).start()
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", textwrap.dedent(LOSSY_SCRIPT), str(relay.port), str(LOSSY_CALLS),
        str(LOSSY_SOCKET_MESSAGES), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT, env=script_env())
    try:
        line = await asyncio.wait_for(proc.stdout.readline(), RUN_LIMIT)
        assert line == b"JOINED\n", line + await asyncio.wait_for(proc.stdout.read(), 10)
        relay.loss = loss
        if cut:
            relay.partition()
            asyncio.get_running_loop().call_later(cut, relay.heal)
        proc.stdin.write(b"go\n")
        line = await asyncio.wait_for(proc.stdout.readline(), RUN_LIMIT)
        assert line.startswith(b"REPORT "), line + await asyncio.wait_for(proc.stdout.read(), 10)
        report = json.loads(line[len(b"REPORT "):])
        session = server.sessions[0]
        told = report["unacknowledged_at_close"]
        assert isinstance(told, int), report
        if told == 0:
            try:
                await server.wait_for(lambda: session.terminated is not None, 10)
            except asyncio.TimeoutError:
                # The "bye" is sent once, after the drain: on a lossy path it can be lost like any packet, and
                # the server then hears of the end only at its idle time-out. What the drain promised is
                # that everything accepted arrived, which the server's counts show all the same.
                if not loss:
                    raise
    finally:
        proc.stdin.close()
        out = await asyncio.wait_for(proc.stdout.read(), RUN_LIMIT)
        code = await proc.wait()
        relay.close()
        server.close()
    assert code == 0, out.decode(errors="replace")
    assert told == 0 if expect == "all" else told > 0 if expect == "told" else True, report
    if told == 0:
        # Everything accepted arrived, both streams ended, and then the connection closed with "bye" (unless
        # the lossy path dropped that last packet: the server then ends the session at its idle time-out, which
        # a slow run, as under emulation, may already have reached).
        if loss and session.terminated != (0, "bye"):
            arrived = session.at_termination if session.terminated is not None else session._count_arrivals()
        else:
            assert session.terminated == (0, "bye"), session.terminated
            arrived = session.at_termination
        assert arrived["calls"] == LOSSY_CALLS and arrived["room_ended"], arrived
        assert list(arrived["sockets"].values()) == [(LOSSY_SOCKET_MESSAGES, True)], arrived


async def status_change(rpcs, wanted, timeout):
    async def first():
        async for item in rpcs:
            if item.get("RoomStatusChanged", {}).get("status") == wanted:
                return
    await asyncio.wait_for(first(), timeout)


JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


async def joined_room(pool, server):
    """A room of the pool joined on the server, with its events read past those of the join itself."""
    room = pool.join_room("gw.example", token_for_port(server.port), parameters=RELAXED)
    rpcs = room.rpcs()
    assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
    await status_change(rpcs, "joined", 5)
    return room, rpcs


async def calls_left_unacknowledged(room, server):
    """Calls 0 to 2 reach the server and are acknowledged; then the server hangs (it takes no packet in) and
    calls 3 to 9 go out unacknowledged. Gives the server's session."""
    for n in range(3):
        room.send_rpc({"SendMessage": {"message": {"n": n}}})
    session = server.sessions[0]
    await server.wait_for(lambda: len(session.messages) == 3)
    await asyncio.sleep(0.3)  # their acknowledgements are back
    assert room.dump()["calls_unacknowledged_at_loss"] == 0
    server.server.datagram_received = lambda data, addr: None
    for n in range(3, 10):
        room.send_rpc({"SendMessage": {"message": {"n": n}}})
    await asyncio.sleep(0.3)
    return session


def numbers(session):
    return [msgpack.unpackb(m["SendMessage"]["message"])["n"] for m in session.messages]


# Calls a connection takes with it: the server hangs (it takes no packet in), the room makes calls while it
# still reads "joined", and the server's port closes. The connection ends with those calls unacknowledged:
# dump() counts them, and they are not sent again, so the server that comes back on the same port sees only
# the calls made after the room joined it.
async def test_calls_a_lost_connection_took_with_it_are_counted_and_not_resent(pair):
    import jorv_voice as jv

    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    back = None
    pool = jv.JorvConnectionPool()
    try:
        room, rpcs = await joined_room(pool, server)
        session = await calls_left_unacknowledged(room, server)
        kill_socket(server)
        await status_change(rpcs, "joining", 20)
        for _ in range(100):  # the ended connection's drain counts them, on the pool's thread
            if room.dump()["calls_unacknowledged_at_loss"]:
                break
            await asyncio.sleep(0.02)
        assert room.dump()["calls_unacknowledged_at_loss"] == 7
        assert numbers(session) == [0, 1, 2]

        back = await MediaServer(after_hello=[JOINED]).start(*pair, port=server.port)
        await status_change(rpcs, "joined", 20)
        room.send_rpc({"SendMessage": {"message": {"n": 10}}})
        await back.wait_for(lambda: any(s.messages for s in back.sessions))
        await asyncio.sleep(0.3)  # anything resent would have come before it
        assert [numbers(s) for s in back.sessions if s.messages] == [[10]]
        assert room.dump()["calls_unacknowledged_at_loss"] == 7
        room.close()
    finally:
        pool.shutdown()
        server.close()
        if back:
            back.close()


# Calls a stopped room stream took with it: the server hangs (it takes no packet in) while the room makes
# calls, asks the room to stop sending on its stream (STOP_SENDING, which the room's transport answers with a
# reset of its sending side), takes packets in again until that reset has arrived (and is acknowledged), and
# then ends its own direction of the room stream, with a finish or a reset. The connection ends with the calls
# never acknowledged: the transport forgets a stream whose both sides are done, so the count must come from
# what it had acknowledged before, not from a stream it no longer knows (which has nothing unacknowledged).
@pytest.mark.parametrize("end", ["fin", "reset"])
async def test_calls_a_stopped_room_stream_took_with_it_are_counted(pair, end):
    import jorv_voice as jv

    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    pool = jv.JorvConnectionPool()
    try:
        room, rpcs = await joined_room(pool, server)
        session = await calls_left_unacknowledged(room, server)
        # aioquic's HTTP/3 layer answers a reset request stream with a QPACK stream cancellation on its decoder
        # stream, which the room takes as a broken server and leaves (RFC 9204 lets a decoder without a
        # dynamic table omit it): this server omits it, so that the connection outlives the stopped stream.
        session.h3._receive_stream_reset = lambda stream_id: None
        session.stop_stream(session.room_stream, 0x10C)
        # Still deaf a moment, so that no copy of the calls the room sent before the stop reached it (a probe
        # queued at the socket) arrives once it listens again; the room's reset comes again with its next probe.
        await asyncio.sleep(0.1)
        del server.server.datagram_received
        await server.wait_for(lambda: (session.room_stream, 0x10C) in session.resets, timeout=20)
        await asyncio.sleep(0.2)  # the acknowledgement of the reset is back
        quic = session.protocol._quic
        if end == "fin":
            quic.send_stream_data(session.room_stream, b"", True)
        else:
            quic.reset_stream(session.room_stream, 0x10C)
        session.protocol.transmit()
        await status_change(rpcs, "joining", 20)
        for _ in range(100):  # the ended connection's drain counts them, on the pool's thread
            if room.dump()["calls_unacknowledged_at_loss"]:
                break
            await asyncio.sleep(0.02)
        dump = room.dump()
        assert numbers(session) == [0, 1, 2]
        assert (dump["calls_unacknowledged_at_loss"], dump["calls_discarded"]) == (7, 0), dump
        room.close()
    finally:
        pool.shutdown()
        server.close()


# A call the room takes in the moment between its connection's end and the room hearing of it: its write
# fails (nothing of it is on the stream), and it is counted as discarded like those still queued. The
# moment is hit by keeping each room's worker busy with calls: the servers hang (they take no packet in),
# their ports close, and one thread sends calls to every room without pause until all of them read
# "joining"; each room's counts must then add up to the calls it was given, exactly. Before the write's
# failure was counted, about one room in three lost one call here, so ROOMS rooms at once show it nearly
# always; made for an idle machine, and the rooms' counts hold whatever the load (the flood only makes the
# moment likelier).
ROOMS = 6


async def test_a_call_taken_as_the_connection_ends_is_counted(pair):
    import jorv_voice as jv

    servers = [await MediaServer(after_hello=[JOINED]).start(*pair) for _ in range(ROOMS)]
    pool = jv.JorvConnectionPool()
    try:
        rooms = [pool.join_room("gw.example", token_for_port(s.port), parameters=RELAXED) for s in servers]
        streams = [room.rpcs() for room in rooms]
        for room, rpcs in zip(rooms, streams):
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            await status_change(rpcs, "joined", 5)
        for server in servers:
            server.server.datagram_received = lambda data, addr: None
        made = [0] * ROOMS
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                for i, room in enumerate(rooms):
                    room.send_rpc({"SendMessage": {"message": {"n": made[i]}}})
                    made[i] += 1

        for server in servers:
            kill_socket(server)
        flooding = threading.Thread(target=flood)
        flooding.start()
        try:
            for rpcs in streams:
                await status_change(rpcs, "joining", 20)
            await asyncio.sleep(0.05)  # calls made while the rooms reconnect
        finally:
            stop.set()
            await asyncio.to_thread(flooding.join)

        def counted():
            return [d["calls_unacknowledged_at_loss"] + d["calls_discarded"] for d in (r.dump() for r in rooms)]
        for _ in range(250):  # the ended connections' drains count their share on the pool's thread
            if counted() == made:
                break
            await asyncio.sleep(0.02)
        assert counted() == made
        assert all(not s.sessions[0].messages for s in servers)
    finally:
        pool.shutdown()
        for server in servers:
            server.close()


# No call the room took goes unaccounted for, whatever the moment: the server hangs (it takes no packet in),
# and a call every millisecond goes on while the room reads "joined", through the connection's end (the
# server's port closes) and while the room reconnects. Each one was either taken by the ended connection
# unacknowledged or discarded by the room for want of a connection (made while it reconnects, or queued
# when its connection ended): the two counts add up to the calls made. Voice sent while the room has no
# connection is counted as discarded, one for one; and so is a call made once the room has closed.
async def test_every_call_the_room_took_is_delivered_or_counted_whatever_the_moment(pair):
    import jorv_voice as jv

    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    pool = jv.JorvConnectionPool()
    try:
        room, rpcs = await joined_room(pool, server)
        session = server.sessions[0]
        server.server.datagram_received = lambda data, addr: None
        made = 0
        stop = asyncio.Event()

        async def calls():
            nonlocal made
            while not stop.is_set():
                room.send_rpc({"SendMessage": {"message": {"n": made}}})
                made += 1
                await asyncio.sleep(0.001)

        calling = asyncio.ensure_future(calls())
        await asyncio.sleep(0.3)
        kill_socket(server)
        await status_change(rpcs, "joining", 20)
        await asyncio.sleep(0.3)  # calls made while the room reconnects
        stop.set()
        await calling

        def counted():
            d = room.dump()
            return d["calls_unacknowledged_at_loss"] + d["calls_discarded"]
        for _ in range(250):  # the ended connection's drain counts its share on the pool's thread
            if counted() >= made:
                break
            await asyncio.sleep(0.02)
        dump = room.dump()
        assert session.messages == [] and counted() == made, (made, dump)
        assert dump["calls_discarded"] > 0 and dump["calls_unacknowledged_at_loss"] > 0, dump

        assert dump["join"] == "pending"  # nothing listens on the port: the room keeps trying
        before = dump["datagrams_discarded"]
        for _ in range(20):
            room.send_datagram(b"\x00" + msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([]) + b"\x01")
        assert room.dump()["datagrams_discarded"] == before + 20

        room.close()
        discarded = room.dump()["calls_discarded"]
        for _ in range(100):  # the worker ends
            if room.dump()["is_closed"]:
                break
            await asyncio.sleep(0.02)
        room.send_rpc({"SendMessage": {"message": {"n": made}}})
        for _ in range(100):
            if room.dump()["calls_discarded"] == discarded + 1:
                break
            await asyncio.sleep(0.02)
        assert room.dump()["calls_discarded"] == discarded + 1
    finally:
        pool.shutdown()
        server.close()
