"""Rooms joined and closed one after the other on one pool, against the aioquic media server on loopback,
then calls and room messages both ways at once on one room.

Prints, for ROOMS rooms (the server in a process of its own, so that the figures are ours alone): open
file descriptors and resident memory before and after (what ended rooms leave behind, ideally nothing)
and the mean time per join-and-close; then for TRAFFIC calls sent while the
server sends TRAFFIC room messages: the time until both sides have everything and how many arrived.
"""
import asyncio
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import msgpack  # noqa: E402

import jorv_voice as jv  # noqa: E402
from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import MediaServer  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

ROOMS = 1000
TRAFFIC = 2000
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


def fds():
    return len(os.listdir("/proc/self/fd"))


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def until_status(rpcs, status):
    async for item in rpcs:
        if item.get("RoomStatusChanged", {}).get("status") == status:
            return


async def churn(pool, cert, key):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(HERE, "..", "tests", "peers", "media_server.py"), "--cert", cert, "--key", key,
        stdout=asyncio.subprocess.PIPE)
    port = int((await proc.stdout.readline()).split()[1])
    token = token_for_port(port)

    async def one():
        room = pool.join_room("gw.example", token, parameters=RELAXED)
        rpcs = room.rpcs()
        await asyncio.wait_for(until_status(rpcs, "joined"), 10)
        room.close()
        await asyncio.wait_for(until_status(rpcs, "closed"), 10)

    try:
        await one()
        fd0, rss0 = fds(), rss_mb()
        t0 = time.perf_counter()
        for _ in range(ROOMS):
            await one()
        per_room = (time.perf_counter() - t0) / ROOMS
        await asyncio.sleep(0.3)
        print(f"rooms joined and closed: {ROOMS}, {per_room * 1e3:.2f} ms each")
        print(f"open fds: {fd0} -> {fds()} (+{fds() - fd0})")
        print(f"rss: {rss0:.1f} MB -> {rss_mb():.1f} MB (+{rss_mb() - rss0:.1f} MB)")
    finally:
        proc.kill()
        await proc.wait()


async def main():
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    pair = write_pair(d, "media", *ca.issue(["127.0.0.1"]))
    server = await MediaServer(after_hello=[JOINED]).start(*pair)
    token = token_for_port(server.port)
    async with jv.JorvConnectionPool() as pool:
        await churn(pool, *pair)

        room = pool.join_room("gw.example", token, parameters=RELAXED)
        rpcs = room.rpcs()
        await asyncio.wait_for(room.joined(), 10)
        session = server.sessions[-1]
        received = 0

        async def collect():
            nonlocal received
            async for item in rpcs:
                if "MessageReceived" in item:
                    received += 1
                    if received == TRAFFIC:
                        return

        collector = asyncio.ensure_future(collect())
        t0 = time.perf_counter()
        for i in range(TRAFFIC):
            session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb(i)}})
            room.send_rpc({"SendMessage": {"message": i}})
            if i % 8 == 7:
                await asyncio.sleep(0)
        try:
            await server.wait_for(lambda: len(session.messages) >= TRAFFIC, 20)
            await asyncio.wait_for(collector, 20)
        except asyncio.TimeoutError:
            collector.cancel()
        took = time.perf_counter() - t0
        print(f"two-way: {TRAFFIC} calls and {TRAFFIC} room messages in {took * 1e3:.0f} ms; "
              f"arrived {len(session.messages)}/{TRAFFIC} calls, {received}/{TRAFFIC} messages")
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
