"""A path whose MTU shrinks under a joined room: a tunnel comes up, a route changes, and packets the connection
had learned to send (up to 1,444 bytes) no longer pass. Either a router drops them (through
tests/peers/relay.py, which drops every packet above 1,200 bytes from a chosen moment: a "black hole") or the
kernel refuses them at once (EMSGSIZE: a private network namespace whose loopback MTU drops to 1,228). Either
way the connection goes back to packets of 1,200 bytes and carries on: calls arrive, voice keeps flowing, a
reliable transfer completes intact, and the room never reconnects.

The bounds below only tell "carried on" from "stalled until the connection died" (30 s and more before);
bench/bench_path_mtu.py measures how soon."""
import asyncio
import json
import os
import subprocess
import sys
import time

import msgpack
import pytest

import jorv_voice as jv
from peers.clock import TIME_SCALE
from peers.fixtures import RELAXED, pair, script_env  # noqa: F401  (pair: a shared fixture)
from peers.media_server import MediaServer
from peers.relay import LossyRelay
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
RECORD = msgpack.packb({1: 5, 2: 1800, 4: b"\xfc" + bytes(range(119))}, use_bin_type=True)  # Opus-sized
VOICE = b"\x00" + msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([]) + RECORD
BASE = 1200  # the UDP payload every QUIC path carries
# (bytes of each call, calls): one packet a bit over the base, a few, several.
CALLS = [(1200, 20), (3000, 10), (8000, 20)]
CALL_EVERY = 0.05
# Goals (bench/bench_path_mtu.py): the first call within 1 s of being sent, no voice gap above 0.5 s. These
# bounds leave room for a loaded machine and still tell a connection that carried on from one that stalled.
FIRST_CALL_WITHIN = 4.0 * TIME_SCALE
VOICE_GAP_BELOW = 2.0 * TIME_SCALE
ALL_CALLS_WITHIN = 15.0 * TIME_SCALE


class Stamped(list):
    """A list of what arrived, with the monotonic time each item came."""

    def __init__(self):
        super().__init__()
        self.times = []

    def append(self, item):
        super().append(item)
        self.times.append(time.monotonic())


def call(n, size):
    return {"SendMessage": {"message": {"n": n, "pad": "x" * size}}}


def number(value):
    """The number of a call as the server received it (its message packed once more)."""
    return msgpack.unpackb(value["SendMessage"]["message"])["n"]


async def calls_after_shrink(cert, key, size, count, shrink):
    """Joins a room, sends voice at 50/s, shrinks the path (shrink()), then sends `count` calls of `size`
    bytes. What happened: calls delivered, the first call's delay, the longest voice gap after the shrink,
    sessions the server saw (1: no reconnect)."""
    server = await MediaServer(after_hello=[JOINED]).start(cert, key)
    relay = await LossyRelay(server.port).start()
    talking = None
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            session = server.sessions[-1]
            session.messages, session.datagrams = Stamped(), Stamped()

            async def talk():
                while True:
                    room.send_datagram(VOICE)
                    await asyncio.sleep(0.02)

            talking = asyncio.ensure_future(talk())
            # A call before the shrink lets the connection grow its packets to the path's size.
            room.send_rpc(call(-1, 8000))
            await server.wait_for(lambda: len(session.datagrams) >= 25 and len(session.messages) >= 1, 10)
            await asyncio.sleep(0.3)
            shrunk = time.monotonic()
            await shrink(relay)
            sent = []
            for n in range(count):
                room.send_rpc(call(n, size))
                sent.append(time.monotonic())
                await asyncio.sleep(CALL_EVERY)

            def delivered():
                return [m for m in session.messages if number(m) >= 0]

            try:
                await server.wait_for(lambda: len(delivered()) >= count, ALL_CALLS_WITHIN)
            except asyncio.TimeoutError:
                pass
            talking.cancel()
            arrivals = [t for m, t in zip(session.messages, session.messages.times)
                        if number(m) == 0]
            voice = [t for t in session.datagrams.times if t >= shrunk]
            gaps = [b - a for a, b in zip([shrunk] + voice, voice)]
            room.close()
            return {"delivered": len(delivered()), "first": arrivals[0] - sent[0] if arrivals else None,
                    "gap": max(gaps, default=None), "sessions": len(server.sessions),
                    "too_large": relay.too_large["up"]}
    finally:
        if talking:
            talking.cancel()
        relay.close()
        server.close()


async def relay_drops_large(relay):
    relay.limit_size(BASE)


def check_calls(results):
    failures = []
    for (size, count), r in zip(CALLS, results):
        if (r["delivered"] != count or r["first"] is None or r["first"] > FIRST_CALL_WITHIN or r["gap"] is None
                or r["gap"] > VOICE_GAP_BELOW or r["sessions"] != 1):
            failures.append((size, count, r))
    return failures


async def test_a_path_that_drops_large_packets_carries_calls_and_voice_without_a_reconnect(pair):
    # Before: not one call arrived, voice stopped, and the connection died 30 s later (then reconnected).
    results = await asyncio.gather(*(calls_after_shrink(*pair, size, count, relay_drops_large)
                                     for size, count in CALLS))
    # The path did drop packets for their size: the connection had grown them past the base.
    assert all(r["too_large"] > 0 for r in results), results
    assert not check_calls(results), results


TRANSFER = 4 * 1024 * 1024
MESSAGE = 64 * 1024


async def test_a_reliable_transfer_whose_path_shrinks_at_half_completes_intact(pair):
    # Before: the transfer stopped at the shrink, and its socket died with the connection 30 s later.
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    relay = await LossyRelay(server.port).start()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(relay.port), parameters=RELAXED)
            assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
            session = server.sessions[-1]
            socket = room.create_socket(1)
            messages = [bytes([i]) * MESSAGE for i in range(TRANSFER // MESSAGE)]
            for m in messages:
                socket.send(m)

            def received():
                return sum(len(s.raw) for s in session.sockets.values())

            await server.wait_for(lambda: received() >= TRANSFER // 2, 30 * TIME_SCALE)
            relay.limit_size(BASE)
            # Every message's bytes (the socket's hello aside), then every message read back whole.
            stream = None
            deadline = time.monotonic() + 30 * TIME_SCALE
            while time.monotonic() < deadline:
                if received() >= TRANSFER:
                    (stream,) = session.sockets.values()
                    if len(stream.parse()[1]) == len(messages):
                        break
                await asyncio.sleep(0.05)
            got = stream.parse()[1] if stream else []
            assert (len(got), received() >= TRANSFER, relay.too_large["up"] > 0) == (len(messages), True, True)
            assert got == messages
            assert len(server.sessions) == 1 and room.dump()["join"] == "joined"
            room.close()
    finally:
        relay.close()
        server.close()


# ---- the kernel refuses the send: a network namespace of the test's own --------------------------------

async def loopback_mtu_drops(relay):
    # The kernel's own loopback: the relay passes every size, and the send itself fails past the new MTU
    # (1,228 bytes of IP packet: 1,200 of UDP payload).
    await asyncio.to_thread(subprocess.run, ["ip", "link", "set", "lo", "mtu", str(BASE + 28)], check=True)


# The child enters a network namespace of its own before anything else (the interpreter itself is the
# program started, so a sanitizer build's preload reaches it).
UNSHARE = "import os; os.unshare(os.CLONE_NEWNET); "


def namespaces_permitted():
    """Whether a child may enter a network namespace and set its loopback's MTU there."""
    check = UNSHARE + ("import subprocess; "
                       f"subprocess.run(['ip', 'link', 'set', 'lo', 'mtu', '{BASE + 28}'], check=True)")
    try:
        return subprocess.run([sys.executable, "-c", check], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.skipif(not namespaces_permitted(), reason="no network namespace of its own (or no `ip`) allowed here")
def test_a_send_the_kernel_refuses_as_too_large_goes_again_in_packets_that_fit(pair):
    # Before: the UDP layer took EMSGSIZE for an ordinary loss, and the same data went again at the same
    # size, refused again, until the connection died.
    script = (UNSHARE + "import asyncio, json, sys; sys.path.insert(0, sys.argv[1]); import test_path_mtu as t; "
              "print(json.dumps(asyncio.run(t.namespace_case(sys.argv[2], sys.argv[3]))))")
    done = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(__file__), *pair],
        capture_output=True, text=True, env=script_env(), timeout=120 * TIME_SCALE)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout.strip().splitlines()[-1])
    assert not check_calls(results), results


async def namespace_case(cert, key):
    """The calls' cases inside a fresh network namespace (run by the test above, in a child of its own), one
    after another: each shrinks the namespace's loopback, which the next one raises again."""
    await asyncio.to_thread(subprocess.run, ["ip", "link", "set", "lo", "up"], check=True)
    results = []
    for size, count in CALLS:
        await asyncio.to_thread(subprocess.run, ["ip", "link", "set", "lo", "mtu", "65536"], check=True)
        results.append(await calls_after_shrink(cert, key, size, count, loopback_mtu_drops))
    return results
