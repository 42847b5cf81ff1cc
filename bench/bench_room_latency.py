"""The latency a user hears: room datagrams' round trips at 1, 10 and 50 rooms, split into the send path and
the receive path, our room client beside an aioquic client (and beside the module of earlier trees).

A lean echo server (tests/peers/stamp_echo.py: aioquic, a process of its own) sends each datagram straight
back at the QUIC layer, without the room's bookkeeping, and writes two stamps of the monotonic clock into the
echo: when the UDP packet carrying it arrived, and when the echo was handed to its connection to be sent. The
client writes two stamps into the datagram: the start of the round (its tick) in which the program handed the
datagram over, and the start of its own send call; it reads the clock when its reader gets the echo. All
stamps are CLOCK_MONOTONIC of one machine, so
- round trip from the tick: the round's start to the client's reader getting the echo: the latency a user
  hears, since a program that mixes voice for many rooms has every room's voice ready at its tick;
- tick to arrival: the round's start to the server's arrival (the client's sending of the whole round up to
  this datagram, and the kernel's loopback);
- the server's arrivals in a round: the spread from a round's first datagram's arrival to its last one's;
- send path: the client's send call to the server's arrival (the client's sending and the kernel's loopback);
- server: the arrival to the echo (the same server for every client: the anchor of the other two);
- receive path: the echo to the client's reader (the kernel, the client's receiving and its hand-over to the
  asyncio task that reads the room's datagrams);
- round trip: the send call to the reader.
The stamps replace the last 32 bytes of an Opus datagram of our encoder (the header and the length stay as
they are, so every reader takes it as voice).

Each room sends RATE datagrams/s (all rooms of a client in one tick of its asyncio loop, as a program that
mixes voice for many rooms does), for PACED_SECONDS after a warm-up; the aioquic client opens as many
connections in one process. Every figure is the median of REPEATS runs per client with its range
[least-most]: the runs of the clients are interleaved (a repetition runs each once, the order rotating), and
each ratio is the median [range] of the per-repetition ratios. With JORV_BENCH_ANCHOR set to build folders
of other trees (separated by ':'), their modules run this script's client in the same repetitions.

Goals (medians): at 10 and 50 rooms the median and 99th percentile of the round trip from the tick at most
the aioquic client's, and at most 1.1 times those of each anchor tree. The goals read against the round trip
from the tick, not from the send call: a send call's stamp hides the sender's own time. The later rooms of a
round are stamped only when the calls before them are done, so a client whose send call is slow stamps them
later and the wait they had behind those calls is counted nowhere, while the server works through the round's
packets in the order they come; the rows from the send call are printed still, for the split.
"""
import asyncio
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from figures import pair_ratios, pin_client, ratio_text, row, spread  # noqa: E402
from peers.stamp_echo import STAMP, StampEcho, spans, stamped  # noqa: E402
from room_server import RELAXED, media_server, token_for  # noqa: E402

os.environ.setdefault("JORV_BUILD_DIR", os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))

RATE = int(os.environ.get("JORV_BENCH_RATE", "50"))  # datagrams per second per room
PACED_SECONDS = float(os.environ.get("JORV_BENCH_SECONDS", "4"))
WARM_UP_SECONDS = 0.5
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "5"))
ROOMS = tuple(int(n) for n in os.environ.get("JORV_BENCH_ROOMS", "1,10,50").split(","))
# The goals, as ratios to figures measured in this run, interleaved with ours: at most the aioquic client's,
# and at most 1.1 times those of an anchor tree (JORV_BENCH_ANCHOR), from this many rooms on.
GOAL_FROM_ROOMS = 10
ANCHOR_GOAL = 1.1
# ---- the echo server ----------------------------------------------------------------------------------------

async def serve(pair_dir):
    """The stamping echo server (tests/peers/stamp_echo.py): prints its port, then serves until its standard
    input closes."""
    server = await StampEcho().start(os.path.join(pair_dir, "media.crt"), os.path.join(pair_dir, "media.key"))
    print(server.port, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


# ---- the clients --------------------------------------------------------------------------------------------

class Samples:
    """The echoes' spans after the warm-up (peers.stamp_echo.spans), in ns."""

    def __init__(self):
        self.since = None
        self.values = []

    def add(self, data):
        values = spans(data, time.monotonic_ns())
        if self.since is not None and values[0] <= time.monotonic_ns() - self.since:
            self.values.append(values)

    def result(self, rooms, sent):
        return {"rooms": rooms, "sent": sent, "samples": self.values}


async def paced(rooms, send, samples):
    """Sends to every room RATE times a second, send(room, tick) with the round's start; the warm-up's echoes
    are not counted. Returns what was sent in the counted window."""
    t0 = time.perf_counter()
    next_tick, sent = t0, 0
    while time.perf_counter() - t0 < WARM_UP_SECONDS + PACED_SECONDS:
        tick = time.monotonic_ns()
        if samples.since is None and time.perf_counter() - t0 >= WARM_UP_SECONDS:
            samples.since = tick
        for r in rooms:
            send(r, tick)
            sent += samples.since is not None
        next_tick += 1 / RATE
        await asyncio.sleep(max(0, next_tick - time.perf_counter()))
    await asyncio.sleep(0.2)
    return sent


def voice_datagram():
    return bytes.fromhex(os.environ["JORV_BENCH_DATAGRAM"])


async def ours(port, n):
    import jorv_voice as jv
    dgram = voice_datagram()
    samples = Samples()
    async with jv.JorvConnectionPool() as pool:
        rooms = [pool.join_room("gw.example", token_for(port), parameters=RELAXED) for _ in range(n)]
        await asyncio.wait_for(asyncio.gather(*(r.joined() for r in rooms)), 60)

        async def drain(room):
            async for datagram in room.datagrams():
                samples.add(datagram.data)

        drains = [asyncio.ensure_future(drain(r)) for r in rooms]
        sent = await paced(rooms, lambda r, tick: r.send_datagram(stamped(dgram, tick)), samples)
        for d in drains:
            d.cancel()
        for r in rooms:
            r.close()
    return samples.result(n, sent)


async def reference(port, ca, n):
    from wt_client import joined_clients  # only this child imports aioquic

    dgram = voice_datagram()
    samples = Samples()
    async with contextlib.AsyncExitStack() as stack:
        clients = await joined_clients(stack, port, ca, n)

        async def drain(client):
            while True:
                value = await client.queue.get()
                if isinstance(value, bytes):
                    samples.add(value)

        drains = [asyncio.ensure_future(drain(c)) for c in clients]
        sent = await paced(clients, lambda c, tick: c.send_datagram(stamped(dgram, tick)), samples)
        for d in drains:
            d.cancel()
    return samples.result(n, sent)


# ---- driver -------------------------------------------------------------------------------------------------

def our_datagram():
    """One 20 ms Opus datagram of our encoder, made once here (the clients get its bytes)."""
    import numpy as np
    import jorv_voice as jv
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 // 5) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    return enc.pop()[0]


def child(args, datagram, build=None):
    env = dict(os.environ, JORV_BENCH_DATAGRAM=datagram.hex())
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python")
    r = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True, text=True, timeout=600,
                       env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def median_p99(values):
    """(median, 99th percentile) of ns values, in us."""
    s = sorted(values) or [0]
    return statistics.median(s) / 1e3, s[max(int(len(s) * 0.99) - 1, 0)] / 1e3


def figures(run):
    """A run's medians and 99th percentiles of its spans, in us."""
    values = run["samples"]
    out = {"echoed": len(values), "sent": run["sent"]}
    for i, name in enumerate(("rtt", "send", "server", "receive", "tick_rtt", "tick_arrival")):
        out[name] = median_p99(v[i] for v in values)
    arrivals = {}
    for v in values:
        arrivals.setdefault(v[6], []).append(v[7])
    out["arrival_spread"] = median_p99(max(a) - min(a) for a in arrivals.values())
    return out


# (label, key, 0 for the median or 1 for the 99th percentile); the goals read against the GOAL_KEY rows.
FIGURES = (("round trip from the tick, median", "tick_rtt", 0), ("round trip from the tick, p99", "tick_rtt", 1),
           ("  tick to arrival, median", "tick_arrival", 0), ("  arrivals' spread in a round, median",
                                                               "arrival_spread", 0),
           ("round trip, median", "rtt", 0), ("round trip, p99", "rtt", 1), ("  send path, median", "send", 0),
           ("  receive path, median", "receive", 0), ("  receive path, p99", "receive", 1),
           ("  server, median", "server", 0))
GOAL_KEY = "tick_rtt"


def main():
    datagram = our_datagram()
    assert len(datagram) > 2 * STAMP.size, "an Opus datagram too short to carry the stamps"
    anchors = [a for a in os.environ.get("JORV_BENCH_ANCHOR", "").split(os.pathsep) if a]
    sides = ["ours", "aioquic client", *(f"anchor {os.path.basename(os.path.dirname(a.rstrip('/'))) or a}"
                                         for a in anchors)]
    results = {n: {side: [] for side in sides} for n in ROOMS}
    with media_server(__file__) as (port, ca_path):
        runners = [lambda n: child(("ours", port, n), datagram),
                   lambda n: child(("reference", port, ca_path, n), datagram),
                   *(lambda n, a=a: child(("ours", port, n), datagram, build=a) for a in anchors)]
        for i in range(REPEATS):
            for n in ROOMS:
                order = list(range(len(sides)))
                order = order[i % len(order):] + order[:i % len(order)]
                for k in order:
                    results[n][sides[k]].append(figures(runners[k](n)))
    print(f"Room datagram latency, {RATE} datagrams/s per room for {PACED_SECONDS:g} s, echoed by a stamping aioquic "
          f"server (separate process); {REPEATS} interleaved runs per client: median [least-most] in us; ratios: "
          f"ours over the other's, median [least-most] of the repetitions' pairs")
    for n in ROOMS:
        print(f"--- {n} room(s); echoed: " + ", ".join(
            f"{side} {sum(r['echoed'] for r in runs)}/{sum(r['sent'] for r in runs)}"
            for side, runs in results[n].items()))
        header = "".join(f"{side:>26}" for side in sides)
        ratio_header = "".join(f"{'x ' + side:>22}" for side in sides[1:])
        print(f"{'':38}{header}{ratio_header}  goal")
        for label, key, index in FIGURES:
            if key == "arrival_spread" and n == 1:
                continue  # a round of one room has no spread
            columns = {side: [r[key][index] for r in runs] for side, runs in results[n].items()}
            cells = "".join(f"{spread(v):>26}" for v in columns.values())
            ratios, verdicts = "", []
            for side in sides[1:]:
                pairs = pair_ratios(columns["ours"], columns[side])
                ratios += f"{ratio_text(pairs):>22}"
                if key != "server":
                    row(f"room latency, {n} room(s): {label.strip()} (us)", columns["ours"], columns[side], side)
                if key == GOAL_KEY and n >= GOAL_FROM_ROOMS:
                    goal = 1.0 if side == "aioquic client" else ANCHOR_GOAL
                    met = statistics.median(columns["ours"]) <= goal * statistics.median(columns[side])
                    verdicts.append(f"<= {goal:.1f}x {side} {'met' if met else 'MISSED'}")
            print(f"{label:38}{cells}{ratios}  {'; '.join(verdicts)}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] != "serve":
        pin_client()
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "ours":
        print(json.dumps(asyncio.run(ours(int(sys.argv[2]), int(sys.argv[3])))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference":
        print(json.dumps(asyncio.run(reference(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))))
    else:
        main()
