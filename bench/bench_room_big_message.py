"""One big room message on one room while a neighbour room of the same pool gets a small message every 5 ms,
against two aioquic media servers on loopback (each in a process of its own, so that neither the big
message's sending nor our own Python side delays the neighbour's messages).

The big message is N one-byte values, sent either as one MessagePack array (N values for the stream reader
to walk) or as one binary of the same bytes (one value). Prints, for each N: the time from the first byte
sent until a marker message sent right after it arrives, for both shapes, their ratio (array / binary;
ideally near 1, the target is at most 2), and the longest the neighbour room went without a message while
the big one was on its way (the target is at most 100 ms; the server's own sending pace, about 5 ms, is the
floor).
"""
import asyncio
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import msgpack  # noqa: E402

from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import MediaServer  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

SIZES = [int(a) for a in os.environ.get("BIG_MESSAGE_SIZES", "1000000,4000000,16000000").split(",")]
TICK = 0.005
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


def big_message(shape, n):
    if shape == "array":
        return msgpack.packb([1] * n)
    # The same number of bytes as the array: bin 32 header (5 bytes) + contents.
    return msgpack.packb(b"\x01" * (len(msgpack.packb([1] * n)) - 5), use_bin_type=True)


async def serve(cert, key):
    """A server process for one room: stdin lines `big SHAPE N` (then a marker) and `ticks on|off` drive it;
    prints `sent` once a big message is queued."""
    server = await MediaServer(after_hello=[JOINED]).start(cert, key)
    print(f"port {server.port}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    ticking = False

    async def ticks():
        i = 0
        while ticking:
            server.sessions[0].send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb(i)}})
            i += 1
            await asyncio.sleep(TICK)

    tick_task = None
    while line := (await reader.readline()).decode().split():
        if line[0] == "ticks":
            ticking = line[1] == "on"
            if ticking:
                tick_task = asyncio.ensure_future(ticks())
            elif tick_task:
                await tick_task
        elif line[0] == "big":
            session = server.sessions[0]
            session.send_message(big_message(line[1], int(line[2])), raw=True)
            session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": b"marker"}})
            print("sent", flush=True)


async def next_marker(rpcs):
    async for item in rpcs:
        if item.get("MessageReceived", {}).get("message") == list(b"marker"):
            return


async def bench(jv):
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    pair = write_pair(d, "media", *ca.issue(["127.0.0.1"]))
    procs = []

    async def start_server():
        proc = await asyncio.create_subprocess_exec(sys.executable, __file__, "--serve", *pair,
                                                    stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        procs.append(proc)
        port = int((await proc.stdout.readline()).split()[1])
        return proc, token_for_port(port)

    async def send(proc, line):
        proc.stdin.write((line + "\n").encode())
        await proc.stdin.drain()

    try:
        async with jv.JorvConnectionPool() as pool:
            (proc, token), (ticker, neighbour_token) = await start_server(), await start_server()
            big = pool.join_room("gw.example", token, parameters=RELAXED)
            await asyncio.wait_for(big.joined(), 10)
            neighbour = pool.join_room("gw.example", neighbour_token, parameters=RELAXED)
            await asyncio.wait_for(neighbour.joined(), 10)
            big_rpcs, neighbour_rpcs = big.rpcs(), neighbour.rpcs()
            arrivals = []

            async def watch():
                async for item in neighbour_rpcs:
                    if "MessageReceived" in item:
                        arrivals.append(time.perf_counter())

            watcher = asyncio.ensure_future(watch())
            await send(ticker, "ticks on")
            for n in SIZES:
                took, gap = {}, {}
                for shape in ("binary", "array"):
                    await asyncio.sleep(0.2)
                    t0 = time.perf_counter()
                    await send(proc, f"big {shape} {n}")
                    await proc.stdout.readline()
                    await asyncio.wait_for(next_marker(big_rpcs), 600)
                    t1 = time.perf_counter()
                    took[shape] = t1 - t0
                    window = [t0] + [t for t in arrivals if t0 <= t <= t1] + [t1]
                    gap[shape] = max(b - a for a, b in zip(window, window[1:]))
                print(f"N={n}: binary {took['binary'] * 1e3:.0f} ms, array {took['array'] * 1e3:.0f} ms, "
                      f"ratio array / binary {took['array'] / took['binary']:.2f}; "
                      f"longest neighbour gap {gap['binary'] * 1e3:.0f} ms (binary), {gap['array'] * 1e3:.0f} ms (array)")
            await send(ticker, "ticks off")
            watcher.cancel()
            big.close()
            neighbour.close()
    finally:
        for proc in procs:
            proc.kill()
            await proc.wait()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    else:
        import jorv_voice

        asyncio.run(bench(jorv_voice))
