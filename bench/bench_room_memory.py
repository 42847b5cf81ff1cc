"""Memory per joined room: our rooms on one pool against aioquic WebTransport clients, in one run, both
joined to the same aioquic media server on loopback.

Each side runs in a process of its own (the server in a third) and joins one room first (libraries, trust
store, first-use allocations), then ROOMS more; the figure is the growth of the resident set over those
ROOMS, per room. Goal: ours at or below the aioquic client's (ratio <= 1.00).
"""
import asyncio
import contextlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)

ROOMS = int(os.environ.get("JORV_BENCH_ROOMS", "200"))
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


async def serve(pair_dir):
    from peers.media_server import MediaServer
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    server = await MediaServer(after_hello=[joined]).start(
        os.path.join(pair_dir, "media.crt"), os.path.join(pair_dir, "media.key"))
    print(server.port, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


async def ours(port):
    import jorv_voice as jv
    claims = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{port}", "aud": "sfu"}
    token = jv.JorvTokenGenerator.generate().sign(json.dumps(claims))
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
    from peers.certs import CertAuthority, write_pair
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    ca_path = ca.write_pem(d)
    write_pair(d, "media", *ca.issue(["localhost", "127.0.0.1"]))
    server = subprocess.Popen([sys.executable, __file__, "serve", d], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = server.stdout.readline().strip()
        loop = asyncio.get_running_loop()
        a = await loop.run_in_executor(None, child, "ours", port)
        b = await loop.run_in_executor(None, child, "reference", port, ca_path)
    finally:
        server.stdin.close()
        server.wait(10)
    print(f"memory per joined room ({ROOMS} rooms, resident set growth): ours {a['per_room_kb']:6.1f} kB | "
          f"aioquic client {b['per_room_kb']:6.1f} kB | ratio {a['per_room_kb'] / b['per_room_kb']:4.2f} "
          f"(goal <= 1.00)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "ours":
        print(json.dumps(asyncio.run(ours(int(sys.argv[2])))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference":
        print(json.dumps(asyncio.run(reference(int(sys.argv[2]), sys.argv[3]))))
    else:
        asyncio.run(main())
