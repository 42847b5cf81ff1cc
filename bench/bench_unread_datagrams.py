"""Voice datagrams that the program never reads: a room joined only for its messages, whose datagrams()
stream nobody iterates, against the echoing aioquic media server on loopback (in a process of its own, so
that the memory figures are ours alone).

Sends voice datagrams that the server echoes back, in two rounds of ROUND datagrams, and prints the
resident memory the process gained over each round with the room's count of queued and dropped datagrams.
Goal: the second round adds about nothing (the unread datagrams are bounded); before, each round added
its datagrams' worth of memory.
"""
import asyncio
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import numpy as np  # noqa: E402

import jorv_voice as jv  # noqa: E402
from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

ROUND = int(os.environ.get("JORV_BENCH_UNREAD", "40000"))
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def voice():
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 * 2) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    return [item[0] for item in iter(enc.pop, None)]


async def until_status(rpcs, status):
    async for item in rpcs:
        if item.get("RoomStatusChanged", {}).get("status") == status:
            return


async def main():
    d = tempfile.mkdtemp()
    cert, key = write_pair(d, "media", *CertAuthority().issue(["127.0.0.1"]))
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(HERE, "..", "tests", "peers", "media_server.py"), "--cert", cert, "--key", key,
        "--echo", stdout=asyncio.subprocess.PIPE)
    port = int((await proc.stdout.readline()).split()[1])
    token = token_for_port(port)
    datagrams = voice()
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token, parameters=RELAXED)
            await asyncio.wait_for(until_status(room.rpcs(), "joined"), 10)
            print(f"{ROUND} echoed voice datagrams of {len(datagrams[0])} bytes per round, never read")
            for n in range(2):
                before = rss_mb()
                for i in range(ROUND):
                    room.send_datagram(datagrams[i % len(datagrams)])
                    if i % 8 == 7:
                        await asyncio.sleep(0.001)  # paced: the connection's send window keeps up
                await asyncio.sleep(1.0)
                d = room.dump()
                print(f"round {n + 1}: rss +{rss_mb() - before:.1f} MB; "
                      f"queued {d.get('datagrams_queued', '-')}, dropped {d.get('datagrams_dropped', '-')}")
    finally:
        proc.kill()
        await proc.wait()


if __name__ == "__main__":
    asyncio.run(main())
