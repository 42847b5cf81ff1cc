"""Items of a room's message stream against the aioquic media server, when some are big enough to be built
into Python objects on the module's conversion thread: several readers of one stream are handed the items
in the order they came, also when reads are cancelled meanwhile; and a big message is built off the loop's
thread while the loop and other Python threads run. (Readers on several threads hold the same turn, which
src/channels/channels_test.cpp checks under concurrency: a Python thread can be preempted between being
handed its item and recording it, so the order of their records proves nothing.)"""
import asyncio
import sys
import threading
import time

import msgpack
import pytest

import jorv_voice as jv
from peers.fixtures import RELAXED, pki, start_server, token_for  # noqa: F401  (pki, start_server: shared fixtures)

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
BIG = bytes(range(256)) * 1200  # 300 KB: converted on the conversion thread
COUNT = 10  # message 0 is BIG, 1..9 small


async def joined_room(pool, server):
    room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
    assert await asyncio.wait_for(room.joined(), 30) == (3, "r", "c")
    return room, await server.wait_session(timeout=30)


def send_big_then_small(session):
    session.send_message({"MessageReceived": {"sender_peer_id": 0, "message": BIG}})
    for i in range(1, COUNT):
        session.send_message({"MessageReceived": {"sender_peer_id": i, "message": msgpack.packb(i)}})


def index(item, got):
    """Records the number of a message (status reports are not ours to count)."""
    if "MessageReceived" in item:
        m = item["MessageReceived"]
        assert m["message"] == (list(BIG) if m["sender_peer_id"] == 0 else m["sender_peer_id"])
        got.append(m["sender_peer_id"])


async def read_plain(stream):
    return await stream.__anext__()


async def read_with_time_out(stream):
    # Many of these are cancelled while the big message is being built.
    while True:
        try:
            return await asyncio.wait_for(stream.__anext__(), 0.001)
        except TimeoutError:
            pass


# (readers, one stream object shared by all or one each, how a read is awaited)
CASES = [(2, "shared", read_plain), (2, "own", read_plain), (4, "own", read_with_time_out),
         (3, "shared", read_with_time_out)]


@pytest.mark.parametrize("readers, streams, read", CASES)
async def test_readers_of_one_loop_are_handed_the_items_in_the_order_they_came(start_server, readers, streams, read):
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, session = await joined_room(pool, server)
        shared = room.rpcs()
        got = []

        async def reader():
            stream = shared if streams == "shared" else room.rpcs()
            while len(got) < COUNT:
                index(await read(stream), got)

        tasks = [asyncio.ensure_future(reader()) for _ in range(readers)]
        await asyncio.sleep(0.05)  # every reader waits
        send_big_then_small(session)
        await asyncio.wait(tasks, timeout=30, return_when=asyncio.FIRST_COMPLETED)
        for t in tasks:
            t.cancel()
        assert got == list(range(COUNT))
        room.close()


async def test_a_big_message_is_built_off_the_loop_while_python_threads_run(start_server):
    # The message builds 3 M int objects; the interpreter's count of allocated blocks shows how far that
    # has come. Samples taken part-way, by the loop's own ticker and by another Python thread, prove that
    # the building runs on a thread other than the loop's and yields the GIL now and then.
    n = 3_000_000
    if sys.getallocatedblocks() == 0:
        pytest.skip("this interpreter does not count its allocated blocks")
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, session = await joined_room(pool, server)
        rpcs = room.rpcs()
        # Counted before the message is sent: its building may start before the read below asks for it.
        before = sys.getallocatedblocks()
        session.send_message({"MessageReceived": {"sender_peer_id": 1,
                                                  "message": msgpack.packb([1000 + i % 60000 for i in range(n)])}})
        by_loop, by_thread = [], []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                by_thread.append(sys.getallocatedblocks())
                time.sleep(0.0005)

        async def tick():
            while True:
                by_loop.append(sys.getallocatedblocks())
                await asyncio.sleep(0.0005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        ticker = asyncio.ensure_future(tick())
        try:
            while True:
                item = await asyncio.wait_for(rpcs.__anext__(), 60)
                if "MessageReceived" in item:
                    after = sys.getallocatedblocks()
                    break
        finally:
            stop.set()
            ticker.cancel()
            await asyncio.to_thread(sampler.join)
        value = item["MessageReceived"]["message"]
        assert len(value) == n and value[-1] == 1000 + (n - 1) % 60000
        # The value's n ints were made in between (a few hundred other objects may have been freed meanwhile).
        assert after - before >= n - n // 100

        def part_way(samples):
            return [s for s in samples if before + n // 20 < s < before + n - n // 20]

        assert len(part_way(by_loop)) >= 2, "the loop did not run while the message was built"
        assert len(part_way(by_thread)) >= 2, "no other Python thread ran while the message was built"
        room.close()
