"""A path whose MTU shrinks under a joined room: our room client (one or more builds) and the aioquic client
side by side, each in runs of its own, against the same kind of aioquic media server.

The path shrinks to 1,200 bytes of UDP payload 3 s after the room joined (calls), or when half of a transfer
has arrived (transfer), in one of two ways: through tests/peers/relay.py, which drops every larger packet
("relay", a black hole), or in a private network namespace whose loopback MTU drops to 1,228 so that the
kernel refuses larger sends with EMSGSIZE ("kernel"; needs `unshare -n`). "none" leaves the path alone: the
anchor of the transfer's time.

Cases:
- calls: voice at 50 datagrams/s, then calls of 8 KB (100), 3 KB (5) or 1.2 KB (45), one every 50 ms. Figures:
  calls delivered, the first call's delay (sent to arrival at the server), the longest gap of the voice
  arriving at the server after the shrink, reconnects (server sessions after the first);
- transfer: 20 MiB on a reliable socket (aioquic: a WebTransport stream with the socket's hello), no voice.
  Figures: seconds from the first send to the last byte at the server, whether it arrived intact, reconnects;
  and the ratio of each shrunk run's time to the unshrunk run of the same repetition.
Also the largest UDP payload the client sent (the relay's count; 1,444 on a path that carries it).

Goals: every call delivered, the first within 1 s, no voice gap above 0.5 s, no reconnect; a transfer that
shrinks at half completes intact within 1.5x the time of one that does not; an unshrunk transfer within 5 %
of the build before the change (give it with --build before=DIR). Every run is a process of its own; the
clients' runs are interleaved, which goes first alternating, and each figure is the median [least-most].

    python bench/bench_path_mtu.py                         # 3 runs of every case, this build and aioquic
    python bench/bench_path_mtu.py --build before=../main/build --build after=build
    python bench/bench_path_mtu.py --cases transfer --shrinks none,relay --repeats 5
"""
import argparse
import asyncio
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from figures import row  # noqa: E402
from room_server import RELAXED, token_for  # noqa: E402

REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
BASE = 1200
SHRINK_AFTER = 3.0  # seconds after the join (calls)
CALL_EVERY = 0.05
CALLS = {"calls-8k": (8000, 100), "calls-3k": (3000, 5), "calls-1.2k": (1200, 45)}
TRANSFER = 20 * 1024 * 1024
MESSAGE = 256 * 1024
GIVE_UP = 40.0  # seconds a run waits for what is missing, after the last call or the shrink
WIRE = (msgpack.packb(1) + msgpack.packb(0) + msgpack.packb([])
        + msgpack.packb({1: 5, 2: 1800, 4: bytes([0xFC]) + bytes(range(119))}, use_bin_type=True))
VOICE = b"\x00" + WIRE
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


# ---- one run, in a process of its own --------------------------------------------------------------------

class Stamped(list):
    def __init__(self):
        super().__init__()
        self.times = []

    def append(self, item):
        super().append(item)
        self.times.append(time.monotonic())


def call_number(value):
    message = value["SendMessage"]["message"]
    return (msgpack.unpackb(message) if isinstance(message, bytes) else message)["n"]


async def shrink_path(relay, how):
    if how == "relay":
        relay.limit_size(BASE)
    elif how == "kernel":
        await asyncio.to_thread(subprocess.run, ["ip", "link", "set", "lo", "mtu", str(BASE + 28)], check=True)


class Ours:
    def __init__(self, port):
        self.port = port

    async def __aenter__(self):
        import jorv_voice as jv
        self.pool = jv.JorvConnectionPool()
        await self.pool.__aenter__()
        self.room = self.pool.join_room("gw.example", token_for(self.port), parameters=RELAXED)
        await asyncio.wait_for(self.room.joined(), 20)
        return self

    async def __aexit__(self, *exc):
        self.room.close()
        await self.pool.__aexit__(*exc)

    def voice(self):
        self.room.send_datagram(VOICE)

    def call(self, n, size):
        self.room.send_rpc({"SendMessage": {"message": {"n": n, "pad": "x" * size}}})

    def transfer(self, messages):
        socket = self.room.create_socket(1)
        for m in messages:
            socket.send(m)


class Aioquic:
    def __init__(self, port, ca):
        self.port, self.ca = port, ca

    async def __aenter__(self):
        from wt_client import room_client
        self._context = room_client(self.port, self.ca, token_for(self.port))
        self.client = await self._context.__aenter__()
        while not isinstance(await self.client.wait(), dict):
            pass
        return self

    async def __aexit__(self, *exc):
        await self._context.__aexit__(*exc)

    def voice(self):
        self.client.send_datagram(WIRE)

    def call(self, n, size):
        self.client.send({"SendMessage": {"peer_ids": [], "message": msgpack.packb({"n": n, "pad": "x" * size})}})

    def transfer(self, messages):
        from peers.media_server import address_with_peer
        h3, quic = self.client.h3, self.client._quic
        stream = h3.create_webtransport_stream(self.client.session, is_unidirectional=True)
        data = bytearray(msgpack.packb({"Socket": [address_with_peer(0, 1), 0, 0]}))
        for m in messages:
            data += msgpack.packb(len(m)) + m
        quic.send_stream_data(stream, bytes(data), end_stream=True)
        self.client.transmit()


async def run_calls(client, server, relay, shrink, size, count):
    session = server.sessions[-1]
    session.messages, session.datagrams = Stamped(), Stamped()
    joined = time.monotonic()
    talking = asyncio.ensure_future(talk(client))
    try:
        client.call(-1, 8000)  # the connection grows its packets to the path's size
        await asyncio.sleep(SHRINK_AFTER - (time.monotonic() - joined))
        shrunk = time.monotonic()
        await shrink_path(relay, shrink)
        sent = []
        for n in range(count):
            client.call(n, size)
            sent.append(time.monotonic())
            await asyncio.sleep(CALL_EVERY)

        def delivered():
            return {call_number(m) for s in server.sessions for m in s.messages if call_number(m) >= 0}

        try:
            await server.wait_for(lambda: len(delivered()) >= count, GIVE_UP)
        except asyncio.TimeoutError:
            pass
        arrivals = [t for m, t in zip(session.messages, session.messages.times) if call_number(m) == 0]
        voice = sorted(t for s in server.sessions for t in getattr(s.datagrams, "times", []) if t >= shrunk)
        end = time.monotonic()
        gaps = [b - a for a, b in zip([shrunk] + voice, voice + [end])]
        return {"delivered": len(delivered()), "of": count, "first": arrivals[0] - sent[0] if arrivals else None,
                "gap": max(gaps), "reconnects": len(server.sessions) - 1}
    finally:
        talking.cancel()


async def talk(client):
    while True:
        client.voice()
        await asyncio.sleep(0.02)


async def run_transfer(client, server, relay, shrink):
    session = server.sessions[-1]
    messages = [bytes([i % 251]) * MESSAGE for i in range(TRANSFER // MESSAGE)]
    total = TRANSFER + sum(len(msgpack.packb(len(m))) for m in messages)

    def received():
        return max((len(s.raw) for s in session.sockets.values()), default=0)

    start = time.monotonic()
    client.transfer(messages)
    result = {"reconnects": 0}
    try:
        if shrink != "none":
            await server.wait_for(lambda: received() >= TRANSFER // 2, GIVE_UP)
            await shrink_path(relay, shrink)
        # The bytes less the socket's hello first, then every message read back.
        await server.wait_for(lambda: received() >= total, GIVE_UP)
        (stream,) = session.sockets.values()
        while len(stream.parse()[1]) < len(messages) and time.monotonic() - start < GIVE_UP * 2:
            await asyncio.sleep(0.002)
        result["time"] = time.monotonic() - start
        result["intact"] = stream.parse()[1] == messages
    except asyncio.TimeoutError:
        result.update(time=None, intact=False, received=received())
    result["reconnects"] = len(server.sessions) - 1
    return result


async def one_run(kind, case, shrink, pair_dir, ca):
    from peers.media_server import MediaServer
    from peers.relay import LossyRelay
    if shrink == "kernel":
        await asyncio.to_thread(subprocess.run, ["ip", "link", "set", "lo", "up"], check=True)
    server = await MediaServer(after_hello=[JOINED]).start(os.path.join(pair_dir, "media.crt"),
                                                            os.path.join(pair_dir, "media.key"))
    relay = await LossyRelay(server.port).start()
    largest = {"up": 0}
    front = relay._drop

    def watch(way, size):  # the largest UDP payload the client sent
        if way == "up":
            largest["up"] = max(largest["up"], size)
        return front(way, size)

    relay._drop = watch
    try:
        client = Ours(relay.port) if kind == "ours" else Aioquic(relay.port, ca)
        async with client:
            if case == "transfer":
                result = await run_transfer(client, server, relay, shrink)
            else:
                result = await run_calls(client, server, relay, shrink, *CALLS[case])
        result["largest"] = largest["up"]
        return result
    finally:
        relay.close()
        server.close()


# ---- the driver ------------------------------------------------------------------------------------------

def certificates():
    from peers.certs import CertAuthority, write_pair
    d = tempfile.mkdtemp()
    authority = CertAuthority()
    ca = authority.write_pem(d)
    write_pair(d, "media", *authority.issue(["localhost", "127.0.0.1"]))
    return d, ca


async def run_in_process(client, case, shrink, pair_dir, ca, builds):
    kind = "aioquic" if client == "aioquic" else "ours"
    build = builds.get(client, "")
    env = dict(os.environ, JORV_BUILD_DIR=build, PYTHONPATH=os.path.join(build, "python")) if build else None
    args = [sys.executable, __file__, "run", kind, case, shrink, pair_dir, ca]
    if shrink == "kernel":
        args = ["unshare", "-n", "--"] + args
    proc = await asyncio.create_subprocess_exec(*args, stdout=asyncio.subprocess.PIPE, env=env)
    out, _ = await proc.communicate()
    lines = out.decode().strip().splitlines()
    return json.loads(lines[-1]) if proc.returncode == 0 and lines else {"failed": proc.returncode}


def fmt(values, unit="", digits=2):
    got = [v for v in values if v is not None]
    if not got:
        return "never"
    text = f"{statistics.median(got):.{digits}f}{unit} [{min(got):.{digits}f}-{max(got):.{digits}f}]"
    return text + (f" +{len(values) - len(got)} never" if len(got) < len(values) else "")


def report(results, clients, cases, shrinks, repeats):
    for case in cases:
        for shrink in shrinks:
            if case != "transfer" and shrink == "none":
                continue
            print(f"{case}, path shrinks by {shrink}, {repeats} runs: median [range]")
            for client in clients:
                runs = results.get((client, case, shrink), [])
                if not runs:
                    continue
                failed = sum(1 for r in runs if "failed" in r)
                runs = [r for r in runs if "failed" not in r]
                line = f"  {client:10}"
                if case == "transfer":
                    line += (f" time {fmt([r['time'] for r in runs], ' s')}, intact "
                             f"{sum(r['intact'] for r in runs)}/{len(runs)}")
                    anchor = results.get((client, case, "none"), [])
                    ratios = [r["time"] / a["time"] for r, a in zip(runs, anchor)
                              if shrink != "none" and r.get("time") and a.get("time")]
                    if ratios:
                        line += f", x unshrunk {fmt(ratios)}"
                        pairs = [(r["time"], a["time"]) for r, a in zip(runs, anchor)
                                 if r.get("time") and a.get("time")]
                        row(f"{client}: {TRANSFER >> 20} MiB transfer whose path shrinks at half ({shrink})",
                            [p[0] for p in pairs], [p[1] for p in pairs], "the same client's unshrunk transfer", "s")
                else:
                    of = runs[0]["of"] if runs else 0
                    line += (f" delivered {fmt([r['delivered'] for r in runs], digits=0)}/{of}, "
                             f"first {fmt([r['first'] for r in runs], ' s')}, "
                             f"voice gap {fmt([r['gap'] for r in runs], ' s')}")
                line += (f", reconnects {fmt([r['reconnects'] for r in runs], digits=0)}, largest packet "
                         f"{fmt([r['largest'] for r in runs], digits=0)}")
                if failed:
                    line += f", {failed} runs failed"
                print(line)
            if case == "transfer" and shrink == "none":
                builds = [c for c in clients if c != "aioquic"]
                for c in builds[1:]:
                    ratios = [r["time"] / a["time"] for r, a in zip(results.get((c, case, shrink), []),
                                                                     results.get((builds[0], case, shrink), []))
                              if r.get("time") and a.get("time")]
                    if ratios:
                        print(f"  {c} over {builds[0]}, unshrunk transfer time: {fmt(ratios)}")
            print()


async def drive(args):
    builds = dict(b.split("=", 1) for b in args.build) if args.build else {"ours": ""}
    clients = list(builds) + (["aioquic"] if not args.no_aioquic else [])
    cases = args.cases.split(",")
    shrinks = args.shrinks.split(",")
    if "kernel" in shrinks and subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "mtu", str(BASE + 28)],
                                              capture_output=True).returncode != 0:
        print("no private network namespace allowed here: the kernel cases are left out")
        shrinks.remove("kernel")
    d, ca = certificates()
    jobs = []
    for case, shrink, rep in itertools.product(cases, shrinks, range(args.repeats)):
        if case != "transfer" and shrink == "none":
            continue
        order = clients if rep % 2 == 0 else clients[::-1]
        jobs += [(client, case, shrink) for client in order]
    results = {}
    queue = asyncio.Queue()
    for j in jobs:
        queue.put_nowait(j)

    async def lane():
        while not queue.empty():
            job = queue.get_nowait()
            r = await run_in_process(*job, d, ca, builds)
            results.setdefault(job, []).append(r)
            print(f"  {job[0]:10} {job[1]:10} {job[2]:7} {json.dumps(r)}", flush=True)

    started = time.monotonic()
    await asyncio.gather(*(lane() for _ in range(args.lanes)))
    print(f"\n{len(jobs)} runs in {time.monotonic() - started:.0f} s, {args.lanes} lanes\n")
    report(results, clients, cases, shrinks, args.repeats)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "run":
        kind, case, shrink, pair_dir, ca = sys.argv[2:7]
        # The tokens of either client are signed by the module.
        os.environ.setdefault("JORV_BUILD_DIR", os.path.join(HERE, "..", "build"))
        sys.path.insert(0, os.path.join(os.environ["JORV_BUILD_DIR"], "python"))
        print(json.dumps(asyncio.run(one_run(kind, case, shrink, pair_dir, ca))), flush=True)
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", help="NAME=BUILD_DIR of a build of ours (repeatable)")
    parser.add_argument("--no-aioquic", action="store_true")
    parser.add_argument("--cases", default="calls-8k,calls-3k,calls-1.2k,transfer")
    parser.add_argument("--shrinks", default="relay,kernel,none")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--lanes", type=int, default=int(os.environ.get("JORV_BENCH_LANES", "3")))
    asyncio.run(drive(parser.parse_args()))


if __name__ == "__main__":
    main()
