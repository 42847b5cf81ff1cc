"""The program's loop while big room messages arrive: a media server in a process of its own sends 8 messages
of 8 MiB (each one MessagePack binary value, a list of 8 Mi ints in Python; or an array of 8 Mi nils), while
a ticker on the loop sleeps 5 ms at a time. Measures the ticker's largest and 99th-percentile gap (a ticker
that never came back counts up to the last message), and the time until the last message arrived. REPEATS
runs of each shape, the shapes interleaved (which goes first alternates); each figure is the median of the
runs with its range [least-most]. Target: the largest gap stays under 100 ms, and every value arrives intact.

JORV_BUILD_DIR picks the build whose module is measured (default: build).

    .venv/bin/python bench/bench_room_message_loop.py [ANCHOR_BUILD]

With an anchor build (the tree before a change, built in a folder of its own; or JORV_ANCHOR_BUILD), it also
measures the program's own side, ours and the anchor's interleaved, each run a client process of its own
against a media server in this process:
- sends: `send_rpc` of a message of the most a room accepts (a str, and a list of 16 Mi nils) and of one a
  byte larger (refused), each timed, with the loop's longest gap around it. Goals: no gap above 20 ms for
  the str, a refusal under 5 ms.
- backlog: 300,000 small events queued before the program reads, then read with a plain `async for`: the
  loop's longest gap (goal: at most 20 ms) and the cost per item (goal: within 10 % of the anchor's).
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(os.environ.get("JORV_BUILD_DIR", os.path.join(HERE, "..", "build")), "python"))

import jorv_voice as jv  # noqa: E402

sys.path.insert(0, HERE)
from figures import pair_ratios, ratio_text, row, spread  # noqa: E402

import msgpack  # noqa: E402

from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import burst_payload  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
COUNT, SIZE = 8, 8 << 20
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))


async def run(shape):
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    ca.write_pem(d)
    cert, key = write_pair(d, "media", *ca.issue(["localhost", "127.0.0.1"]))
    script = os.path.join(HERE, "..", "tests", "peers", "media_server.py")
    burst = f"{COUNT}:{SIZE}" + (":nils" if shape == "nils" else "")
    proc = await asyncio.create_subprocess_exec(sys.executable, script, "--cert", cert, "--key", key, "--joined",
                                                "--burst", burst, stdout=asyncio.subprocess.PIPE)
    port = int((await proc.stdout.readline()).split()[1])
    token = token_for_port(port)
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token, parameters=RELAXED)
            rpcs = room.rpcs()
            await room.joined()
            gaps, last_tick = [], [time.perf_counter()]

            async def tick():
                while True:
                    await asyncio.sleep(0.005)
                    now = time.perf_counter()
                    gaps.append(now - last_tick[0])
                    last_tick[0] = now

            ticker = asyncio.ensure_future(tick())
            start = time.perf_counter()
            messages = []
            while len(messages) < COUNT:
                value = await rpcs.__anext__()
                if "MessageReceived" in value:
                    messages.append(value["MessageReceived"]["message"])
            elapsed = time.perf_counter() - start
            gaps.append(time.perf_counter() - last_tick[0])
            ticker.cancel()
            room.close()
        gaps.sort()
        if shape == "nils":
            intact = all(m == [None] * SIZE for m in messages)
        else:
            intact = all(bytes(m) == burst_payload(i, SIZE) for i, m in enumerate(messages))
        return {"largest": gaps[-1], "p99": gaps[int(len(gaps) * 0.99)], "elapsed": elapsed, "intact": intact}
    finally:
        proc.kill()
        await proc.wait()


async def main():
    shapes = ("binary", "nils")
    runs = {shape: [] for shape in shapes}
    for i in range(REPEATS):
        for shape in (shapes if i % 2 == 0 else shapes[::-1]):
            runs[shape].append(await run(shape))
    print(f"{COUNT} messages of {SIZE >> 20} MiB, a 5 ms ticker on the loop; {REPEATS} runs of each shape, "
          f"interleaved: median [least-most]")
    for shape, results in runs.items():
        largest = [r["largest"] for r in results]
        print(f"{shape:7} largest gap {spread(largest, 1e3).strip()} ms  p99 "
              f"{spread([r['p99'] for r in results], 1e3).strip()} ms  all arrived after "
              f"{spread([r['elapsed'] for r in results], 1.0, '5.2f').strip()} s  intact "
              f"{all(r['intact'] for r in results)}  (target: largest < 100 ms: "
              f"{'met' if statistics.median(largest) < 0.1 else 'MISSED'})")


# ---- the program's own side: a big send, a backlog read (ours against an anchor build) -------------------

LIMIT = 16 * 2**20 - 1024  # the most message bytes a room accepts
BACKLOG = int(os.environ.get("JORV_BENCH_BACKLOG", "300000"))
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}

CLIENT = r"""
import asyncio, json, sys, time
import jorv_voice as jv
from peers.ticker import Ticker
from peers.tokens import token_for_port

MODE, PORT, COUNT = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
LIMIT = 16 * 2**20 - 1024
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
SENDS = [("str", lambda: {"SendMessage": {"message": "x" * (LIMIT - 5)}}),
         ("nils", lambda: {"SendMessage": {"message": [None] * (LIMIT - 5)}}),
         ("str refused", lambda: {"SendMessage": {"message": "x" * (LIMIT - 4)}}),
         ("nils refused", lambda: {"SendMessage": {"message": [None] * (LIMIT - 4)}})]


async def line():
    return await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


async def main():
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for_port(PORT), parameters=RELAXED)
        rpcs = room.rpcs()
        await room.joined()
        out = {}
        if MODE == "sends":
            for name, make in SENDS:
                rpc = make()
                ticker = Ticker()
                await asyncio.sleep(0.05)
                start = time.perf_counter()
                try:
                    room.send_rpc(rpc)
                except jv.JorvError:
                    pass
                took = time.perf_counter() - start
                await asyncio.sleep(0.05)
                out[name] = {"took": took, "gap": max(ticker.stop())}
                # Let go of (the program's own cost), and freed where its last holder lets go of it: here, or
                # on the conversion thread once that has packed it. Outside the next window.
                del rpc
                await asyncio.sleep(1.0)
        else:
            print("joined", flush=True)
            await line()
            last, still = -1, 0
            while still < 5:  # until nothing more arrives: the whole backlog waits in the room's queue
                await asyncio.sleep(0.1)
                now = room.stats.udp_rx_bytes if room.stats is not None else 0
                still, last = (still + 1 if now == last else 0), now
            ticker = Ticker()
            await asyncio.sleep(0.05)
            n, start = 0, time.perf_counter()
            async for item in rpcs:
                if "MessageReceived" in item:
                    n += 1
                    if n == COUNT:
                        break
            took = time.perf_counter() - start
            out = {"gap": max(ticker.stop()), "per_item": took / COUNT}
        print("REPORT " + json.dumps(out), flush=True)
        room.close()


asyncio.run(main())
"""


async def client_run(build, mode, server):
    """One client process of `build` against the server: its report."""
    import json

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build, "python"), os.path.join(HERE, "..", "tests")]))
    proc = await asyncio.create_subprocess_exec(sys.executable, "-c", CLIENT, mode, str(server.port), str(BACKLOG),
                                                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
                                                env=env)
    report = None
    while raw := await proc.stdout.readline():
        text = raw.decode().strip()
        if text == "joined":
            session = server.sessions[-1]
            session.send_message(b"".join(
                msgpack.packb({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb(i)}})
                for i in range(BACKLOG)), raw=True)
            proc.stdin.write(b"go\n")
            await proc.stdin.drain()
        elif text.startswith("REPORT "):
            report = json.loads(text[len("REPORT "):])
    await proc.wait()
    return report


async def own_side(anchor):
    from peers.media_server import MediaServer

    d = tempfile.mkdtemp()
    cert, key = write_pair(d, "media", *CertAuthority().issue(["localhost", "127.0.0.1"]))
    server = await MediaServer(after_hello=[JOINED]).start(cert, key)
    ours_build = os.environ.get("JORV_BUILD_DIR", os.path.join(HERE, "..", "build"))
    try:
        for mode in ("sends", "backlog"):
            runs = {"ours": [], "anchor": []}
            for i in range(REPEATS):
                order = (("ours", ours_build), ("anchor", anchor))
                for side, build in (order if i % 2 == 0 else order[::-1]):
                    runs[side].append(await client_run(build, mode, server))
            load = os.getloadavg()[0]
            if mode == "sends":
                print(f"send_rpc, {REPEATS} runs each, interleaved with the anchor ({anchor}); load {load:.1f}: "
                      f"median [least-most] ms")
                for name in runs["ours"][0]:
                    for figure in ("took", "gap"):
                        ours = [r[name][figure] for r in runs["ours"]]
                        theirs = [r[name][figure] for r in runs["anchor"]]
                        print(f"  {name:13} {figure:5} ours {spread(ours, 1e3).strip():>22}  anchor "
                              f"{spread(theirs, 1e3).strip():>22}")
                        row(f"send_rpc {name} {figure}", ours, theirs, "build before the change", "ms", 1e3)
            else:
                ours = [r["gap"] for r in runs["ours"]]
                theirs = [r["gap"] for r in runs["anchor"]]
                cost = [r["per_item"] for r in runs["ours"]]
                cost_anchor = [r["per_item"] for r in runs["anchor"]]
                ratios = pair_ratios(cost, cost_anchor)
                print(f"backlog of {BACKLOG} events read with async for, {REPEATS} runs each, interleaved; load "
                      f"{load:.1f}: longest loop gap ours {spread(ours, 1e3).strip()} ms, anchor "
                      f"{spread(theirs, 1e3).strip()} ms (goal <= 20 ms: "
                      f"{'met' if statistics.median(ours) <= 0.02 else 'MISSED'}); per item ours "
                      f"{spread(cost, 1e6, '5.2f').strip()} us, anchor {spread(cost_anchor, 1e6, '5.2f').strip()} us, "
                      f"ratio {ratio_text(ratios)} (goal <= 1.10)")
                row("backlog longest loop gap", ours, theirs, "build before the change", "ms", 1e3)
                row("backlog cost per item", cost, cost_anchor, "build before the change", "us", 1e6, ratios)
    finally:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
    anchor_build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("JORV_ANCHOR_BUILD")
    if anchor_build:
        asyncio.run(own_side(anchor_build))
