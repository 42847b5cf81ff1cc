"""Memory per joined room: our rooms on one pool against aioquic WebTransport clients, in one run, both
joined to the same aioquic media server on loopback.

Each side runs in a process of its own (the server in a third) and joins one room first (libraries, trust
store, first-use allocations), then ROOMS more; the figure is the growth of the resident set over those
ROOMS, per room. REPEATS runs of each side, interleaved (which goes first alternates): medians with their
ranges [least-most], the ratio per pair of runs. Goal: ours at or below the aioquic client's (ratio <= 1.00).
"""
import asyncio
import contextlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from figures import interleaved, pair_ratios, ratio_text, row, spread  # noqa: E402
from room_server import RELAXED, media_server, serve, token_for  # noqa: E402

ROOMS = int(os.environ.get("JORV_BENCH_ROOMS", "200"))
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


async def ours(port):
    import jorv_voice as jv
    token = token_for(port)
    async with jv.JorvConnectionPool() as pool:
        rooms = [pool.join_room("gw.example", token, parameters=RELAXED)]
        await asyncio.wait_for(rooms[0].joined(), 10)
        await asyncio.sleep(0.3)
        before = rss_kb()
        rooms += [pool.join_room("gw.example", token, parameters=RELAXED) for _ in range(ROOMS)]
        await asyncio.wait_for(asyncio.gather(*(r.joined() for r in rooms)), 120)
        await asyncio.sleep(0.5)
        after = rss_kb()
        for r in rooms:
            r.close()
    return {"per_room_kb": (after - before) / ROOMS}


async def reference(port, ca):
    from wt_client import room_client  # only this child imports aioquic

    async def joined(client):
        while True:
            value = await client.wait()
            if isinstance(value, dict) and "Joined" in value:
                return

    async with contextlib.AsyncExitStack() as stack:
        await joined(await stack.enter_async_context(room_client(port, ca)))
        await asyncio.sleep(0.3)
        before = rss_kb()
        for _ in range(ROOMS):
            await joined(await stack.enter_async_context(room_client(port, ca)))
        await asyncio.sleep(0.5)
        after = rss_kb()
    return {"per_room_kb": (after - before) / ROOMS}


def child(*args):
    r = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


async def main():
    with media_server(__file__) as (port, ca_path):
        a, b = await asyncio.get_running_loop().run_in_executor(
            None, lambda: interleaved(REPEATS, lambda: child("ours", port), lambda: child("reference", port, ca_path)))
    ours, anchor = [r["per_room_kb"] for r in a], [r["per_room_kb"] for r in b]
    print(f"memory per joined room ({ROOMS} rooms, resident set growth, {REPEATS} interleaved runs each): ours "
          f"{spread(ours).strip()} kB | aioquic client {spread(anchor).strip()} kB | ratio "
          f"{ratio_text(pair_ratios(ours, anchor))} (goal <= 1.00)")
    row("memory per joined room", ours, anchor, "aioquic WebTransport client", "kB")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "ours":
        print(json.dumps(asyncio.run(ours(int(sys.argv[2])))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference":
        print(json.dumps(asyncio.run(reference(int(sys.argv[2]), sys.argv[3]))))
    else:
        asyncio.run(main())
