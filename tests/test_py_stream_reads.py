"""Reading a room's streams against the aioquic media server the way programs read with a time-out: a read
that is cancelled (by `wait_for`, `asyncio.timeout` or `Task.cancel`) takes nothing from its queue, so
every room message, datagram and socket message still arrives once and in order. And the datagrams that
a program never reads stay bounded: the oldest go, the newest stay, and the room's dump counts the drops."""
import asyncio
import gc
import os
import weakref

import msgpack
import pytest

import jorv_voice as jv
from peers.fixtures import RELAXED, pki, start_server, token_for  # noqa: F401  (pki, start_server: shared fixtures)

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
WAIT = 0.001  # a read's time-out: short enough that many reads are cancelled while items arrive
SOCKET_ADDRESS = (1 << 1) | (1 << 5)  # peer 1, port 1, opened by the peer


# ---- the three streams: how the server sends item i, and which i a received item is --------------------

class Rpcs:
    @staticmethod
    def stream(room):
        return room.rpcs()

    @staticmethod
    def start(session):
        return None

    @staticmethod
    def send(session, state, i):
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb({"n": i})}})

    @staticmethod
    def index(item):
        # Status reports share the stream; they are not ours to count.
        return item["MessageReceived"]["message"]["n"] if "MessageReceived" in item else None


class Datagrams:
    @staticmethod
    def stream(room):
        return room.datagrams()

    @staticmethod
    def start(session):
        return None

    @staticmethod
    def send(session, state, i):
        # A position update whose sender peer id is the index.
        session.send_datagram(bytes([0]) + msgpack.packb(i) + bytes([0x91, 0x91, 2]))

    @staticmethod
    def index(item):
        return item.peer_id


class Sockets:
    @staticmethod
    def stream(room):
        return room.sockets()

    @staticmethod
    def start(session):
        # One reliable socket the peer opens; its messages follow one by one on the same stream.
        return session.open_socket({"address": SOCKET_ADDRESS, "priority": 0, "label": 0}, end=False)

    @staticmethod
    def send(session, stream_id, i):
        m = i.to_bytes(4, "big")
        session.protocol._quic.send_stream_data(stream_id, msgpack.packb(len(m)) + m, False)
        session._transmit()

    @staticmethod
    def index(item):
        return int.from_bytes(item.data, "big")


KINDS = {"rpcs": Rpcs, "datagrams": Datagrams, "sockets": Sockets}


# ---- the ways a program cancels a read: each returns the item, or None when the read was cancelled ------

async def by_wait_for(stream):
    try:
        return await asyncio.wait_for(stream.__anext__(), WAIT)
    except TimeoutError:
        return None


async def by_timeout(stream):
    try:
        async with asyncio.timeout(WAIT):
            return await stream.__anext__()
    except TimeoutError:
        return None


async def by_task_cancel(stream):
    async def read():
        return await stream.__anext__()

    task = asyncio.ensure_future(read())
    done, _ = await asyncio.wait({task}, timeout=WAIT)
    if not done:
        task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return None


STYLES = {"wait_for": by_wait_for, "timeout": by_timeout, "task_cancel": by_task_cancel}

CASES = [(kind, style, 1) for kind in KINDS for style in STYLES] + [(kind, "wait_for", 2) for kind in KINDS]


async def joined_room(pool, server):
    room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
    assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
    return room, await server.wait_session()


@pytest.mark.parametrize("kind, style, readers", CASES)
async def test_cancelled_reads_lose_nothing_and_keep_the_order(start_server, kind, style, readers):
    n = 1000
    k, read = KINDS[kind], STYLES[style]
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, session = await joined_room(pool, server)
        state = k.start(session)
        everything = []
        per_reader = [[] for _ in range(readers)]
        cancelled = [0]

        async def reader(mine):
            stream = k.stream(room)  # several readers: one stream object each, one queue
            while len(everything) < n:
                item = await read(stream)
                if item is None:
                    cancelled[0] += 1
                elif (i := k.index(item)) is not None:
                    everything.append(i)
                    mine.append(i)

        tasks = [asyncio.ensure_future(reader(mine)) for mine in per_reader]
        # Items come in small bursts with pauses of about the reads' time-out, so that reads are often
        # waiting when an item arrives and often cancelled just then.
        for i in range(n):
            k.send(session, state, i)
            if i % 2 == 1:
                await asyncio.sleep(WAIT)
        done, _ = await asyncio.wait(tasks, timeout=30)
        for t in tasks:
            t.cancel()
        assert cancelled[0] > 0  # the case did cancel reads
        assert sorted(everything) == list(range(n)), f"{n - len(set(everything))} of {n} missing"
        for mine in per_reader:
            assert mine == sorted(mine)  # each reader sees the items in the order they came
        if readers == 1:
            assert everything == list(range(n))


# ---- the ways a program awaits a read --------------------------------------------------------------------

async def by_ensure_future(stream):
    return await asyncio.ensure_future(stream.__anext__())


async def by_gather(stream):
    return (await asyncio.gather(stream.__anext__()))[0]


async def after_an_unawaited_read(stream):
    stream.__anext__()  # never awaited: it takes nothing
    return await stream.__anext__()


async def after_a_read_cancelled_before_it_ran(stream):
    task = asyncio.ensure_future(stream.__anext__())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return await stream.__anext__()


AWAITS = [
    lambda s: s.__anext__(), lambda s: anext(s), by_ensure_future, by_gather,
    lambda s: asyncio.shield(s.__anext__()), after_an_unawaited_read, after_a_read_cancelled_before_it_ran,
]


@pytest.mark.parametrize("kind", sorted(KINDS))
async def test_every_way_of_awaiting_a_read_takes_the_next_item(start_server, kind):
    k = KINDS[kind]
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, session = await joined_room(pool, server)
        state = k.start(session)
        stream = k.stream(room)
        got = []
        for n, way in enumerate(AWAITS):
            k.send(session, state, n)
            while True:
                item = await asyncio.wait_for(way(stream), 10)
                if (i := k.index(item)) is not None:
                    got.append(i)
                    break
        assert got == list(range(len(AWAITS)))
        read = stream.__anext__()
        k.send(session, state, len(AWAITS))
        while k.index(item := await read) is None:
            read = stream.__anext__()
        with pytest.raises(RuntimeError):
            await read  # a read is awaited once


async def waiting_read_future(stream):
    """A task reading `stream` while nothing arrives, and a weak reference to the future it waits on."""
    task = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0)  # the read starts and waits
    assert task._fut_waiter is not None
    return task, weakref.ref(task._fut_waiter)


@pytest.mark.parametrize("kind", sorted(KINDS))
async def test_ended_reads_leave_no_future_on_the_loop(start_server, kind):
    # A program that reads with a time-out ends a waiting read again and again: nothing of those reads may
    # stay on the loop, however the read ended (cancelled, thrown into, closed, or handed its item).
    k = KINDS[kind]
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, session = await joined_room(pool, server)
        state = k.start(session)
        stream = k.stream(room)
        while True:  # the room's status reports first
            try:
                await asyncio.wait_for(stream.__anext__(), 0.05)
            except TimeoutError:
                break
        futures = []
        for _ in range(3):
            task, future = await waiting_read_future(stream)
            futures.append(future)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(stream.__anext__(), 0.001)
        for end in ("throw", "close"):
            read = stream.__anext__()
            blocker = read.send(None)
            futures.append(weakref.ref(blocker))
            del blocker
            if end == "throw":
                with pytest.raises(KeyError):
                    read.throw(KeyError("x"))
            else:
                read.close()
            del read
        task, future = await waiting_read_future(stream)
        futures.append(future)
        k.send(session, state, 0)
        while k.index(await asyncio.wait_for(task, 10)) is None:
            task = asyncio.ensure_future(stream.__anext__())
        del task
        gc.collect()
        assert [f() for f in futures] == [None] * len(futures)


# ---- unread datagrams --------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", sorted(KINDS))
async def test_unread_datagrams_stay_bounded_and_the_newest_are_kept(start_server, kind):
    # The program never reads the stream while more items arrive than the datagram queue holds. Datagrams
    # keep the newest, and the dump counts the oldest that went; room and socket messages keep everything.
    k = KINDS[kind]
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, session = await joined_room(pool, server)
        state = k.start(session)
        stream = k.stream(room)
        await asyncio.sleep(0.1)  # the status reports of the join are in
        before = room.dump()
        assert before["datagrams_dropped"] == 0
        n = 9000
        # Paced: the loopback socket drops nothing (paced closer under ThreadSanitizer, whose pool thread
        # reads several times slower).
        pace = 4 if "TSAN_OPTIONS" in os.environ else 16
        for i in range(n):
            k.send(session, state, i)
            if i % pace == pace - 1:
                await asyncio.sleep(0)

        async def delivered():
            # Everything sent is on our side once the last item is: read it, then count what came.
            got = []
            while True:
                item = await stream.__anext__()
                if (i := k.index(item)) is not None:
                    got.append(i)
                    if i == n - 1:
                        return got

        # Every datagram is in before anything is read (reading would make room); the other streams are
        # read to their last item anyway.
        deadline = asyncio.get_running_loop().time() + 20
        arrived = n
        while kind == "datagrams" and asyncio.get_running_loop().time() < deadline:
            d = room.dump()
            arrived = d["datagrams_dropped"] + d["datagrams_queued"]
            if arrived >= n:
                break
            await asyncio.sleep(0.05)
        if arrived < n:
            # The kernel dropped some at the socket (a pool thread that waited for a processor on a loaded
            # machine: 188 of 9000 at a load of 30 on two cores), unseen by the room and maybe the last one:
            # what is queued is read, and the room still kept the newest it got, in order, and counted the rest.
            await asyncio.sleep(1)  # nothing is on its way any more
            d = room.dump()
            arrived, queued = d["datagrams_dropped"] + d["datagrams_queued"], d["datagrams_queued"]
            got = [k.index(await asyncio.wait_for(stream.__anext__(), 10)) for _ in range(queued)]
            assert queued <= arrived <= n and got == sorted(set(got)) and got[-1] >= arrived - 1
            assert room.dump()["datagrams_dropped"] == arrived - queued
            return
        got = await asyncio.wait_for(delivered(), 30)
        dropped = room.dump()["datagrams_dropped"]
        if kind == "datagrams":
            kept = len(got)
            assert kept < n  # bounded
            assert got == list(range(n - kept, n))  # the newest, in order
            assert dropped == n - kept
        else:
            assert got == list(range(n))
            assert dropped == 0


# ---- reads whose loop ends -------------------------------------------------------------------------------

# Run in a subprocess, as a crash there must not take the test run with it. Reads are left waiting on
# several streams when their loop ends, cancelled (asyncio.run) or abandoned with a closed loop; a loop of
# another thread then reads on, and finds nothing stuck behind the reads that went.
LOOP_ENDS = r'''
import asyncio, gc, json, sys, threading
import jorv_voice as jv

PORT = int(sys.argv[1])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(CLAIMS))
POOL = jv.JorvConnectionPool()

def waiting_reads(room):
    # More reads than items arrive meanwhile: most are still waiting, some woken and not yet run.
    return [asyncio.ensure_future(s.__anext__()) for s in (room.rpcs(), room.datagrams()) for _ in range(30)]

async def first():
    room = POOL.join_room("gw.example", TOKEN, parameters=RELAXED)
    assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
    waiting_reads(room)  # cancelled by asyncio.run as it ends
    await asyncio.sleep(0.02)
    return room

room = asyncio.run(first())
loop = asyncio.new_event_loop()
async def abandon():
    waiting_reads(room)
    await asyncio.sleep(0.02)
loop.run_until_complete(abandon())
loop.close()  # its reads are never cancelled: they go with their tasks
gc.collect()

def reader(out):
    async def read():
        for s in (room.rpcs(), room.datagrams()):
            for _ in range(50):
                await asyncio.wait_for(s.__anext__(), 10)
        return "read"
    out.append(asyncio.run(read()))
out = []
t = threading.Thread(target=reader, args=(out,))
t.start()
t.join(60)
assert out == ["read"], out
POOL.shutdown()
'''


async def test_reads_left_waiting_when_their_loop_ends_hold_up_no_other_reader(start_server):
    import os
    import sys
    server = await start_server(after_hello=[JOINED])

    async def push():
        n = 0
        while True:
            for session in server.sessions:
                if session.hello is not None and session.terminated is None:
                    Rpcs.send(session, None, n)
                    Datagrams.send(session, None, n)
            n += 1
            await asyncio.sleep(0.005)

    pusher = asyncio.ensure_future(push())
    try:
        runs = [await asyncio.create_subprocess_exec(
            sys.executable, "-c", LOOP_ENDS, str(server.port), stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT, env=dict(os.environ, PYTHONFAULTHANDLER="1")) for _ in range(3)]
        results = []
        for proc in runs:
            try:
                out, _ = await asyncio.wait_for(proc.communicate(), 90)
            except TimeoutError:
                proc.kill()
                out, _ = await proc.communicate()
            results.append((proc.returncode, out.decode(errors="replace")[-3000:]))
    finally:
        pusher.cancel()
    assert [code for code, _ in results] == [0, 0, 0], "\n\n".join(out for _, out in results)
