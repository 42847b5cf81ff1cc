"""Reading a room's streams against the aioquic media server the way programs read with a time-out: a read
that is cancelled (by `wait_for`, `asyncio.timeout` or `Task.cancel`) gives back the item it had taken, so
every room message, datagram and socket message still arrives once and in order. And the datagrams that
a program never reads stay bounded: the oldest go, the newest stay, and the room's dump counts the drops."""
import asyncio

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
        for i in range(n):
            k.send(session, state, i)
            if i % 16 == 15:
                await asyncio.sleep(0)  # paced: the loopback socket drops nothing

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
        while kind == "datagrams" and asyncio.get_running_loop().time() < deadline:
            d = room.dump()
            if d["datagrams_dropped"] + d["datagrams_queued"] >= n:
                break
            await asyncio.sleep(0.05)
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
