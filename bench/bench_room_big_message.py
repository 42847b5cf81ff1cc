"""One big room message on one room of a pool while a neighbour room of the same pool receives voice, against
two aioquic media servers on loopback (each in a process of its own, so that neither the big message's
sending nor our own Python side delays the neighbour's voice).

The big message is a real `MessageReceived` whose message is a map of integer keys, an array of one-byte
integers or a binary value, of about 8 MiB and of the most a room accepts (16 MiB less 1 KiB). The
neighbour sends a voice datagram every 5 ms, which its server echoes; a thread of its own, with its own
loop, sends and reads them, so the neighbour's gaps show the pool's thread rather than the program's loop
(that thread still needs the interpreter: a long hold of it shows in both). A 5 ms ticker runs on the
program's loop. For each case, over RUNS runs interleaved with the anchor (a 1 KiB message: what the
neighbour and the loop see of the servers' and the machine's own pace; every window at least 0.5 s), it
prints medians and ranges of the time until a marker sent right after the big message arrives, the
neighbour's longest gap between two voice datagrams and the loop's longest gap, and each gap's median as a
ratio to the anchor's.
Goals: the neighbour's longest gap at most 30 ms for every case; the loop's at most 100 ms. The maps' gaps go
to `make bench`'s table beside the anchor's.
The value itself is freed after each run's window, on the loop: the program's own cost, not measured.
"""
import asyncio
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from figures import row  # noqa: E402

import msgpack  # noqa: E402

from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import MediaServer  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

RUNS = int(os.environ.get("BIG_MESSAGE_RUNS", "3"))
LIMIT = 16 * 2**20 - 1024  # the most message bytes a room accepts
SIZES = [int(a) for a in os.environ.get("BIG_MESSAGE_SIZES", f"{8 * 2**20},{LIMIT}").split(",")]
SHAPES = ("map", "array", "binary")
ANCHOR = ("binary", 1024)
TICK = 0.005
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


def message_bytes(shape, size):
    """A packed value of `size` bytes of the shape."""
    if shape == "binary":
        return b"\xc6" + (size - 5).to_bytes(4, "big") + b"\x01" * (size - 5)
    if shape == "array":
        return b"\xdd" + (size - 5).to_bytes(4, "big") + b"\x01" * (size - 5)
    count = (size - 5) // 6  # each entry: a 4-byte integer key (0xce) and a fixint value
    return b"\xdf" + count.to_bytes(4, "big") + b"".join(
        b"\xce" + (k + 65536).to_bytes(4, "big") + b"\x00" for k in range(count))


async def serve(cert, key):
    """A server process for one room, echoing its datagrams. Stdin lines: `big SHAPE SIZE` sends a
    MessageReceived with that message, then a marker, and prints `sent`."""
    server = await MediaServer(after_hello=[JOINED], echo=True).start(cert, key)
    print(f"port {server.port}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    while line := (await reader.readline()).decode().split():
        if line[0] == "big":
            session = server.sessions[0]
            message = message_bytes(line[1], int(line[2]))
            session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": message}})
            session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb("marker")}})
            print("sent", flush=True)


def voice_datagram(jv):
    import numpy as np
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 // 10) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    return next(iter(enc.pop, None))[0]


class VoiceWatch:
    """Sends a voice datagram every 5 ms and reads the echoes, on a thread and loop of its own, recording
    when each echo arrived."""

    def __init__(self, room, datagram):
        self.arrivals = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run(room, datagram)), daemon=True)
        self.thread.start()

    async def _run(self, room, datagram):
        async def send():
            next_at = time.monotonic()
            while not self.stop.is_set():
                room.send_datagram(datagram)
                next_at += TICK
                await asyncio.sleep(max(0.0, next_at - time.monotonic()))

        sender = asyncio.ensure_future(send())
        stream = room.datagrams()
        while not self.stop.is_set():
            try:
                await asyncio.wait_for(stream.__anext__(), 0.5)
            except (asyncio.TimeoutError, StopAsyncIteration):
                continue
            self.arrivals.append(time.perf_counter())
        sender.cancel()

    def longest_gap(self, t0, t1):
        window = [t0] + [t for t in list(self.arrivals) if t0 <= t <= t1] + [t1]
        return max(b - a for a, b in zip(window, window[1:]))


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
            (proc, token), (_, neighbour_token) = await start_server(), await start_server()
            big = pool.join_room("gw.example", token, parameters=RELAXED)
            neighbour = pool.join_room("gw.example", neighbour_token, parameters=RELAXED)
            await asyncio.wait_for(asyncio.gather(big.joined(), neighbour.joined()), 10)
            big_rpcs = big.rpcs()
            watch = VoiceWatch(neighbour, voice_datagram(jv))

            ticks = []

            async def tick():
                while True:
                    await asyncio.sleep(TICK)
                    ticks.append(time.perf_counter())

            ticker = asyncio.ensure_future(tick())

            async def one(shape, size):
                await asyncio.sleep(0.3)
                kept = []  # freed after the window
                t0 = time.perf_counter()
                await send(proc, f"big {shape} {size}")
                await proc.stdout.readline()
                async for item in big_rpcs:
                    kept.append(item)
                    if item.get("MessageReceived", {}).get("message") == "marker":
                        break
                took = time.perf_counter() - t0
                # Gaps over at least half a second, so that the anchor's show the usual pace.
                await asyncio.sleep(max(0.05, 0.5 - took))
                t1 = time.perf_counter()
                window = [t0] + [t for t in ticks if t0 <= t <= t1] + [t1]
                loop_gap = max(b - a for a, b in zip(window, window[1:]))
                return took, watch.longest_gap(t0, t1), loop_gap

            cases = [ANCHOR] + [(shape, size) for size in SIZES for shape in SHAPES]
            results = {case: [] for case in cases}
            for _ in range(RUNS):
                for case in cases:
                    results[case].append(await one(*case))
            ticker.cancel()
            watch.stop.set()
            watch.thread.join()

            def stat(values):
                return f"{statistics.median(values) * 1e3:.0f} ms ({min(values) * 1e3:.0f}-{max(values) * 1e3:.0f})"

            anchor_neighbour = statistics.median(r[1] for r in results[ANCHOR])
            anchor_loop = statistics.median(r[2] for r in results[ANCHOR])
            print(f"medians (ranges) of {RUNS} runs; anchor: a {ANCHOR[1]} B {ANCHOR[0]} message")
            for case in cases:
                took, neighbour_gap, loop_gap = zip(*results[case])
                print(f"{case[0]:>6} {case[1]:>9} B: until the marker {stat(took)}; "
                      f"neighbour's longest voice gap {stat(neighbour_gap)} "
                      f"(x{statistics.median(neighbour_gap) / anchor_neighbour:.1f} the anchor's); "
                      f"loop's longest gap {stat(loop_gap)} (x{statistics.median(loop_gap) / anchor_loop:.1f})")
                if case[0] == "map":
                    anchor = list(zip(*results[ANCHOR]))
                    what = f"{case[1] / 2**20:.0f} MiB map message"
                    row(f"{what}: neighbour's longest voice gap", neighbour_gap, anchor[1],
                        f"a {ANCHOR[1]} B message", "ms", 1e3)
                    row(f"{what}: loop's longest gap", loop_gap, anchor[2], f"a {ANCHOR[1]} B message", "ms", 1e3)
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
