"""A pool's ending seen from the program's loop, many rooms waiting to connect, attempts given up half way,
and a room closed by the program.

- Leaving `async with pool:` ends the pool at once (no new joins, every room told to end) and lets the
  loop run while what the rooms were given drains; `shutdown()` blocks its caller but stays bounded.
- However many rooms wait to connect, the pool has only a few connection attempts open at a time, so
  thousands of joins cost no more descriptors than a handful, and shutdown stays quick.
- An attempt whose room has gone (closed, or dropped) lets go of its socket at once.
- Once `close()` returns, `joined()` and `dump()` say that the room is closed.

Each case runs as a script in a subprocess (one that holds its loop or runs out of descriptors must not take
the suite with it), against the media server of this process or against a UDP port that never answers."""
import asyncio
import json
import os
import socket
import sys
import textwrap

import pytest

from peers.media_server import MediaServer
from peers.fixtures import machine_loaded, pair, script_env  # noqa: F401  (pair: a shared fixture)

# ThreadSanitizer slows the module's threads about tenfold, and the shared machine it runs on (make tsan-py,
# JOBS=2 beside other builds, load 30 on 8 cores) up to four times more: 25,000 joins then took 80 s.
UNDER_TSAN = "TSAN_OPTIONS" in os.environ
RUN_LIMIT = 360 if UNDER_TSAN else 90  # seconds one script may take

PRELUDE = r'''
import asyncio, gc, json, os, sys, time
import jorv_voice as jv

PORT = int(sys.argv[1])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(CLAIMS))

def fds():
    return len(os.listdir("/proc/self/fd"))

def udp_sockets():
    """The process's UDP sockets: the socket inodes among its descriptors that /proc/net/udp* lists."""
    inodes = set()
    for name in ("udp", "udp6"):
        try:
            with open(f"/proc/net/{name}") as f:
                inodes.update(line.split()[9] for line in f.readlines()[1:])
        except OSError:
            pass
    mine = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            mine.add(target[8:-1])
    return len(mine & inodes)

class Ticker:
    """A task that wakes every 5 ms and notes the longest time between two of its wake-ups."""
    def __init__(self):
        self.longest = 0.0
        self.ticks = 0
        self.task = asyncio.ensure_future(self.run())
    async def run(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.005)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            self.ticks += 1
            last = now
    async def stop(self):
        await asyncio.sleep(0.02)  # one more round after what was measured
        self.task.cancel()
        return self.longest

def report(**values):
    print("REPORT " + json.dumps(values), flush=True)
'''

SCRIPTS = {
    # 30 MiB on a reliable socket, then the pool's exit: the loop keeps running while the drain goes on.
    "aexit_while_draining": r'''
async def main():
    pool = jv.JorvConnectionPool()
    room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
    await asyncio.wait_for(room.joined(), 20)
    sock = room.create_socket(7)
    for _ in range(3):
        sock.send(bytes(10 * 1024 * 1024))
    ticker = Ticker()
    await asyncio.sleep(0.05)
    start = time.monotonic()
    awaitable = pool.__aexit__(None, None, None)
    call = time.monotonic() - start
    # At once: no new joins, and the room is on its way out.
    try:
        pool.join_room("gw.example", TOKEN, parameters=RELAXED)
        joins_refused = False
    except jv.JorvError as e:
        joins_refused = e.args[0]
    ticks = ticker.ticks
    assert await awaitable is False
    total = time.monotonic() - start
    ticks = ticker.ticks - ticks
    try:
        await asyncio.wait_for(room.joined(), 1)
        joined = "resolved"
    except jv.JorvError as e:
        joined = e.args[0]
    report(call=call, total=total, gap=await ticker.stop(), ticks=ticks, joins_refused=joins_refused, joined=joined)
asyncio.run(main())
''',
    # The same right after joined(), with nothing queued.
    "aexit_right_after_joined": r'''
async def main():
    worst_call, worst_gap = 0.0, 0.0
    for _ in range(4):
        pool = jv.JorvConnectionPool()
        room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 20)
        ticker = Ticker()
        start = time.monotonic()
        awaitable = pool.__aexit__(None, None, None)
        worst_call = max(worst_call, time.monotonic() - start)
        assert await awaitable is False
        worst_gap = max(worst_gap, await ticker.stop())
    report(call=worst_call, gap=worst_gap)
asyncio.run(main())
''',
    # shutdown() is a plain call: it returns once the pool has ended, within the drain's bound.
    "shutdown_while_draining": r'''
async def main():
    pool = jv.JorvConnectionPool()
    room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
    await asyncio.wait_for(room.joined(), 20)
    sock = room.create_socket(7)
    for _ in range(3):
        sock.send(bytes(10 * 1024 * 1024))
    start = time.monotonic()
    pool.shutdown()
    total = time.monotonic() - start
    second = time.monotonic()
    pool.shutdown()
    second = time.monotonic() - second
    report(total=total, second=second, join=room.dump()["join"])
asyncio.run(main())
''',
    # 25,000 rooms of a server that never answers: descriptors stay few, and shutdown stays quick.
    "many_pending_joins": r'''
async def main():
    base = fds()
    pool = jv.JorvConnectionPool()
    rooms = [pool.join_room("gw.example", TOKEN, parameters=RELAXED) for _ in range(25000)]
    most = 0
    for _ in range(15):
        await asyncio.sleep(0.2)
        most = max(most, fds() - base)
    start = time.monotonic()
    pool.shutdown()
    took = time.monotonic() - start
    closed = sum(1 for r in rooms[:200] if r.dump()["join"].startswith("failed"))
    report(most_fds=most, shutdown=took, closed=closed)
asyncio.run(main())
''',
    # Attempts given up half way (closed, or dropped), at several moments of their way: their sockets go at
    # once.
    "abandoned_attempts": r'''
async def main():
    pool = jv.JorvConnectionPool()
    warm = pool.join_room("gw.example", TOKEN, parameters=RELAXED)  # the pool's own descriptors exist
    await asyncio.sleep(0.3)
    warm.close()
    await asyncio.sleep(0.3)
    base_udp, base_fds = udp_sockets(), fds()
    most = 0
    for cycle in range(10):
        rooms = [pool.join_room("gw.example", TOKEN, parameters=RELAXED) for _ in range(20)]
        await asyncio.sleep((0, 0.01, 0.05, 0.3)[cycle % 4])
        for i, room in enumerate(rooms):
            if i % 2:
                room.close()
        rooms.clear()
        gc.collect()
        most = max(most, udp_sockets() - base_udp)
    await asyncio.sleep(1.0)
    report(left_udp=udp_sockets() - base_udp, left_fds=fds() - base_fds, most_udp=most)
    pool.shutdown()
asyncio.run(main())
''',
    # close() and at once the readers, 20 times: the room reads closed for each of them.
    "closed_at_once": r'''
async def main():
    pool = jv.JorvConnectionPool()
    seen = []
    for _ in range(20):
        room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 20)
        room.close()
        join = room.dump()["join"]
        try:
            await asyncio.wait_for(room.joined(), 5)
            joined = "resolved"
        except jv.JorvError as e:
            joined = e.args[0]
        seen.append((join, joined))
    pool.shutdown()
    report(seen=seen)
asyncio.run(main())
''',
}


async def run_script(name, port):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", PRELUDE + textwrap.dedent(SCRIPTS[name]), str(port),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, env=script_env())
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), RUN_LIMIT)
    except asyncio.TimeoutError:
        proc.kill()
        out, _ = await proc.communicate()
        pytest.fail(f"{name} hung:\n{out.decode(errors='replace')[-3000:]}")
    text = out.decode(errors="replace")
    assert proc.returncode == 0, text[-3000:]
    lines = [line for line in text.splitlines() if line.startswith("REPORT ")]
    assert lines, text[-3000:]
    return json.loads(lines[-1][len("REPORT "):])


async def run_against_server(pair, name, **server_options):
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    server = MediaServer(after_hello=[joined], **server_options)
    await server.start(*pair)
    try:
        return await run_script(name, server.port)
    finally:
        server.close()


class DeadPort:
    """A UDP port that takes every packet and answers none."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


# The loop's longest pause: the pool's exit used to hold it for the whole drain (up to 2 s). 0.5 s on a machine
# at least half idle; at a load of 30 on two cores (three copies of the suite beside it) the loop stood still
# for 1.6 s of a 2 s drain, so there the drain is judged by the loop's turns during it: a loop held for the
# whole drain makes none or one, a 5 ms ticker on a free loop hundreds.
LOOP_GAP = 0.5
LOOP_GAP_LOADED = 2.5
DRAIN_TICKS = 20


@pytest.mark.parametrize("name", ["aexit_while_draining", "aexit_right_after_joined"])
async def test_leaving_the_pool_lets_the_loop_run(pair, name):
    r = await run_against_server(pair, name)
    assert r["call"] < LOOP_GAP and r["gap"] < (LOOP_GAP_LOADED if machine_loaded() else LOOP_GAP), r
    if name == "aexit_while_draining":
        assert r["ticks"] >= DRAIN_TICKS, r
        assert r["joins_refused"] == "connection pool has been shut down", r
        assert r["joined"] == "failed to join room: connection pool is closed", r
        assert r["total"] < 6, r  # the drain's bound (2 s), and the pool thread's end


async def test_shutdown_blocks_only_within_its_bound(pair):
    r = await run_against_server(pair, "shutdown_while_draining")
    assert r["total"] < 6, r
    assert r["join"] == "failed: connection pool is closed", r
    assert r["second"] < 1, r


async def test_many_pending_joins_keep_few_descriptors_and_a_quick_shutdown():
    with DeadPort() as port:
        r = await run_script("many_pending_joins", port)
    # A few descriptors per attempt in flight, a bounded number of attempts.
    assert r["most_fds"] < 400, r
    # About 1.3 s on an idle machine, generous for a loaded one. Under ThreadSanitizer the time measures the
    # instrumentation and the machine's load (36 s at load 30): the bound there only tells a stalled shutdown.
    assert r["shutdown"] < (120 if UNDER_TSAN else 8), r
    assert r["closed"] == 200, r


# Where the attempts stand when they are given up: in the handshake with a port that never answers, after
# the handshake with a server that never answers the session's request, after the session with a server that
# never answers the room's hello.
STANDS = {"handshake": None, "session_request": {"connect_mode": "silent"},
          "room_hello": {"answer": lambda hello: "silent"}}


@pytest.mark.parametrize("stand", sorted(STANDS))
async def test_abandoned_attempts_let_go_of_their_sockets(pair, stand):
    if STANDS[stand] is None:
        with DeadPort() as port:
            r = await run_script("abandoned_attempts", port)
    else:
        r = await run_against_server(pair, "abandoned_attempts", **STANDS[stand])
    assert r["left_udp"] == 0 and r["left_fds"] <= 0, r


async def test_a_closed_room_reads_closed_at_once(pair):
    r = await run_against_server(pair, "closed_at_once")
    closed = ["failed: room closed by user request", "failed to join room: room closed by user request"]
    assert all(list(seen) == closed for seen in r["seen"]), r
