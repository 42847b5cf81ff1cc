"""Memory per joined room: our rooms on one pool against aioquic WebTransport clients, in one run, both
joined to the same aioquic media server on loopback.

Each side runs in a process of its own (the server in a third) and joins one room first (libraries, trust
store, first-use allocations), then ROOMS more; the figure is the growth of the resident set over those
ROOMS, per room. REPEATS runs of each side, interleaved (which goes first alternates): medians with their
ranges [least-most], the ratio per pair of runs. Goal: ours at or below the aioquic client's (ratio <= 1.00).

Memory of a big event: the growth of a client's peak resident set (VmHWM, from before its pool starts) while
a room receives an array of 16 MiB of nils (16 MiB less 2 KiB, as many as fit a frame with the event around
them) and the program reads it as a Python value. The anchor is the same array as a peer's message (a
`MessageReceived` whose message is its bytes), whose value is built straight from them; then the array as
the member of a server event, a 4 MiB array that is no event (walked and dropped: the figure is its peak
over that of a 1 KiB one, which holds the pool's own), and three rooms of one pool receiving the event at
once, against one. Each run a server (tests/peers/media_server.py --burst) and a client process of their
own, EVENT_REPEATS runs of every case, their order turning from run to run. Goals: the event at most 1.2x the message, the dropped value at
most 8 MB, three rooms at most 3.3x one.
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
from figures import interleaved, pair_ratios, ratio_text, row, spread  # noqa: E402
from room_server import RELAXED, media_server, serve, token_for  # noqa: E402

ROOMS = int(os.environ.get("JORV_BENCH_ROOMS", "200"))
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
EVENT_REPEATS = int(os.environ.get("JORV_BENCH_EVENT_REPEATS", "3"))
PARTS = os.environ.get("JORV_BENCH_MEMORY_PARTS", "rooms,events").split(",")
FRAME_OF_NILS = 16 * 2**20 - 2048
DROPPED_NILS = 4 * 2**20
MEDIA_SERVER = os.path.join(HERE, "..", "tests", "peers", "media_server.py")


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


def peak_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


async def event_peak(port, rooms, name):
    """The client of a big value: `rooms` rooms each read an item holding `name` (or, with "dropped", count a
    dropped value), each item let go of at once; the growth of the peak."""
    import jorv_voice as jv
    before = peak_mib()
    async with jv.JorvConnectionPool() as pool:
        joined = [pool.join_room("gw.example", token_for(port), parameters=RELAXED) for _ in range(rooms)]

        async def one(room):
            if name == "dropped":
                while room.dump()["events_dropped"] == 0:
                    await asyncio.sleep(0.05)
                return
            rpcs = room.rpcs()
            while name not in (item := await asyncio.wait_for(rpcs.__anext__(), 120)):
                del item

        await asyncio.wait_for(asyncio.gather(*(one(room) for room in joined)), 300)
        grown = peak_mib() - before
        for room in joined:
            room.close()
    return {"peak_mib": grown}


def value_peak(form, nils, rooms, pki):
    """A server sending the array of `nils` nils in the form given (media_server.py --burst's FORM) to each
    of `rooms` rooms, and a client reading it: the client's peak growth (MiB)."""
    server = subprocess.Popen([sys.executable, MEDIA_SERVER, "--pki", pki, "--joined", "--burst",
                               f"1:{nils}:nils:{form}", "--burst-sessions", str(rooms)],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        name = {"message": "MessageReceived", "event": "Payload", "bare": "dropped"}[form]
        return child("peak", str(port), str(rooms), name)["peak_mib"]
    finally:
        server.kill()
        server.wait()


def event_memory():
    cases = {"message": ("message", FRAME_OF_NILS, 1), "event": ("event", FRAME_OF_NILS, 1),
             "dropped": ("bare", DROPPED_NILS, 1), "small": ("bare", 1024, 1), "three": ("event", FRAME_OF_NILS, 3)}
    peaks = {name: [] for name in cases}
    with tempfile.TemporaryDirectory() as pki:
        names = list(cases)
        for i in range(EVENT_REPEATS):
            for name in names[i % len(names):] + names[:i % len(names)]:
                peaks[name].append(value_peak(*cases[name], pki))
    message, event, dropped, small, three = (peaks[n] for n in ("message", "event", "dropped", "small", "three"))
    over_small = [d - s for d, s in zip(dropped, small)]
    print(f"a 16 MiB array of nils, peak growth over {EVENT_REPEATS} runs of each (load "
          f"{os.getloadavg()[0]:.1f}): as an event {spread(event).strip()} MiB | as a message "
          f"{spread(message).strip()} MiB | ratio {ratio_text(pair_ratios(event, message))} (goal <= 1.20)")
    print(f"    a 4 MiB array that is no event, dropped: {spread(dropped).strip()} MiB, over a 1 KiB one's "
          f"{spread(small).strip()} MiB by {spread(over_small).strip()} MiB (goal <= 7.6 MiB, 8 MB); three rooms' "
          f"events at once {spread(three).strip()} MiB, ratio to one {ratio_text(pair_ratios(three, event))} "
          f"(goal <= 3.30)")
    row("a 16 MiB event's peak", event, message, "the same array as a message", "MiB")
    row("three rooms' 16 MiB events' peak", three, event, "one room's", "MiB")


def child(*args):
    r = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


async def main():
    if "events" in PARTS:
        await asyncio.get_running_loop().run_in_executor(None, event_memory)
    if "rooms" not in PARTS:
        return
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
    elif len(sys.argv) > 1 and sys.argv[1] == "peak":
        print(json.dumps(asyncio.run(event_peak(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference":
        print(json.dumps(asyncio.run(reference(int(sys.argv[2]), sys.argv[3]))))
    else:
        asyncio.run(main())
