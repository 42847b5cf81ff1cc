"""The program's loop while big room messages arrive: a media server in a process of its own sends 8 messages
of 8 MiB (each one MessagePack binary value, a list of 8 Mi ints in Python; or an array of 8 Mi nils), while
a ticker on the loop sleeps 5 ms at a time. Prints the ticker's largest and 99th-percentile gap (a ticker that
never came back counts up to the last message), and the time until the last message arrived. Target: the
largest gap stays under 100 ms, and every value arrives intact.

JORV_BUILD_DIR picks the build whose module is measured (default: build).
"""
import asyncio
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(os.environ.get("JORV_BUILD_DIR", os.path.join(HERE, "..", "build")), "python"))

import jorv_voice as jv  # noqa: E402

from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import burst_payload  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
COUNT, SIZE = 8, 8 << 20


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
        print(f"{shape:7} largest gap {gaps[-1] * 1000:7.1f} ms  p99 {gaps[int(len(gaps) * 0.99)] * 1000:6.1f} ms  "
              f"all arrived after {elapsed:5.2f} s  intact {intact}")
    finally:
        proc.kill()
        await proc.wait()


async def main():
    for shape in ("binary", "nils"):
        await run(shape)


if __name__ == "__main__":
    asyncio.run(main())
