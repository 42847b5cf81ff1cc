"""A media server that dies under a joined room, or restarts under a quiet one, on the same port: how long the
room says "joined" after the death, and how long after the server's return it is joined again.

The server runs in a process of its own and is killed with SIGKILL (no close reaches the client).

- death: the application sends TRAFFIC calls and voice datagrams a second; the server is restarted DOWN
  seconds after its death. Each round runs twice, interleaved (which goes first alternates): plain (the
  anchor), and with garbage forged from the dead server's address at 100/s (a raw socket; skipped without
  one), which does not authenticate and so must not keep the room joined. Targets: "joined" left within
  2 s of the death in both (the port-unreachable rule's floor is 1.5 s), joined again within 2 s of the
  return (the room reconnects at its back-off pace).
- restart: ROOMS quiet rooms and ROOMS rooms sending calls, side by side, each on a server of its own that
  is killed and restarted at once on the same port, at a random point of the rooms' 10 s keep-alive cycle.
  The new server does not know the connection and answers nothing, so only the idle time-out (30 s,
  counted from the first packet sent after the last one heard) ends it: 30-40 s for a quiet room, whose
  first packet after the restart may be the keep-alive PING up to 10 s later, about 30 s for a sending one.

Prints each run, then medians and ranges [least-most]. Usage: bench_server_death.py [death|restart]...
"""
import asyncio
import os
import random
import signal
import socket
import statistics
import struct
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
ROOMS = 3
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


def raw_sockets_allowed():
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP).close()
        return True
    except PermissionError:
        return False


def client_port(server_port):
    """The local port of the UDP socket connected to 127.0.0.1:server_port (the room's connection)."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            local, remote = line.split()[1:3]
            if remote == f"0100007F:{server_port:04X}":
                return int(local.split(":")[1], 16)
    raise RuntimeError("no connection to the server")


async def forge_garbage(to_port, from_port):
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP) as raw:
        while True:
            payload = os.urandom(60)
            raw.sendto(struct.pack("!HHHH", from_port, to_port, 8 + len(payload), 0) + payload, ("127.0.0.1", 0))
            await asyncio.sleep(0.01)


async def death_run(pair, frames, garbage):
    proc, port = await server(pair)
    token = token_for_port(port)
    forger = None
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
        local = client_port(port)
        proc.send_signal(signal.SIGKILL)
        await proc.wait()
        died = time.perf_counter()
        if garbage:
            forger = asyncio.ensure_future(forge_garbage(local, port))
        left = await asyncio.wait_for(status(rpcs, "joining"), 40)
        if forger:
            forger.cancel()
        await asyncio.sleep(max(0.0, died + DOWN - time.perf_counter()))
        proc, _ = await server(pair, port)
        back = time.perf_counter()
        rejoined = await asyncio.wait_for(status(rpcs, "joined"), 40)
        sender.cancel()
        room.close()
    proc.kill()
    await proc.wait()
    return left - died, rejoined - back


def spread(values):
    return f"{statistics.median(values):.2f} s [{min(values):.2f}-{max(values):.2f}]"


async def death(pair):
    frames = voice()
    kinds = ["plain", "garbage"] if raw_sockets_allowed() else ["plain"]
    results = {k: [] for k in kinds}
    for i in range(RUNS):
        for kind in kinds if i % 2 == 0 else kinds[::-1]:
            left, rejoined = await death_run(pair, frames, kind == "garbage")
            results[kind].append((left, rejoined))
            print(f"run {i + 1} {kind:7}: left joined {left:.2f} s after the death, "
                  f"joined again {rejoined:.2f} s after the return", flush=True)
    for kind, runs in results.items():
        print(f"{kind:7}: left joined after {spread([r[0] for r in runs])} (target 2 s), "
              f"joined again after {spread([r[1] for r in runs])} (target 2 s)")
    if "garbage" in results:
        ratios = [g[0] / p[0] for g, p in zip(results["garbage"], results["plain"])]
        print(f"garbage / plain, time to leave joined: {statistics.median(ratios):.2f} "
              f"[{min(ratios):.2f}-{max(ratios):.2f}]")


async def restart_one(pool, pair, calls):
    proc, port = await server(pair)
    room = pool.join_room("gw.example", token_for_port(port), parameters=RELAXED)
    rpcs = room.rpcs()
    await asyncio.wait_for(status(rpcs, "joined"), 10)
    sender = None
    if calls:
        async def send():
            for n in range(10**9):
                room.send_rpc({"SendMessage": {"message": {"n": n}}})
                await asyncio.sleep(1 / calls)
        sender = asyncio.ensure_future(send())
    await asyncio.sleep(random.uniform(0, 10))  # anywhere in the keep-alive cycle
    proc.send_signal(signal.SIGKILL)
    await proc.wait()
    proc, _ = await server(pair, port)
    restarted = time.perf_counter()
    noticed = await asyncio.wait_for(status(rpcs, "joining"), 60)
    if sender:
        sender.cancel()
    room.close()
    proc.kill()
    await proc.wait()
    return noticed - restarted


async def restart(pair):
    kinds = {"quiet": 0, "calls at 10/s": 10}
    async with jv.JorvConnectionPool() as pool:
        times = await asyncio.gather(*(restart_one(pool, pair, calls) for calls in kinds.values() for _ in range(ROOMS)))
    for i, kind in enumerate(kinds):
        mine = times[i * ROOMS:(i + 1) * ROOMS]
        print(f"{kind} room, server restarted on the same port: left joined after {spread(mine)} "
              f"({', '.join(f'{t:.1f}' for t in mine)}; idle time-out 30 s, keep-alive 10 s)")


async def main(modes):
    pair = write_pair(tempfile.mkdtemp(), "media", *CertAuthority().issue(["127.0.0.1"]))
    if "death" in modes:
        await death(pair)
    if "restart" in modes:
        await restart(pair)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:] or ["death", "restart"]))
