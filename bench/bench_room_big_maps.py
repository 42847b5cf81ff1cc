"""Big room messages: what turning a big map into Python objects costs against msgpack.unpackb, and what a
stream of big messages costs in memory against the aioquic WebTransport client, in the same run.

CPU: a media server (a process of its own, on loopback) sends a `MessageReceived` whose message is a map of
SIZE bytes (6-byte entries: a 4-byte integer key and a fixint value, so 1.4 Mi entries at 8 MiB and 2.8 Mi
at the most a room accepts, 16 MiB less 1 KiB), then a small marker. The figure is the CPU time of the
module's conversion thread (its kernel counters) over the message, against `msgpack.unpackb` of the same
message bytes on the program's thread (`time.thread_time`), the two interleaved, RUNS runs of each. Our dict
names its members as the README describes (str keys, in ascending order): work msgpack does not do.
Goal: at most 2x msgpack.unpackb. It also prints how long after sending the marker arrived.

Two more anchors of the same runs show where the cost lies: msgpack.unpackb of the same map with the keys
as str (the names ours gives, so that it makes the same dict, unordered), and the interpreter's own making
of a dict of those names in order (`dict.fromkeys` over the sorted names, given as str objects already): the
interpreter's insertions alone, each waiting for its slot in the hash index before the next goes in (ours
prefetch the slots ahead, and so make the whole dict, names and all, in about the time of that anchor).

Memory: one message, then MESSAGES messages, of 4 MiB each (a packed str: its Python value is about its
size on either side) on one room, read one after another and let go of. The figures are the growth of the
process's peak resident set (VmHWM, reset before the messages), and of its resident set once all of them
are read (from before the first, a message before the measured ones included), ours against the aioquic
client's, each side in a process of its own, RUNS runs interleaved. Goal: peak at most 2x one message's
size.

Each figure: median [least-most] and the ratio per pair of runs.
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from figures import interleaved, pair_ratios, ratio_text, row, spread  # noqa: E402
from room_server import JOINED, RELAXED, token_for  # noqa: E402

RUNS = int(os.environ.get("BIG_MAPS_RUNS", "5"))
LIMIT = 16 * 2**20 - 1024  # the most message bytes a room accepts
SIZES = [int(a) for a in os.environ.get("BIG_MAPS_SIZES", f"{8 * 2**20},{LIMIT}").split(",")]
MESSAGES, MESSAGE_BYTES = 4, 4 * 2**20


def map_bytes(size):
    """A packed map of about `size` bytes: 4-byte integer keys (0xce) from 65536 up, each with a fixint 0."""
    import numpy as np
    count = (size - 5) // 6
    entries = np.zeros(count, dtype=[("m", "u1"), ("k", ">u4"), ("v", "u1")])
    entries["m"] = 0xCE
    entries["k"] = np.arange(65536, 65536 + count, dtype=np.uint32)
    return b"\xdf" + count.to_bytes(4, "big") + entries.tobytes()


def str_bytes(size):
    """A packed str of `size` bytes."""
    return b"\xdb" + (size - 5).to_bytes(4, "big") + b"a" * (size - 5)


async def serve(cert, key):
    """The server: prints its port; stdin lines `map SIZE` or `str SIZE COUNT` send those messages to the
    last session, then a marker, and print `sent`."""
    import msgpack
    from peers.media_server import MediaServer
    server = await MediaServer(after_hello=[JOINED]).start(cert, key)
    print(f"port {server.port}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    made = {}
    while line := (await reader.readline()).decode().split():
        session = server.sessions[-1]
        shape, size, count = line[0], int(line[1]), int(line[2]) if len(line) > 2 else 1
        if (shape, size) not in made:
            made[(shape, size)] = map_bytes(size) if shape == "map" else str_bytes(size)
        for _ in range(count):
            session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": made[(shape, size)]}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb("marker")}})
        print("sent", flush=True)


class Server:
    """The server process of one client process."""

    async def start(self):
        from peers.certs import CertAuthority, write_pair
        d = tempfile.mkdtemp()
        ca = CertAuthority()
        self.ca = ca.write_pem(d)
        pair = write_pair(d, "media", *ca.issue(["localhost", "127.0.0.1"]))
        self.proc = await asyncio.create_subprocess_exec(sys.executable, __file__, "serve", *pair,
                                                         stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.port = int((await self.proc.stdout.readline()).split()[1])
        return self

    async def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        await self.proc.stdin.drain()
        assert (await self.proc.stdout.readline()).strip() == b"sent"

    async def stop(self):
        self.proc.kill()
        await self.proc.wait()


def thread_cpu():
    """{thread id: (name, CPU seconds)} of this process's threads."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def conversion_cpu(before, after):
    """The conversion thread's CPU between two thread_cpu() readings: the thread named for it, else (a tree
    that names no such thread) the busiest thread besides the program's own and the pool's."""
    main = str(os.getpid())
    grown = {tid: (name, cpu - before.get(tid, (name, 0.0))[1]) for tid, (name, cpu) in after.items() if tid != main}
    named = [cpu for name, cpu in grown.values() if name == "jorv convert"]
    if named:
        return named[0]
    return max(cpu for name, cpu in grown.values() if name != "jorv connection")


async def read_until_marker(rpcs, keep=None):
    async for item in rpcs:
        message = item.get("MessageReceived", {}).get("message")
        if message == "marker":
            return
        if keep is not None and message is not None:
            keep.append(message)


async def cpu_child():
    import msgpack

    import jorv_voice as jv
    server = await Server().start()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for(server.port), parameters=RELAXED)
            await asyncio.wait_for(room.joined(), 30)
            rpcs = room.rpcs()
            packed = {size: map_bytes(size) for size in SIZES}
            named = {}  # size: (the map packed with str keys, the sorted names)
            for size in SIZES:
                value = msgpack.unpackb(packed[size], strict_map_key=False)
                names = [str(k) for k in value]
                named[size] = (msgpack.packb(dict(zip(names, value.values()))), sorted(names, key=str.encode))
                del value, names

            async def ours(size):
                kept = []
                before = thread_cpu()
                t0 = time.perf_counter()
                await server.send(f"map {size}")
                await read_until_marker(rpcs, kept)
                took = time.perf_counter() - t0
                cpu = conversion_cpu(before, thread_cpu())
                assert len(kept) == 1 and len(kept[0]) == (size - 5) // 6
                del kept
                return cpu, took

            def reference(size):
                cpus = []
                for make in (lambda: msgpack.unpackb(packed[size], strict_map_key=False),
                             lambda: msgpack.unpackb(named[size][0]), lambda: dict.fromkeys(named[size][1], 0)):
                    t0 = time.thread_time()
                    value = make()
                    cpus.append(time.thread_time() - t0)
                    del value
                return cpus

            results = {size: ([], [], [], [], []) for size in SIZES}
            await ours(SIZES[0])  # first use: the conversion thread's start
            for i in range(RUNS):
                for size in SIZES:
                    order = (0, 1) if i % 2 == 0 else (1, 0)
                    for side in order:
                        if side == 0:
                            cpu, took = await ours(size)
                            results[size][0].append(cpu)
                            results[size][2].append(took)
                        else:
                            for k, cpu in enumerate(reference(size)):
                                results[size][[1, 3, 4][k]].append(cpu)
            room.close()
    finally:
        await server.stop()
    return {str(size): r for size, r in results.items()}


def hwm_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


async def memory(join, read):
    """Peak growth (kB) over one message and then over MESSAGES messages, after one message of the same size
    first (first use of every buffer on the way); and the growth that stays after all of them, from before
    the first (what the first use keeps is counted there too)."""
    server = await Server().start()
    try:
        rpcs = await join(server)
        out = {}
        await asyncio.sleep(0.3)
        start = rss_kb()
        for count in (1, 1, MESSAGES):
            await asyncio.sleep(0.3)
            reset_peak()
            base = rss_kb()
            await server.send(f"str {MESSAGE_BYTES} {count}")
            await read(rpcs, count)
            out[f"peak_{count}_kb"] = hwm_kb() - base
        await asyncio.sleep(0.3)
        out["kept_kb"] = rss_kb() - start
        return out
    finally:
        await server.stop()


async def memory_ours():
    import jorv_voice as jv
    async with jv.JorvConnectionPool() as pool:
        async def join(server):
            room = pool.join_room("gw.example", token_for(server.port), parameters=RELAXED)
            await asyncio.wait_for(room.joined(), 30)
            return room, room.rpcs()

        async def read(room, count):
            got = 0
            async for item in room[1]:
                message = item.get("MessageReceived", {}).get("message")
                if message == "marker":
                    break
                if message is not None:
                    assert len(message) == MESSAGE_BYTES - 5
                    got += 1
                del item, message
            assert got == count, (got, count)

        return await memory(join, read)


async def memory_reference():
    import contextlib

    from wt_client import room_client  # only this child imports aioquic
    async with contextlib.AsyncExitStack() as stack:
        async def join(server):
            client = await stack.enter_async_context(room_client(server.port, server.ca, token_for(server.port)))
            return client

        async def read(client, count):
            got = 0
            while True:
                value = await client.wait()
                if isinstance(value, dict) and "MessageReceived" in value:
                    message = value["MessageReceived"]["message"]
                    if message == b"\xa6marker":
                        break
                    assert len(message) == MESSAGE_BYTES
                    got += 1
                del value
            assert got == count

        return await memory(join, read)


def child(*args):
    r = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    parts = os.environ.get("BIG_MAPS_PARTS", "cpu,memory").split(",")
    results = child("cpu") if "cpu" in parts else {}
    for size in SIZES if "cpu" in parts else ():
        ours, anchor, took, str_keys, floor = results[str(size)]
        entries = (size - 5) // 6
        print(f"map of {size / 2**20:.1f} MiB ({entries} entries), CPU over {RUNS} interleaved runs: conversion "
              f"thread {spread(ours, 1e3).strip()} ms | msgpack.unpackb {spread(anchor, 1e3).strip()} ms | ratio "
              f"{ratio_text(pair_ratios(ours, anchor))} (goal <= 2.00); arrived {spread(took, 1e3).strip()} ms after "
              f"it was sent")
        print(f"    the same map with str keys: msgpack.unpackb {spread(str_keys, 1e3).strip()} ms, ratio "
              f"{ratio_text(pair_ratios(ours, str_keys))}; a dict of the names in order (dict.fromkeys) "
              f"{spread(floor, 1e3).strip()} ms, ratio {ratio_text(pair_ratios(ours, floor))}")
        row(f"big map {size / 2**20:.1f} MiB: conversion CPU", ours, anchor, "msgpack.unpackb", "ms", 1e3)
        row(f"big map {size / 2**20:.1f} MiB: conversion CPU", ours, str_keys, "msgpack.unpackb, str keys", "ms", 1e3)
    if "memory" not in parts:
        return
    a, b = interleaved(RUNS, lambda: child("memory-ours"), lambda: child("memory-reference"))
    for count, key, what in ((1, "peak_1_kb", "peak"), (MESSAGES, f"peak_{MESSAGES}_kb", "peak"),
                             (2 + MESSAGES, "kept_kb", "kept after")):
        ours, anchor = [r[key] / 1024 for r in a], [r[key] / 1024 for r in b]
        goal = f" (goal: ours <= {2 * MESSAGE_BYTES / 2**20:.0f} MiB)" if count == 1 else ""
        ratios = [o / max(r, 0.1) for o, r in zip(ours, anchor)]  # a growth of nothing counted as 0.1 MiB
        print(f"{count} message(s) of {MESSAGE_BYTES / 2**20:.0f} MiB, resident set growth {what}, {RUNS} "
              f"interleaved runs: ours {spread(ours).strip()} MiB | aioquic client {spread(anchor).strip()} MiB | "
              f"ratio {ratio_text(ratios)}{goal}")
        row(f"{count} x {MESSAGE_BYTES >> 20} MiB messages: memory {what}", ours, anchor,
            "aioquic WebTransport client", "MiB", ratios=ratios)


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "serve":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    elif mode == "cpu":
        print(json.dumps(asyncio.run(cpu_child())))
    elif mode == "memory-ours":
        print(json.dumps(asyncio.run(memory_ours())))
    elif mode == "memory-reference":
        print(json.dumps(asyncio.run(memory_reference())))
    else:
        main()
