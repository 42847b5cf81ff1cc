"""Voice after an outage: our room client and the aioquic client side by side, each sending voice at 50
datagrams/s to the same kind of aioquic media server through a relay that drops everything both ways for N
seconds and then heals. The figure is the recovery time: from the heal to the first datagram of the client
that reaches the server again (seen by a listening peer of the room, which the server forwards it to).

Variants: with and without another peer talking (the listener sends voice at 50/s, which the server forwards
to the client through the relay), and with and without calls (the client sends a room call every 100 ms).
Outages of 0.5, 1, 3, 5, 7, 10, 15 and 20 s; REPEATS runs of each, ours and the aioquic client's runs
interleaved and side by side in parallel lanes (each lane: a media server process in relay mode, a listener,
and per run a relay and the client in a process of its own). Per outage length: each client's median and
range [least-most]. Goal: ours back within 3 s of the heal in every run, and never later than the aioquic
client's median plus 1 s; the lines that miss it are marked.

    python bench/bench_outage.py            # quick: 1 and 10 s, peer talking, no calls, 3 runs
    python bench/bench_outage.py --full     # the whole table (about ten minutes)
"""
import argparse
import asyncio
import contextlib
import itertools
import os
import statistics
import sys
import tempfile
import time

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from room_server import RELAXED, token_for  # noqa: E402

os.environ.setdefault("JORV_BUILD_DIR", os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))
sys.path.insert(0, os.path.join(os.environ["JORV_BUILD_DIR"], "python"))

OUTAGES = [0.5, 1, 3, 5, 7, 10, 15, 20]
QUICK_OUTAGES = [1, 10]
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
LANES = int(os.environ.get("JORV_BENCH_LANES", "6"))
GIVE_UP = 30.0  # seconds after the heal a run waits for the client's voice
GOAL = 3.0
# A voice datagram after the session prefix: tag 1 (voice), the sender, no positions, an Opus-sized record.
# Our room takes it with the prefix and writes its own id as the sender; the media server forwards it
# unchanged to the other peers of the room.
WIRE = (msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([])
        + msgpack.packb({1: 5, 2: 1800, 4: bytes([0xFC]) + bytes(range(119))}, use_bin_type=True))
VOICE = b"\x00" + WIRE


# ---- the client under test, in a process of its own ------------------------------------------------------

async def client_ours(port, calls):
    import jorv_voice as jv
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(port), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 20)
        await run_client(lambda: room.send_datagram(VOICE),
                         lambda n: room.send_rpc({"SendMessage": {"message": {"n": n}}}), calls)
        room.close()


async def client_aioquic(port, ca, calls):
    from wt_client import room_client
    async with room_client(port, ca, token=token_for(port)) as client:
        await client.wait()  # the server's answer to the hello
        await run_client(lambda: client.send_datagram(WIRE),
                         lambda n: client.send({"SendMessage": {"message": {"n": n}}}), calls)


async def run_client(send_voice, send_call, calls):
    """Voice every 20 ms (and a call every 100 ms) until the driver closes our standard input."""
    print("JOINED", flush=True)
    done = asyncio.ensure_future(asyncio.to_thread(sys.stdin.read))
    n = 0
    while not done.done():
        send_voice()
        if calls and n % 5 == 0:
            send_call(n)
        n += 1
        await asyncio.sleep(0.02)


# ---- the driver ----------------------------------------------------------------------------------------

class Lane:
    """A media server process in relay mode and a listening peer of its room."""

    def __init__(self, pair_dir, ca):
        self.pair_dir, self.ca = pair_dir, ca
        self.server = None
        self.port = None
        self.listener = None
        self.arrivals = []  # arrival times of the datagrams the server forwarded to the listener
        self._stack = contextlib.AsyncExitStack()

    async def start(self):
        from wt_client import room_client
        self.server = await asyncio.create_subprocess_exec(
            sys.executable, __file__, "serve", self.pair_dir, stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE)
        self.port = int((await asyncio.wait_for(self.server.stdout.readline(), 30)).decode())
        self.listener = await self._stack.enter_async_context(room_client(self.port, self.ca, token_for(self.port)))
        self._reader = asyncio.ensure_future(self._read())
        return self

    async def _read(self):
        while True:
            value = await self.listener.queue.get()
            if isinstance(value, bytes):
                self.arrivals.append(time.monotonic())

    async def close(self):
        self._reader.cancel()
        await self._stack.aclose()
        self.server.stdin.close()
        await self.server.wait()

    async def run(self, kind, outage, peer_talks, calls):
        """One run: the recovery time in seconds (None: not back within GIVE_UP)."""
        from peers.relay import LossyRelay
        relay = await LossyRelay(self.port).start()
        args = [sys.executable, __file__, kind, str(relay.port), self.ca, "1" if calls else "0"]
        proc = await asyncio.create_subprocess_exec(*args, stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.PIPE, env=dict(os.environ))
        talker = None
        try:
            line = await asyncio.wait_for(proc.stdout.readline(), 30)
            assert line == b"JOINED\n", line
            if peer_talks:
                async def talk():
                    while True:
                        self.listener.send_datagram(WIRE)
                        await asyncio.sleep(0.02)
                talker = asyncio.ensure_future(talk())
            start = len(self.arrivals)
            while len(self.arrivals) - start < 25:  # voice flows
                await asyncio.sleep(0.05)
            relay.partition()
            await asyncio.sleep(outage)
            relay.heal()
            healed, before = time.monotonic(), len(self.arrivals)
            while len(self.arrivals) == before and time.monotonic() - healed < GIVE_UP:
                await asyncio.sleep(0.005)
            return self.arrivals[before] - healed if len(self.arrivals) > before else None
        finally:
            if talker:
                talker.cancel()
            proc.stdin.close()
            await asyncio.wait_for(proc.wait(), 30)
            relay.close()


def fmt(samples):
    got = [s for s in samples if s is not None]
    if not got:
        return "never".rjust(22)
    lost = len(samples) - len(got)
    text = f"{statistics.median(got):6.2f} [{min(got):.2f}-{max(got):.2f}]"
    return (text + (f" +{lost} never" if lost else "")).rjust(22)


def certificates():
    """A folder with the media server's certificate and key, and the file of the authority that issued it."""
    from peers.certs import CertAuthority, write_pair
    d = tempfile.mkdtemp()
    authority = CertAuthority()
    ca = authority.write_pem(d)
    write_pair(d, "media", *authority.issue(["localhost", "127.0.0.1"]))
    return d, ca


async def run_jobs(lanes, jobs, run):
    """Hands the jobs to the lanes in turn, each lane running one at a time (`await run(lane, job)`) until none
    is left; then closes the lanes and says how long it took."""
    queue = asyncio.Queue()
    for j in jobs:
        queue.put_nowait(j)
    started = time.monotonic()

    async def work(lane):
        while not queue.empty():
            await run(lane, queue.get_nowait())

    try:
        await asyncio.gather(*(work(lane) for lane in lanes))
    finally:
        for lane in lanes:
            await lane.close()
    print(f"\n{len(jobs)} runs in {time.monotonic() - started:.0f} s, {len(lanes)} lanes\n")


async def drive(outages, variants, repeats):
    d, ca = certificates()
    # Every run of the table, ours and the anchor's interleaved (which goes first alternates), handed to the
    # lanes in turn: the longest outages first, so the lanes finish together.
    jobs = []
    for (peer_talks, calls), outage, rep in itertools.product(variants, outages, range(repeats)):
        pair = ["ours", "aioquic"] if rep % 2 == 0 else ["aioquic", "ours"]
        jobs += [(kind, outage, peer_talks, calls) for kind in pair]
    jobs.sort(key=lambda j: -j[1])
    results = {}
    lanes = [await Lane(d, ca).start() for _ in range(min(LANES, len(jobs)))]

    async def run(lane, job):
        kind, outage, peer_talks, calls = job
        r = await lane.run("client-" + kind, outage, peer_talks, calls)
        results.setdefault(job, []).append(r)
        print(f"  {kind:8} outage {outage:4} s, peer {'talks' if peer_talks else 'quiet'}, "
              f"{'calls' if calls else 'no calls'}: {'never' if r is None else f'{r:.3f} s'}", flush=True)

    await run_jobs(lanes, jobs, run)
    missed = 0
    for peer_talks, calls in variants:
        print(f"another peer {'talking' if peer_talks else 'quiet'}, {'with' if calls else 'without'} calls: "
              "recovery time (s), heal to the first datagram at the server, median [range] of "
              f"{repeats} runs")
        print(f"{'outage':>8} {'ours':>22} {'aioquic':>22}  goal: every run <= {GOAL} s and <= aioquic median + 1 s")
        for outage in outages:
            ours = results.get(("ours", outage, peer_talks, calls), [])
            anchor = results.get(("aioquic", outage, peer_talks, calls), [])
            got_anchor = [s for s in anchor if s is not None]
            bound = min(GOAL, statistics.median(got_anchor) + 1.0) if got_anchor else GOAL
            ok = ours and all(s is not None and s <= bound for s in ours)
            missed += not ok
            print(f"{outage:7}s {fmt(ours)} {fmt(anchor)}  {'ok' if ok else 'MISSED'}")
        print()
    print("goal met in every line" if not missed else f"goal missed in {missed} lines")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        from peers.media_server import MediaServer

        async def serve(pair_dir):
            server = await MediaServer(relay=True).start(
                os.path.join(pair_dir, "media.crt"), os.path.join(pair_dir, "media.key"))
            print(server.port, flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
            server.close()
        asyncio.run(serve(sys.argv[2]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "client-ours":
        asyncio.run(client_ours(int(sys.argv[2]), sys.argv[4] == "1"))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "client-aioquic":
        asyncio.run(client_aioquic(int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="every outage length and variant")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    args = parser.parse_args()
    if args.full:
        outages, variants = OUTAGES, [(True, False), (False, False), (True, True), (False, True)]
    else:
        outages, variants = QUICK_OUTAGES, [(True, False)]
    asyncio.run(drive(outages, variants, args.repeats))


if __name__ == "__main__":
    main()
