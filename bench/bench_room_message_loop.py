"""The program's loop while big room messages arrive: a media server in a process of its own sends 8 messages
of 8 MiB (each one MessagePack binary value, a list of 8 Mi ints in Python; or an array of 8 Mi nils), while
a ticker on the loop sleeps 5 ms at a time. Measures the ticker's largest and 99th-percentile gap (a ticker
that never came back counts up to the last message), and the time until the last message arrived. REPEATS
runs of each shape, the shapes interleaved (which goes first alternates); each figure is the median of the
runs with its range [least-most]. Target: the largest gap stays under 100 ms, and every value arrives intact.

JORV_BUILD_DIR picks the build whose module is measured (default: build).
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
from figures import spread  # noqa: E402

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


if __name__ == "__main__":
    asyncio.run(main())
