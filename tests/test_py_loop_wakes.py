"""The pool thread's hand-over to the asyncio loop: items that reach the loop while it is still busy with
earlier ones wait for it without waking it again. The loop's eventfd is read once per wake, so the reads of
the loop's thread (the kernel's per-thread count, /proc/thread-self/io) count its wakes.

The media server runs on a thread and loop of its own here, so that it can send while the tested loop is
busy."""
import asyncio
import gc
import os
import sysconfig
import threading
import time
import weakref

import msgpack
import pytest

import jorv_voice as jv
from peers.clock import TIME_SCALE
from peers.fixtures import RELAXED, token_for
from peers.fixtures import pki  # noqa: F401  (a fixture)
from peers.media_server import MediaServer

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


class ThreadReads:
    """The read calls of the thread that made it, from then on (each look is one call, counted after it)."""

    def __init__(self):
        self.fd = os.open("/proc/thread-self/io", os.O_RDONLY)
        self.start = self.now() + 1

    def now(self):
        text = os.pread(self.fd, 4096, 0).decode()
        return next(int(line.split()[1]) for line in text.splitlines() if line.startswith("syscr:"))

    def since(self):
        reads = self.now() - self.start
        os.close(self.fd)
        return reads


def datagram(i):
    """A position update whose sender peer id is i."""
    return bytes([0]) + msgpack.packb(i) + bytes([0x91, 0x91, 2])


class ServerThread:
    """A media server on a thread with its own asyncio loop."""

    def __init__(self, pki):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = self.run(MediaServer(after_hello=[JOINED]).start(*pki["good"]))

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(30)

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture
def server_thread(pki):  # noqa: F811
    if not os.path.exists("/proc/thread-self/io"):
        pytest.skip("the kernel keeps no per-thread I/O counts")
    s = ServerThread(pki)
    yield s
    s.close()


class OwnCallSoon(asyncio.SelectorEventLoop):
    """A loop with a call_soon of its own, as loops of other frameworks have: the hand-over schedules through
    it rather than through the ready queue of asyncio's own loops."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def call_soon(self, callback, *args, context=None):
        self.calls += 1
        return super().call_soon(callback, *args, context=context)


class OwnFutures(asyncio.SelectorEventLoop):
    """A loop whose futures are its own: the reads wait on what its create_future makes."""

    def __init__(self):
        super().__init__()
        self.futures = 0

    def create_future(self):
        self.futures += 1
        return super().create_future()


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, OwnCallSoon, OwnFutures],
                         ids=["asyncio", "own_call_soon", "own_futures"])
def test_items_that_arrive_while_the_loop_is_busy_cost_no_further_wake(server_thread, make_loop):
    loop = make_loop()
    try:
        loop.run_until_complete(items_while_busy(server_thread))
        if isinstance(loop, OwnFutures):
            assert loop.futures >= 20  # at least each reader's wait for its datagram
    finally:
        loop.close()
    loop_ref = weakref.ref(loop)
    del loop
    gc.collect()
    assert loop_ref() is None, "the loop outlives its use: something of the hand-over holds it"


async def items_while_busy(server_thread):
    # The loop's work on each item is a time.sleep (the GIL released, so that the server's thread sends),
    # which neither a loaded machine nor the emulated lane's time scale stretches; the server sends each
    # datagram once the loop has begun its work on the one before. So each arrives while the loop is busy,
    # however slowly the server's thread or the pool thread runs, as long as the datagram's way from the
    # server to the loop (the loopback path and the pool thread's turn, well under a millisecond on an idle
    # machine) takes less than `busy`: made for a load of 30 on two cores, where a thread now and then waits
    # tens of milliseconds for its turn, and for the emulated lane (scaled: some ten times slower there).
    # On a free-threaded interpreter the server's thread runs beside the loop's, slower, and with the machine
    # at a load of 7-11 on 8 processors 50 ms of work did not cover a datagram's way (14 wakes for 20, where
    # the same build with the GIL on woke the loop once); 200 ms holds there.
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    n, busy = 20, (0.2 if free_threaded else 0.05) * TIME_SCALE
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server_thread.server), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 10)
        session = server_thread.run(server_thread.server.wait_session())
        got, everything = [], asyncio.Event()
        working = [threading.Event() for _ in range(n)]  # set when the loop begins its work on item i

        async def reader():
            stream = room.datagrams()  # one stream object each, one queue: each datagram wakes one reader
            while True:
                item = await stream.__anext__()
                got.append(item.peer_id)
                working[len(got) - 1].set()
                time.sleep(busy)
                if len(got) == n:
                    everything.set()

        readers = [asyncio.ensure_future(reader()) for _ in range(n)]
        await asyncio.sleep(0.05)  # every reader waits

        async def send():
            for i in range(n):
                session.send_datagram(datagram(i))
                if i + 1 < n:
                    await asyncio.get_running_loop().run_in_executor(None, working[i].wait, 30)

        reads = ThreadReads()
        sent = asyncio.run_coroutine_threadsafe(send(), server_thread.loop)
        await asyncio.wait_for(everything.wait(), 30)
        wakes = reads.since()
        sent.result(10)
        for r in readers:
            r.cancel()
        assert sorted(got) == list(range(n))
        # The first datagram wakes the loop; the others arrive while it works through the earlier ones (a
        # little slack for a datagram held up longer than the work on the one before).
        assert wakes <= 3, f"{wakes} wakes of the loop for {n} datagrams that arrived while it was busy"
