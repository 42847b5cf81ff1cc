"""Hearing and being heard after an outage that cuts one way or both: our room client and the aioquic client
side by side, each in a room of an aioquic media server (relay mode) with another peer, both sending voice
at 50 datagrams/s, through a relay that drops the client's packets ("up": its uplink gone while the server's
still arrive), the server's ("down") or both for N seconds and then heals. Two figures per run, from the
heal:
- listening gap: to the first datagram of the other peer that reaches the client;
- speaking gap: to the first datagram of the client that reaches the other peer.
REPEATS runs of each, ours and the aioquic client's interleaved, in parallel lanes (each lane: a media
server process, the other peer, and per run a relay and the client in a process of its own). Per cut: each
client's median and range [least-most]. Goal: after an uplink cut ours hears the room again within 1 s in
every run (and is heard as bench_outage.py asks); after a downlink or both-way cut, no run of ours later than
the aioquic client's median of the same table (or 50 ms, when that is less); the lines that miss it are
marked.

    python bench/bench_outage_ways.py           # quick: 10 s each way, 3 runs
    python bench/bench_outage_ways.py --full    # 5, 10, 15 and 20 s each way (about ten minutes)
"""
import argparse
import asyncio
import contextlib
import itertools
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from bench_outage import VOICE, WIRE, certificates, fmt, run_jobs  # noqa: E402
from room_server import RELAXED, token_for  # noqa: E402

os.environ.setdefault("JORV_BUILD_DIR", os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))
sys.path.insert(0, os.path.join(os.environ["JORV_BUILD_DIR"], "python"))

WAYS = ["up", "down", "both"]
OUTAGES = [5, 10, 15, 20]
QUICK_OUTAGES = [10]
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
LANES = int(os.environ.get("JORV_BENCH_LANES", "4"))
GIVE_UP = 30.0  # seconds after the heal a run waits for either figure
UPLINK_GOAL = 1.0
# Gaps this short are the path's latency and the 20 ms between datagrams, not recovery: either client is
# back at once, and which one's figure is smaller is noise.
AT_ONCE = 0.05


# ---- the client under test, in a process of its own ------------------------------------------------------

def heard(_=None):
    """Each datagram the client receives: its arrival on the machine's monotonic clock, on standard output."""
    sys.stdout.write(f"{time.monotonic():.4f}\n")
    sys.stdout.flush()


async def client_ours(port):
    import jorv_voice as jv
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(port), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 20)

        async def listen():
            async for d in room.datagrams():
                heard(d)
        listening = asyncio.ensure_future(listen())
        await talk(lambda: room.send_datagram(VOICE))
        listening.cancel()
        room.close()


async def client_aioquic(port, ca):
    from wt_client import room_client
    async with room_client(port, ca, token=token_for(port)) as client:
        await client.wait()  # the server's answer to the hello

        async def listen():
            while True:
                if isinstance(await client.queue.get(), bytes):
                    heard()
        listening = asyncio.ensure_future(listen())
        await talk(lambda: client.send_datagram(WIRE))
        listening.cancel()


async def talk(send_voice):
    """Voice every 20 ms until the driver closes our standard input."""
    print("JOINED", flush=True)
    done = asyncio.ensure_future(asyncio.to_thread(sys.stdin.read))
    while not done.done():
        send_voice()
        await asyncio.sleep(0.02)


# ---- the driver ----------------------------------------------------------------------------------------

def first_after(times, since):
    later = [t for t in times if t >= since]
    return later[0] - since if later else None


class Lane:
    """A media server process in relay mode and the other peer of its room, which talks all along."""

    def __init__(self, pair_dir, ca):
        self.pair_dir, self.ca = pair_dir, ca
        self.arrivals = []  # arrival times of the client's datagrams at the other peer
        self._stack = contextlib.AsyncExitStack()

    async def start(self):
        from wt_client import room_client
        self.server = await asyncio.create_subprocess_exec(
            sys.executable, os.path.join(HERE, "bench_outage.py"), "serve", self.pair_dir,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.port = int((await asyncio.wait_for(self.server.stdout.readline(), 30)).decode())
        self.peer = await self._stack.enter_async_context(room_client(self.port, self.ca, token_for(self.port)))
        self._tasks = [asyncio.ensure_future(self._read()), asyncio.ensure_future(self._talk())]
        return self

    async def _read(self):
        while True:
            if isinstance(await self.peer.queue.get(), bytes):
                self.arrivals.append(time.monotonic())

    async def _talk(self):
        while True:
            self.peer.send_datagram(WIRE)
            await asyncio.sleep(0.02)

    async def close(self):
        for t in self._tasks:
            t.cancel()
        await self._stack.aclose()
        self.server.stdin.close()
        await self.server.wait()

    async def run(self, kind, way, outage):
        """One run: (listening gap, speaking gap) in seconds, None for one not over within GIVE_UP."""
        from peers.relay import LossyRelay
        relay = await LossyRelay(self.port).start()
        args = [sys.executable, __file__, "client-" + kind, str(relay.port), self.ca]
        proc = await asyncio.create_subprocess_exec(*args, stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.PIPE, env=dict(os.environ))
        heard_times = []

        async def read_heard():
            async for line in proc.stdout:
                heard_times.append(float(line))
        reader = None
        try:
            line = await asyncio.wait_for(proc.stdout.readline(), 30)
            assert line == b"JOINED\n", line
            reader = asyncio.ensure_future(read_heard())
            start, heard_start = len(self.arrivals), len(heard_times)
            while len(self.arrivals) - start < 25 or len(heard_times) - heard_start < 25:  # voice flows both ways
                await asyncio.sleep(0.05)
            relay.partition(way)
            await asyncio.sleep(outage)
            relay.heal()
            healed = time.monotonic()
            while time.monotonic() - healed < GIVE_UP:
                if first_after(self.arrivals, healed) is not None and first_after(heard_times, healed) is not None:
                    break
                await asyncio.sleep(0.01)
            return first_after(heard_times, healed), first_after(self.arrivals, healed)
        finally:
            proc.stdin.close()
            await asyncio.wait_for(proc.wait(), 30)
            if reader:
                reader.cancel()
            relay.close()


async def drive(outages, repeats):
    d, ca = certificates()
    jobs = []
    for way, outage, rep in itertools.product(WAYS, outages, range(repeats)):
        pair = ["ours", "aioquic"] if rep % 2 == 0 else ["aioquic", "ours"]
        jobs += [(kind, way, outage) for kind in pair]
    jobs.sort(key=lambda j: -j[2])  # the longest first, so the lanes finish together
    results = {}
    lanes = [await Lane(d, ca).start() for _ in range(min(LANES, len(jobs)))]

    async def run(lane, job):
        listening, speaking = await lane.run(*job)
        results.setdefault(job, []).append((listening, speaking))
        show = [("never" if g is None else f"{g:.3f} s") for g in (listening, speaking)]
        print(f"  {job[0]:8} {job[1]:4} cut {job[2]:3} s: listening gap {show[0]}, speaking gap {show[1]}",
              flush=True)

    await run_jobs(lanes, jobs, run)
    print(f"gaps from the heal (s), median [range] of {repeats} runs; goal: after an uplink cut ours listens "
          f"again within {UPLINK_GOAL} s in every run, otherwise never later than the aioquic client's median")
    print(f"{'cut':>9} {'ours listening':>22} {'aioquic listening':>22} {'ours speaking':>22} "
          f"{'aioquic speaking':>22}")
    missed = 0
    for way, outage in itertools.product(WAYS, outages):
        ours = results.get(("ours", way, outage), [])
        anchor = results.get(("aioquic", way, outage), [])
        ok = bool(ours)
        for i in (0, 1):  # listening, speaking
            mine = [r[i] for r in ours]
            theirs = [r[i] for r in anchor if r[i] is not None]
            median = statistics.median(theirs) if theirs else GIVE_UP
            if way == "up":
                # Listening is the point; speaking after an uplink cut is bench_outage.py's goal.
                bound = UPLINK_GOAL if i == 0 else min(3.0, median + 1.0)
            else:
                bound = max(median, AT_ONCE)
            ok = ok and all(g is not None and g <= bound for g in mine)
        missed += not ok
        cells = [fmt([r[i] for r in runs]) for i in (0, 1) for runs in (ours, anchor)]
        print(f"{way:>4} {outage:3} s {cells[0]} {cells[1]} {cells[2]} {cells[3]}  {'ok' if ok else 'MISSED'}")
    print("goal met in every line" if not missed else f"goal missed in {missed} lines")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "client-ours":
        asyncio.run(client_ours(int(sys.argv[2])))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "client-aioquic":
        asyncio.run(client_aioquic(int(sys.argv[2]), sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="cuts of 5, 10, 15 and 20 s")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--outages", type=float, nargs="*", help="these cut lengths instead")
    args = parser.parse_args()
    outages = args.outages or (OUTAGES if args.full else QUICK_OUTAGES)
    asyncio.run(drive(outages, args.repeats))


if __name__ == "__main__":
    main()
