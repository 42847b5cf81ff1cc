"""A room under load against the aioquic media server: calls and room messages both ways at once, and a burst
of echoed datagrams, arrive complete and in order, a burst of calls (also through a lossy relay) reaches the
kernel in a send call per turn, a burst of echoed calls is read many packets per wake-up of the pool's thread
while a quick exchange of calls is not held up by its rests, a call that is no valid command is refused at the call and
costs nothing else, nor does one whose message is larger than a room accepts, rooms that end (or reconnect) give their connections and sockets back, and a media server
that dies is left well before the idle time-out and joined again when it returns."""
import asyncio
import contextlib
import itertools
import os
import shutil
import signal
import subprocess
import sys
import sysconfig

import msgpack
import pytest

import jorv_voice as jv
from peers.clock import EMULATED, EMULATED_REASON
from peers.fixtures import RELAXED, machine_loaded, next_event, pair, pki, restartable_port, start_server, token_for  # noqa: F401  (pair, pki, start_server: shared fixtures)
from peers.media_server import MediaServer
from peers.relay import LossyRelay
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
# Under ThreadSanitizer (make tsan-py) the pool's thread also sleeps on the runtime's own locks (its
# allocator's, its threads' and its traces' registries, shared with every instrumented thread), so a count
# of its sleeps there is partly the sanitizer's; its system calls stay the module's and are checked there
# too. The slowest transfers get a longer time limit there.
THREAD_SANITIZED = "TSAN_OPTIONS" in os.environ


def open_fds():
    return len(os.listdir("/proc/self/fd"))


async def statuses_until(rpcs, last, timeout=10):
    """The status reports of the rpcs stream up to (and including) the first one with status `last`."""
    seen = []

    async def loop():
        async for item in rpcs:
            if "RoomStatusChanged" in item:
                seen.append(item["RoomStatusChanged"]["status"])
                if seen[-1] == last:
                    return seen
    return await asyncio.wait_for(loop(), timeout)


async def test_calls_and_room_messages_both_ways_lose_nothing(start_server):
    n = 2000
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        rpcs = room.rpcs()
        assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
        session = await server.wait_session()

        received = []

        async def collect():
            async for item in rpcs:
                if "MessageReceived" in item:
                    received.append(item["MessageReceived"]["message"]["n"])
                    if len(received) == n:
                        return

        collector = asyncio.ensure_future(collect())

        async def server_sends():
            for i in range(n):
                session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb({"n": i})}})
                if i % 8 == 7:
                    await asyncio.sleep(0)

        async def client_sends():
            for i in range(n):
                room.send_rpc({"SendMessage": {"message": {"n": i}}})
                if i % 8 == 7:
                    await asyncio.sleep(0)

        await asyncio.gather(server_sends(), client_sends())
        try:
            await server.wait_for(lambda: len(session.messages) >= n, 15)
            await asyncio.wait_for(asyncio.shield(collector), 15)
        except asyncio.TimeoutError:
            pass
        collector.cancel()
        got_calls = [msgpack.unpackb(m["SendMessage"]["message"])["n"] for m in session.messages]
        assert (len(got_calls), len(received)) == (n, n)
        assert got_calls == list(range(n))
        assert received == list(range(n))
        # One connection all along: nothing was lost to a reconnect.
        assert len(server.sessions) == 1


async def test_a_burst_of_small_calls_leaves_in_full_packets_whole_and_in_order(start_server):
    # 100-byte calls queued by the program in one go: the room takes them in one turn of the pool's thread
    # and the connection flushes once after it, so the packets are full but for a few (1452 bytes on loopback,
    # which the path-MTU search reaches during the join), where one packet per call or per few calls was sent.
    n = 1000
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
        session = await server.wait_session()
        room.send_rpc({"SendMessage": {"message": {"n": -1}}})
        await server.wait_for(lambda: len(session.messages) == 1, 10)
        await asyncio.sleep(0.2)  # the server's acknowledgements are in
        before = (room.stats.udp_tx_datagrams, room.stats.udp_tx_bytes)
        for i in range(n):
            room.send_rpc({"SendMessage": {"message": {"n": i, "pad": "x" * 70}}})
        await server.wait_for(lambda: len(session.messages) == n + 1, 15)
        packets, sent = room.stats.udp_tx_datagrams - before[0], room.stats.udp_tx_bytes - before[1]
        got = [msgpack.unpackb(m["SendMessage"]["message"])["n"] for m in session.messages[1:]]
        assert got == list(range(n))
        # The pool's thread takes the calls queued when its turn comes: where the loop that queues them is
        # slow beside it, it sends a part of the burst before the rest is queued, in packets of a call or two.
        # Mostly the packets are full: 83 or 84 where 85 full ones would do, up to 1.15 times (bound 1.3).
        # The looser bound is made for a load of 30 on two cores (three copies of the suite beside it), where
        # 2 or 3 runs in 24 sent 105 to 182 packets where 86 or 87 full ones would do, up to 100 of them with
        # a single call (2.1 times). Under ThreadSanitizer the loop queues the calls several times slower
        # beside a pool thread that sends as they come (1.36 times seen beside other lanes). A packet per call
        # (11 times) or per four calls (3 times) still fails both.
        bound = 2.5 if machine_loaded() else 1.6 if THREAD_SANITIZED else 1.3
        assert packets <= bound * -(-sent // 1400) + 4, (packets, sent, os.getloadavg())


def pool_thread_ids():
    ids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() == "jorv connection":
                    ids.append(task)
        except OSError:
            continue
    return ids


SENDS = ("sendto", "sendmsg", "sendmmsg")


class SendCalls:
    """The system calls of `calls` (by default the sends: sendto, sendmsg, sendmmsg) the given threads make while
    the block runs, as the kernel's tracepoints count them (perf): `count` in all, `counts` by call; `count`
    stays None where perf cannot count them."""

    def __init__(self, tids, calls=SENDS, where=None):
        """where: a condition on the calls' arguments (perf's tracepoint filter), for a single call."""
        self.tids = tids
        self.EVENTS = tuple(f"syscalls:sys_enter_{c}" for c in calls)
        self.where = () if where is None else ("--filter", where)
        self.count = None
        self.counts = None
        self.why = "perf is not installed"
        self.perf = None

    async def __aenter__(self):
        if EMULATED:
            self.why = EMULATED_REASON
        elif shutil.which("perf"):
            self.perf = subprocess.Popen(["perf", "stat", "-x,", "-e", ",".join(self.EVENTS), *self.where, "-t",
                                          ",".join(self.tids)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            await asyncio.sleep(0.5)  # attached
            if self.perf.poll() is not None:
                self.why = f"perf cannot count system calls here: {self.perf.stderr.read().strip()}"
                self.perf = None
        return self

    async def __aexit__(self, *exc):
        if self.perf is None:
            return
        self.perf.send_signal(signal.SIGINT)
        _, err = await asyncio.to_thread(self.perf.communicate)
        counts = {line.split(",")[2]: line.split(",")[0] for line in err.splitlines() if line.count(",") >= 2}
        if all(counts.get(e, "").isdigit() for e in self.EVENTS):
            self.counts = {e.split("sys_enter_")[1]: int(counts[e]) for e in self.EVENTS}
            self.count = sum(self.counts.values())
        else:
            self.why = f"perf counted no system calls: {err.strip()}"


@pytest.mark.parametrize("loss", [0.0, 0.1])
async def test_a_burst_of_calls_takes_a_send_call_per_turn_not_per_packet(pair, loss):
    # 1,000 calls of 100 bytes through a relay that loses none or a tenth of the packets each way: every call
    # reaches the server once, in order, and the pool's thread hands the packets of each of its turns to the
    # kernel together (the first flight of a burst is tens of packets), where one call per packet was made.
    n = 1000
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    relay = await LossyRelay(server.port, loss=loss).start()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            session = await server.wait_session()
            room.send_rpc({"SendMessage": {"message": {"n": -1}}})
            await server.wait_for(lambda: len(session.messages) == 1, 20)
            async with SendCalls(pool_thread_ids()) as calls:
                before = room.stats.udp_tx_datagrams
                for i in range(n):
                    room.send_rpc({"SendMessage": {"message": {"n": i, "pad": "x" * 70}}})
                await server.wait_for(lambda: len(session.messages) == n + 1, 30)
                packets = room.stats.udp_tx_datagrams - before
        got = [msgpack.unpackb(m["SendMessage"]["message"])["n"] for m in session.messages[1:]]
        assert got == list(range(n))
        if calls.count is None:
            pytest.skip(calls.why)
        # One call per packet is the fault. An idle machine makes well under one call per two packets; made
        # for a load of 30 on two cores, where the turns are shorter and their flights smaller (up to 0.67
        # calls per packet seen).
        assert calls.count <= 0.8 * packets, (calls.count, packets)
    finally:
        relay.close()
        server.close()


def voluntary_switches(tids):
    total = 0
    for tid in tids:
        with open(f"/proc/self/task/{tid}/status") as f:
            total += int(next(line for line in f if line.startswith("voluntary_ctxt_switches")).split()[1])
    return total


def server_python():
    """The interpreter and environment of the echo server, a peer whose own speed the counts here are not
    about. On a free-threaded interpreter aioquic and msgpack run as pure Python, several times slower: its
    echoes trickle in and the pool thread sleeps for a few each (718-1,422 sleeps for 3,000 echoes measured on
    3.13t, against at most 900; 475-525 with the server on .venv's). There the server runs on .venv's
    interpreter when there is one."""
    venv_python = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), ".venv", "bin", "python")
    if sysconfig.get_config_var("Py_GIL_DISABLED") and os.path.exists(venv_python):
        return venv_python, {k: v for k, v in os.environ.items() if k not in ("PYTHON_GIL", "PYTHONPATH")}
    return sys.executable, None


class EchoServer:
    """The echo server's process: `sends()` gives the times (CLOCK_MONOTONIC ns) of the UDP datagrams it sent since
    the last call."""

    def __init__(self, proc):
        self.proc = proc

    async def sends(self):
        self.proc.send_signal(signal.SIGUSR1)
        while True:
            line = (await asyncio.wait_for(self.proc.stdout.readline(), 10)).split()
            if line[:1] == [b"sends"]:
                return [int(t) for t in line[1:]]


@contextlib.asynccontextmanager
async def echoing_room(pki):
    """A room joined on an aioquic server in a process of its own (as a real server is: the client's pool and
    loop do not share a CPU with it) that echoes each call; yields the room, its rpcs stream and the server
    (EchoServer), with one call echoed already."""
    script = os.path.join(os.path.dirname(__file__), "peers", "media_server.py")
    python, env = server_python()
    proc = await asyncio.create_subprocess_exec(
        python, script, "--cert", pki["good"][0], "--key", pki["good"][1], "--joined", "--echo", "--send-times",
        stdout=asyncio.subprocess.PIPE, env=env, limit=1 << 20)  # a line of send times: some 20 bytes a packet
    try:
        port = int((await asyncio.wait_for(proc.stdout.readline(), 20)).split()[1])
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            rpcs = room.rpcs()
            room.send_rpc({"SendMessage": {"message": {"n": -1}}})
            await next_echo(rpcs)
            yield room, rpcs, EchoServer(proc)
            room.close()
    finally:
        proc.kill()
        await proc.wait()


# The pool's thread gathers packets into a wait only while they come at least this fast (per millisecond,
# measured over a window as long as a voice frame); slower, it reads each packet as it comes, which keeps a
# lone packet's latency low, and a packet that comes alone costs a wake-up of its own.
GATHERING_PACE = 1.5
PACE_WINDOW_NS = 20_000_000


def share_at_gathering_pace(times):
    """The share of the packets sent at `times` (ns, ascending) that came at the gathering pace: with at least
    GATHERING_PACE a millisecond in the window that ends with them."""
    least = GATHERING_PACE * PACE_WINDOW_NS / 1e6
    first = fast = 0
    for i, t in enumerate(times):
        while times[first] < t - PACE_WINDOW_NS:
            first += 1
        fast += i - first + 1 >= least
    return fast / max(len(times), 1)


async def next_echo(rpcs):
    while True:
        item = await asyncio.wait_for(anext(rpcs), 10)
        if "SendMessage" in item:
            return msgpack.unpackb(bytes(item["SendMessage"]["message"]))["n"]


async def echoed_burst(pki, n):
    """n calls of 100 bytes sent at once to a fresh room's echo server: the echoes' numbers as they came, the
    pool thread's sleeps meanwhile, the server's send times and the pool thread's sends and receives
    (SendCalls)."""
    async with echoing_room(pki) as (room, rpcs, server):
        tids = pool_thread_ids()
        async with SendCalls(tids, SENDS + ("recvmmsg", "recvmsg", "recvfrom")) as calls:
            await server.sends()
            sleeps = voluntary_switches(tids)
            for i in range(n):
                room.send_rpc({"SendMessage": {"message": {"n": i, "pad": "x" * 70}}})
            got = [await next_echo(rpcs) for _ in range(n)]
            sleeps = voluntary_switches(tids) - sleeps
        arrivals = await server.sends()
    return got, sleeps, arrivals, calls


def burst_counts_over(n, sleeps, arrivals, calls):
    """What of a burst's counts (echoed_burst) is over its bound; empty where all keep theirs."""
    # The pool thread's sleeps count every wait of it: a wake-up for packets, and those for its timers, for the
    # calls the loop's thread hands it and for the locks it shares with that thread. How many packets a
    # wake-up can take is the server's doing: the echo server (Python, in a process of its own) answers each
    # of our packets as it gets to it, so where its processor is taken it answers in dribbles, a packet or
    # two every few milliseconds, and the thread wakes for each dribble, as it should: a packet that comes
    # alone is read at once. The server's send times tell which it was. The tight bound holds where nine in
    # ten echoes came at the pace the thread gathers at, on a machine half idle at least: two cores of their
    # own, alone or beside two more copies, show 0.04 to 0.20 sleeps per echo (bound: 0.3), and a thread that
    # wakes as each packet comes, gathering none, 0.52 to 0.74 there (with 0.95 of the echoes at that pace).
    # The loose bound is made for echoes that dribbled (the server on a busy core, the client on an idle one:
    # 0.14 to 0.42 per echo, with 0.44 to 0.71 of the echoes at that pace) and for a load of 30 on two
    # cores (three copies of the suite beside it: up to 0.52 per echo); it still tells a thread that sleeps
    # once for each echo. A loaded machine gets the loose bound whatever the pace: at a load of 7 on 8
    # processors 0.46 per echo were seen on the free-threaded interpreter, whose pool and loop threads share
    # the processors with the server. Under ThreadSanitizer the thread also sleeps on the sanitizer's own
    # locks, and under emulation the count is the emulator's.
    over = []
    loaded = machine_loaded()
    together = share_at_gathering_pace(arrivals)
    if not (EMULATED or THREAD_SANITIZED) and sleeps > n * (0.75 if loaded or together < 0.9 else 0.3):
        over.append(("sleeps", sleeps, f"{together:.2f} of {len(arrivals)} packets at the gathering pace"))
    if calls.count is not None:
        # The packets follow the calls as the pool thread gets them: held between dribbles, it sends fuller
        # packets less often. A load of 30 on two cores showed 0.51 packets up per call (bound 0.75 there,
        # 0.35 on a machine half idle); a thread that sends a packet for each call still fails both.
        sends = sum(calls.counts[c] for c in SENDS)
        if sends > n * (0.75 if loaded else 0.35) or calls.count - sends > n * (0.9 if loaded else 0.45):
            over.append(("calls", calls.counts))
    return over


async def test_a_burst_of_echoed_calls_is_read_and_acknowledged_many_packets_at_a_time(pki):
    # 3,000 calls of 100 bytes echoed by a server that sends about a packet per echo: the echoes come back
    # whole and in order, and the pool's thread reads them many packets per wake-up (one receive call, one
    # acknowledgement, one sleep for many packets), where it read them one or two at a time, each with a
    # receive call, an acknowledgement-only packet and a sleep of its own.
    # A burst's counts are the machine's as much as ours: on a machine that ran the rest of the suite just
    # before, one showed 0.33 sleeps per echo with 0.96 of the echoes at the gathering pace, where tens of
    # bursts on the same tree beside it showed 0.08 to 0.16. So a burst over its bounds is followed by another
    # in a fresh pool, up to three, and the test fails when none keeps them: a thread that gathers nothing is
    # over them every time.
    n = 3000
    tries = []
    for _ in range(3):
        got, sleeps, arrivals, calls = await echoed_burst(pki, n)
        assert got == list(range(n))
        tries.append(burst_counts_over(n, sleeps, arrivals, calls))
        if not tries[-1]:
            break
    assert not tries[-1], (tries, os.getloadavg())
    if calls.count is None:
        pytest.skip(calls.why)


async def test_a_quick_exchange_of_calls_is_not_held_up_by_rests(pki):
    # Each call sent when the last one's echo arrived: as many packets a millisecond as a burst brings, but
    # the pool's thread gathers nothing by resting (the server waits for the next call), so it stops trying
    # after a few rests instead of delaying every answer. Where its ring is its wait, it does not rest but
    # may gather (a wait that asks the ring for more than one completion, for up to 2 ms): the same holds of
    # those waits, which bring the call's echo and its acknowledgement (two packets) and no more.
    n = 600
    async with echoing_room(pki) as (room, rpcs, _):
        tids = pool_thread_ids()
        async with SendCalls(tids, ("nanosleep", "clock_nanosleep")) as rests:
            async with SendCalls(tids, ("io_uring_enter",), where="min_complete > 1") as gathering:
                for i in range(n):
                    room.send_rpc({"SendMessage": {"message": {"n": i}}})
                    assert await next_echo(rpcs) == i
    if rests.count is None:
        pytest.skip(rests.why)
    assert rests.count <= n // 20, rests.counts
    if gathering.count is not None:
        assert gathering.count <= n // 20, gathering.counts


async def test_a_burst_of_echoed_datagrams_read_late_arrives_whole_and_in_order(start_server):
    # Datagrams sent in a burst and echoed, with room messages mixed in, while the application reads
    # nothing: every one of them reaches it later, in order.
    import numpy as np
    n = 300
    server = await start_server(after_hello=[JOINED], echo=True)
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 * 7) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    payloads = [item[0] for item in iter(enc.pop, None)][:n]
    assert len(payloads) == n
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        rpcs = room.rpcs()
        datagrams = room.datagrams()
        await asyncio.wait_for(room.joined(), 10)
        session = await server.wait_session()
        for i, p in enumerate(payloads):
            room.send_datagram(p)
            if i % 50 == 0:
                session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb({"n": i})}})
        await server.wait_for(lambda: len(session.datagrams) >= n)
        await asyncio.sleep(0.2)  # the echoes pile up on our side
        got = [await asyncio.wait_for(datagrams.__anext__(), 10) for _ in range(n)]
        # Our sends carry sender 0, which goes out as the own peer id (3).
        assert [bytes(g.data) for g in got] == [p[:2] + b"\x03" + p[3:] for p in payloads]

        async def messages():
            seen = []
            async for item in rpcs:
                if "MessageReceived" in item:
                    seen.append(item["MessageReceived"]["message"]["n"])
                    if len(seen) == n // 50:
                        return seen
        assert await asyncio.wait_for(messages(), 10) == list(range(0, n, 50))
        assert len(server.sessions) == 1


@pytest.mark.parametrize("rpc, text", [
    ({"Unknown": {}}, "Unknown"),
    (5, "expected value"),
    ({"SendMessage": {}}, "message"),
    ("SendMessage", ""),
])
async def test_an_invalid_call_is_refused_and_costs_nothing(start_server, rpc, text):
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        rpcs = room.rpcs()
        await asyncio.wait_for(room.joined(), 10)
        session = await server.wait_session()
        room.send_rpc({"SendMessage": {"message": {"n": 0}}})
        with pytest.raises(jv.JorvError) as e:
            room.send_rpc(rpc)
        assert e.value.args[0].startswith("invalid rpc format: ") and text in e.value.args[0]
        for i in range(1, 50):
            room.send_rpc({"SendMessage": {"message": {"n": i}}})
        await server.wait_for(lambda: len(session.messages) >= 50)
        assert [msgpack.unpackb(m["SendMessage"]["message"])["n"] for m in session.messages] == list(range(50))
        room.close()
        # Joining (initial connect), closed: no reconnect in between.
        assert await statuses_until(rpcs, "closed") == ["joining", "joined", "closed"]
        assert len(server.sessions) == 1


async def test_values_larger_than_a_room_accepts_are_refused_at_the_call(start_server):
    # A message must reach the other peers inside one frame of their room stream (16 MiB, less 1 KiB for the
    # event around it). The largest that fits arrives whole; one byte more is refused by send_rpc, naming
    # the limit, and nothing reaches the server (the receiving rooms would drop their connections over it).
    #
    # Measuring such a value holds this loop, and with it the server, for about 0.2 s, 3 s under
    # ThreadSanitizer and up to 10 s there on a loaded machine (three copies of this file on two cores). Our
    # connections send no keep-alives and end after 30 s in which nothing arrives, so the rooms exchange a
    # call through the server after each refusal, and the receiver calls every few seconds while the big
    # message goes up: no stretch of silence comes near the idle time-out (back to back, the three refusals
    # and the big send held the loop for 31-35 s there, and a connection ended with the message in it).
    limit = 16 * 2**20 - 1024
    server = await start_server(relay=True)
    async with jv.JorvConnectionPool() as pool:
        sender, receiver = (pool.join_room("gw.example", token_for(server), parameters=RELAXED) for _ in range(2))
        streams = [sender.rpcs(), receiver.rpcs()]
        await asyncio.wait_for(asyncio.gather(sender.joined(), receiver.joined()), 10)

        async def exchange(n):
            """Each room sends the number n and reads the other's: both connections heard the server just now."""
            for room in (sender, receiver):
                room.send_rpc({"SendMessage": {"message": n}})
            for stream in streams:
                assert (await next_event(stream, "MessageReceived", timeout=60))["message"] == n

        async def receiver_calls():
            for n in itertools.count(100):
                await asyncio.sleep(5)
                receiver.send_rpc({"SendMessage": {"message": n}})

        for n, rpc in enumerate(({"SendMessage": {"message": "x" * (limit - 4)}},
                                 {"ChangeSelf": {"user_data": "x" * (limit - 4)}},
                                 {"SendMessage": {"peer_ids": [], "message": ["x" * (limit // 2), "y" * (limit // 2)]}})):
            with pytest.raises(jv.JorvError, match=rf"^(message|user_data) of (at least )?\d+ bytes is larger than a room "
                                                   rf"accepts \({limit} bytes\)$"):
                sender.send_rpc(rpc)
            await exchange(n)
        sender.send_rpc({"SendMessage": {"message": "x" * (limit - 5)}})  # a str 32: 5 bytes of header
        calls = asyncio.ensure_future(receiver_calls())
        try:
            # Through the aioquic relay, which runs on this loop: about 4 s, 13-19 s under ThreadSanitizer
            # (whose runtime also takes every allocation of the interpreter's) and 20-32 s there with three
            # copies of the file on two cores; the limit is the sanitizer's, with room for a heavier load.
            got = await next_event(streams[1], "MessageReceived", timeout=240 if THREAD_SANITIZED else 60)
        finally:
            calls.cancel()
        assert got["message"] == "x" * (limit - 5)
        # Of the calls, only the exchanged numbers and the one message that fits reached the server.
        values = [msgpack.unpackb(m["SendMessage"]["message"]) if "SendMessage" in m else m
                  for s in server.sessions for m in s.messages]
        assert [v for v in values if not isinstance(v, int)] == [got["message"]]
        sender.close()
        receiver.close()


async def test_ended_rooms_and_reconnects_release_their_connections(start_server):
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        token = token_for(server)

        async def one_room(reconnects=0):
            room = pool.join_room("gw.example", token, parameters=RELAXED)
            rpcs = room.rpcs()
            await asyncio.wait_for(room.joined(), 10)
            for _ in range(reconnects):
                count = len(server.sessions)
                await server.wait_for(lambda: server.sessions[-1].hello is not None)
                # A room message that cannot be decoded ends the connection on our side only: the room
                # reconnects while the old QUIC connection is still up.
                server.sessions[-1].send_message(b"\xc1", raw=True)
                await server.wait_for(lambda: len(server.sessions) > count and server.sessions[-1].hello is not None)
            await statuses_until(rpcs, "joined") if reconnects else None
            room.close()
            await statuses_until(rpcs, "closed")

        silent = await start_server(answer=lambda hello: "silent")

        async def given_up():
            # The server never answers the hello: the room is closed while its attempt waits.
            count = len(silent.sessions)
            room = pool.join_room("gw.example", token_for(silent), parameters=RELAXED)
            rpcs = room.rpcs()
            await silent.wait_session(count)
            room.close()
            assert await statuses_until(rpcs, "closed") == ["joining", "closed"]

        await one_room()
        await given_up()
        baseline = open_fds()
        for i in range(200):
            await one_room(reconnects=1 if i % 20 == 0 else 0)
            if i % 10 == 0:
                await given_up()
        await asyncio.sleep(0.2)
        # Ended rooms leave nothing behind; the pool's own thread and runtime stay.
        assert open_fds() <= baseline + 8, (baseline, open_fds())
        # Every connection we dropped was closed towards the server as well.
        for s in (server, silent):
            await s.wait_for(lambda: all(x.terminated is not None for x in s.sessions), 10)


async def start_server_process(pki, port=0):
    """The media server in a process of its own (so that it can die), answering every hello with Joined."""
    script = os.path.join(os.path.dirname(__file__), "peers", "media_server.py")
    cert, key = pki["good"]
    proc = await asyncio.create_subprocess_exec(
        sys.executable, script, "--cert", cert, "--key", key, "--port", str(port), "--joined",
        stdout=asyncio.subprocess.PIPE)
    line = await asyncio.wait_for(proc.stdout.readline(), 20)
    return proc, int(line.split()[1])


# What the application sends while the server is gone: room calls (stream data, retransmitted) or voice
# datagrams (never retransmitted); either way the kernel answers every packet with "port unreachable".
def voice(n):
    import numpy as np
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 * n // 50) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    return [item[0] for item in iter(enc.pop, None)]


TRAFFIC = {
    "calls": lambda room, n: room.send_rpc({"SendMessage": {"message": {"n": n}}}),
    "datagrams": lambda room, n, voice=voice(50): room.send_datagram(voice[n % len(voice)]),
}


@pytest.mark.parametrize("traffic", sorted(TRAFFIC))
async def test_a_server_that_died_is_left_before_the_idle_timeout_and_joined_again(pki, traffic):
    # The connection's idle time-out is 30 s: leaving "joined" within half of it shows that the refused
    # packets ended the connection, not the time-out.
    proc, port = await start_server_process(pki, restartable_port())
    token = token_for_port(port)
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token, parameters=RELAXED)
            rpcs = room.rpcs()
            await statuses_until(rpcs, "joined")

            async def send():
                n = 0
                while True:
                    TRAFFIC[traffic](room, n)
                    n += 1
                    await asyncio.sleep(0.01)

            sender = asyncio.ensure_future(send())
            await asyncio.sleep(0.3)
            proc.send_signal(signal.SIGKILL)
            await proc.wait()
            assert await statuses_until(rpcs, "joining", timeout=15) == ["joining"]
            assert room.dump()["join"] != "joined"
            proc, _ = await start_server_process(pki, port)
            await statuses_until(rpcs, "joined", timeout=15)
            sender.cancel()
            room.close()
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()


async def test_a_joined_event_with_deeply_nested_members_joins(start_server):
    # The server's "Joined" may carry members nested deeper than a default JSON reader goes (the peers' user
    # data nests up to 1024 levels): the room still joins, and the event reaches the stream whole.
    deep = 0
    for _ in range(300):
        deep = [deep]
    joined = {"Joined": dict(JOINED["Joined"], peers=deep)}
    server = await start_server(after_hello=[joined])
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
        rpcs = room.rpcs()
        assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")

        async def first_joined():
            async for item in rpcs:
                if "Joined" in item:
                    return item

        assert await asyncio.wait_for(first_joined(), 10) == joined
