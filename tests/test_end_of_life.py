"""How a pool ends, however a program leaves it: each scenario is a small script run in a subprocess against
the media server of this process, several times at once, and every run must exit cleanly (status 0, no
signal) within its time limit. The scripts check what they can see themselves (joined() failing with the
closed-room text, streams ending, dump() saying closed) and exit non-zero when something is off."""
import asyncio
import json
import os
import sys
import textwrap

import pytest

from peers.media_server import MediaServer
from peers.fixtures import pair  # noqa: F401  (pair: a shared fixture)

RUNS = 3  # runs of each scenario; they run in parallel
RUN_LIMIT = 60  # seconds one run may take

# Shared head of every script: the module, a room joined to the server given on the command line, and the
# traffic helpers. `joined_room(pool)` returns a joined room; `client_traffic(room)` sends calls and voice
# datagrams until cancelled; `drain(stream)` reads a stream until it ends.
PRELUDE = r'''
import asyncio, gc, json, sys, threading
import jorv_voice as jv

PORT = int(sys.argv[1])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(CLAIMS))

def voice_datagrams(peer_id=0):
    import numpy as np
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000), peer_id=peer_id)
    t = np.arange(48000 // 10) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    out = []
    while (item := enc.pop()) is not None:
        out.append(item[0])
    return out

VOICE = voice_datagrams()

def join(pool):
    return pool.join_room("gw.example", TOKEN, parameters=RELAXED)

async def joined_room(pool):
    room = join(pool)
    assert await asyncio.wait_for(room.joined(), 20) == (3, "r", "c")
    return room

async def client_traffic(room):
    n = 0
    while True:
        room.send_rpc({"SendMessage": {"message": {"text": f"m{n}"}}})
        room.send_datagram(VOICE[n % len(VOICE)])
        n += 1
        await asyncio.sleep(0.001)

async def drain(stream):
    n = 0
    async for _ in stream:
        n += 1
    return n

async def readers(room):
    return [asyncio.ensure_future(drain(s)) for s in (room.rpcs(), room.datagrams(), room.sockets())]
'''

SCENARIOS = {
    # The pool goes first while its room is connected; the room goes afterwards.
    "pool_released_before_joined_room": r'''
async def main():
    pool = jv.JorvConnectionPool()
    room = await joined_room(pool)
    del pool
    gc.collect()
    await asyncio.sleep(0.3)
    room.dump()
    del room
    gc.collect()
    await asyncio.sleep(0.1)
asyncio.run(main())
''',
    # The script ends with the pool and a joined room still alive (module globals at exit).
    "exit_without_shutdown": r'''
POOL = jv.JorvConnectionPool()
ROOMS = []
async def main():
    room = await joined_room(POOL)
    ROOMS.append(room)
    ROOMS.append(await readers(room))
asyncio.run(main())
''',
    # Streams read on a loop of another thread while the interpreter shuts down: the runtime's workers keep
    # completing awaitables for that loop as long as the server pushes traffic.
    "exit_while_a_thread_reads": r'''
POOL = jv.JorvConnectionPool()
started = threading.Event()
def reader():
    async def read():
        room = await joined_room(POOL)
        sys.modules["__main__"].ROOM = room
        tasks = await readers(room)
        started.set()
        await asyncio.gather(client_traffic(room), *tasks)
    asyncio.run(read())
threading.Thread(target=reader, daemon=True).start()
assert started.wait(20)
''',
    # An exception leaves `async with` while the room is joined and its streams are read.
    "exception_escapes_async_with": r'''
class Boom(Exception):
    pass
async def main():
    try:
        async with jv.JorvConnectionPool() as pool:
            room = await joined_room(pool)
            tasks = await readers(room)
            await asyncio.sleep(0.2)
            raise Boom()
    except Boom:
        pass
    counts = await asyncio.wait_for(asyncio.gather(*tasks), 10)
    assert room.dump()["is_closed"] is True, room.dump()
asyncio.run(main())
''',
    # shutdown() while both sides send.
    "shutdown_under_traffic": r'''
async def main():
    pool = jv.JorvConnectionPool()
    room = await joined_room(pool)
    tasks = await readers(room)
    sender = asyncio.ensure_future(client_traffic(room))
    await asyncio.sleep(0.5)
    pool.shutdown()
    await asyncio.wait_for(asyncio.gather(*tasks), 10)
    sender.cancel()
    d = room.dump()
    assert d["is_closed"] is True and d["join"] != "joined", d
asyncio.run(main())
''',
    # The pool and the room are released while both sides send.
    "release_under_traffic": r'''
async def main():
    pool = jv.JorvConnectionPool()
    room = await joined_room(pool)
    tasks = await readers(room)
    sender = asyncio.ensure_future(client_traffic(room))
    await asyncio.sleep(0.5)
    del pool
    gc.collect()
    await asyncio.sleep(0.2)
    sender.cancel()
    del room, sender
    gc.collect()
    await asyncio.wait_for(asyncio.gather(*tasks), 10)
asyncio.run(main())
''',
    # An empty datagram on a joined room is dropped like any datagram the connection cannot carry.
    "empty_datagram_on_joined_room": r'''
async def main():
    async with jv.JorvConnectionPool() as pool:
        room = await joined_room(pool)
        room.send_datagram(b"")
        room.send_datagram(VOICE[0])
        await asyncio.sleep(0.2)
        assert room.dump()["join"] == "joined"
asyncio.run(main())
''',
    # A room still waiting for its join when the pool shuts down: joined() fails with the room's closing
    # message, the streams end, dump() shows the room closed. The server of this scenario never answers
    # the join.
    "pending_joined_after_shutdown": r'''
async def main():
    pool = jv.JorvConnectionPool()
    room = join(pool)
    waiting = asyncio.ensure_future(room.joined())
    tasks = await readers(room)
    await asyncio.sleep(1.0)  # connected, hello sent, no answer
    assert not waiting.done()
    pool.shutdown()
    try:
        await asyncio.wait_for(waiting, 10)
    except jv.JorvError as e:
        assert e.args == ("failed to join room: connection pool is closed",), e.args
    else:
        raise AssertionError("joined() resolved")
    try:
        await asyncio.wait_for(room.joined(), 10)
    except jv.JorvError as e:
        assert e.args == ("failed to join room: connection pool is closed",), e.args
    await asyncio.wait_for(asyncio.gather(*tasks), 10)
    d = room.dump()
    assert d["is_closed"] is True and d["join"] == "failed: connection pool is closed" and d["server_address"] is None, d
    # The same when the pool is released instead of shut down.
    pool = jv.JorvConnectionPool()
    room = join(pool)
    waiting = asyncio.ensure_future(room.joined())
    await asyncio.sleep(1.0)
    del pool
    gc.collect()
    try:
        await asyncio.wait_for(waiting, 10)
    except jv.JorvError as e:
        assert e.args == ("failed to join room: connection pool is closed",), e.args
    else:
        raise AssertionError("joined() resolved")
asyncio.run(main())
''',
}

SILENT = {"pending_joined_after_shutdown"}


def server_voice():
    """Voice datagrams of peer 7 without their session prefix, as the server sends them."""
    import jorv_voice as jv
    import numpy as np

    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000), peer_id=7)
    t = np.arange(48000 // 10) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    out = []
    while (item := enc.pop()) is not None:
        assert item[0][0] == 0  # session prefix 0
        out.append(item[0][1:])
    return out


async def push_traffic(server):
    """Sends room messages and datagrams to every joined session of the server, as fast as a loop allows."""
    voice = server_voice()
    n = 0
    while True:
        for session in list(server.sessions):
            if session.hello is None or session.terminated is not None:
                continue
            try:
                session.send_message({"ChatMessage": {"n": n}})
                session.send_datagram(voice[n % len(voice)])
            except Exception:
                pass  # the connection is going away
        n += 1
        await asyncio.sleep(0.002)


async def run_script(name, port):
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", PRELUDE + textwrap.dedent(SCENARIOS[name]), str(port),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, env=env)
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), RUN_LIMIT)
    except asyncio.TimeoutError:
        proc.kill()
        out, _ = await proc.communicate()
        return "hung", out.decode(errors="replace")
    return proc.returncode, out.decode(errors="replace")


@pytest.mark.parametrize("name", sorted(SCENARIOS))
async def test_pool_ends_cleanly(pair, name):
    if name in SILENT:
        server = MediaServer(answer=lambda hello: "silent")
    else:
        joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
        server = MediaServer(after_hello=[joined], echo=True)
    await server.start(*pair)
    # The silent server must not write on the room stream: anything there would be read as its answer.
    pusher = asyncio.ensure_future(asyncio.sleep(0) if name in SILENT else push_traffic(server))
    try:
        results = await asyncio.gather(*(run_script(name, server.port) for _ in range(RUNS)))
    finally:
        pusher.cancel()
        server.close()
    failures = [(code, out[-3000:]) for code, out in results if code != 0]
    assert not failures, "\n\n".join(f"exit {code}:\n{out}" for code, out in failures)
