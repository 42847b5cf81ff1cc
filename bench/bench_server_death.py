"""A media server that dies under a joined room and comes back on the same port: how long the room says
"joined" after the death, and how long after the server's return it is joined again.

The server runs in a process of its own and is killed (SIGKILL: no close reaches the client) while the
application sends TRAFFIC calls and voice datagrams a second; it is restarted DOWN seconds later. Targets:
"joined" left within 5 s of the death (the connection's idle time-out is 30 s), joined again within 2 s of
the return (the room reconnects at its back-off pace). Prints the figures of RUNS runs and their worst.
"""
import asyncio
import os
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import jorv_voice as jv  # noqa: E402
from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

RUNS = 5
DOWN = 2.0
TRAFFIC = 100
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}


async def server(pair, port=0):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(HERE, "..", "tests", "peers", "media_server.py"), "--cert", pair[0],
        "--key", pair[1], "--port", str(port), "--joined", stdout=asyncio.subprocess.PIPE)
    return proc, int((await proc.stdout.readline()).split()[1])


def voice():
    import numpy as np
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    return [item[0] for item in iter(enc.pop, None)]


async def status(rpcs, wanted):
    async for item in rpcs:
        if item.get("RoomStatusChanged", {}).get("status") == wanted:
            return time.perf_counter()


async def one_run(pair, frames):
    proc, port = await server(pair)
    token = token_for_port(port)
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token, parameters=RELAXED)
        rpcs = room.rpcs()
        await asyncio.wait_for(status(rpcs, "joined"), 10)

        async def send():
            n = 0
            while True:
                room.send_rpc({"SendMessage": {"message": {"n": n}}})
                room.send_datagram(frames[n % len(frames)])
                n += 1
                await asyncio.sleep(1 / TRAFFIC)

        sender = asyncio.ensure_future(send())
        await asyncio.sleep(1.0)
        proc.send_signal(signal.SIGKILL)
        await proc.wait()
        died = time.perf_counter()
        left = await asyncio.wait_for(status(rpcs, "joining"), 40)
        await asyncio.sleep(max(0.0, died + DOWN - time.perf_counter()))
        proc, _ = await server(pair, port)
        back = time.perf_counter()
        rejoined = await asyncio.wait_for(status(rpcs, "joined"), 40)
        sender.cancel()
        room.close()
    proc.kill()
    await proc.wait()
    return left - died, rejoined - back


async def main():
    pair = write_pair(tempfile.mkdtemp(), "media", *CertAuthority().issue(["127.0.0.1"]))
    frames = voice()
    results = []
    for i in range(RUNS):
        left, rejoined = await one_run(pair, frames)
        results.append((left, rejoined))
        print(f"run {i + 1}: left joined {left:.2f} s after the death, joined again {rejoined:.2f} s after the return")
    print(f"worst: left joined after {max(r[0] for r in results):.2f} s (target 5 s), "
          f"joined again after {max(r[1] for r in results):.2f} s (target 2 s)")


if __name__ == "__main__":
    asyncio.run(main())
