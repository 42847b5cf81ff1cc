"""A burst of small room calls: our Python room client and an aioquic client side by side, both talking to the
same echoing aioquic media server on loopback (a process of its own, as each client is).

Each client sends COUNT calls (SendMessage with a 100-byte call on the wire) as fast as its program can queue
them, and waits until the server has echoed every one back. Figures per run: the client process's CPU time per
message, and messages per second from the first send to the last echo; ours also by its pool thread ("jorv
connection"), with how often per message that thread went to sleep. REPEATS runs of each client, interleaved
(which goes first alternates); each figure is the median of the runs with its range [least-most], each ratio
the median of the per-pair ratios (ours over aioquic's). Goal: CPU per message at most 0.4x the aioquic
client's.

With JORV_BENCH_ANCHOR set to the build folder of another tree, ours is also run beside that tree's module,
interleaved, and the pool thread's figures are set side by side.
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from bench_room_datagrams import pool_thread_cpu_ns, pool_thread_switches  # noqa: E402
from figures import interleaved, pair_ratios, ratio_text, row, spread  # noqa: E402
from room_server import RELAXED, media_server, serve, token_for  # noqa: E402

os.environ.setdefault("JORV_BUILD_DIR", os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))

COUNT = int(os.environ.get("JORV_BENCH_BURST", "3000"))
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "5"))
TEXT = "x" * 80  # the call's message packs to 87 bytes; the SendMessage call on the wire to about 100


def is_echo(value):
    return isinstance(value, dict) and "SendMessage" in value


async def ours(port):
    import jorv_voice as jv
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(port), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 10)
        rpcs = room.rpcs()
        call = {"SendMessage": {"message": {"text": TEXT}}}
        room.send_rpc(call)  # warm-up: the stream is open and the first echo is back
        while not is_echo(await asyncio.wait_for(anext(rpcs), 10)):
            pass
        cpu0, pool0, sleeps0 = time.process_time_ns(), pool_thread_cpu_ns(), pool_thread_switches()[0]
        t0 = time.perf_counter()
        for _ in range(COUNT):
            room.send_rpc(call)
        echoed = 0
        while echoed < COUNT:
            echoed += is_echo(await asyncio.wait_for(anext(rpcs), 10))
        wall = time.perf_counter() - t0
        out = {"cpu_ns": (time.process_time_ns() - cpu0) / COUNT, "per_s": COUNT / wall,
               "pool_ns": (pool_thread_cpu_ns() - pool0) / COUNT,
               "pool_sleeps": (pool_thread_switches()[0] - sleeps0) / COUNT}
        room.close()
    return out


async def reference(port, ca):
    import msgpack
    from wt_client import room_client  # only this child imports aioquic

    call = {"SendMessage": {"peer_ids": [], "message": msgpack.packb({"text": TEXT})}}
    async with room_client(port, ca) as client:
        while not (isinstance(await client.wait(), dict)):
            pass  # the CONNECT reply's headers, then the room's first values
        client.send(call)
        while not is_echo(await client.wait()):
            pass
        cpu0 = time.process_time_ns()
        t0 = time.perf_counter()
        for _ in range(COUNT):
            client.send(call)
        echoed = 0
        while echoed < COUNT:
            echoed += is_echo(await client.wait())
        wall = time.perf_counter() - t0
        return {"cpu_ns": (time.process_time_ns() - cpu0) / COUNT, "per_s": COUNT / wall}


def child(*args, build=None):
    env = dict(os.environ, PYTHONPATH=os.path.join(build or os.environ["JORV_BUILD_DIR"], "python"))
    r = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=600, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    with media_server(__file__) as (port, ca_path):
        a, b = interleaved(REPEATS, lambda: child("ours", port), lambda: child("reference", port, ca_path))
        anchor = os.environ.get("JORV_BENCH_ANCHOR")
        versus = interleaved(REPEATS, lambda: child("ours", port), lambda: child("ours", port, build=anchor)) \
            if anchor else None
    print(f"a burst of {COUNT} room calls of about 100 bytes, echoed by an aioquic media server (separate process); "
          f"{REPEATS} runs of each client, interleaved: median [least-most]; anchor: a client on aioquic in the same "
          f"runs; ratio: ours/aioquic, median [least-most] of the pairs")
    print(f"{'':30} {'ours':>24} {'aioquic client':>24} {'ratio':>18}  goal")
    for name, key, scale, goal in (("CPU per message (us)", "cpu_ns", 1e-3, 0.4),
                                   ("messages per second", "per_s", 1.0, None)):
        ours_values, ref_values = [r[key] for r in a], [r[key] for r in b]
        pairs = pair_ratios(ours_values, ref_values)
        verdict = "" if goal is None else f"<= {goal:.2f} {'met' if statistics.median(pairs) <= goal else 'MISSED'}"
        print(f"{name:30} {spread(ours_values, scale):>24} {spread(ref_values, scale):>24} {ratio_text(pairs):>18}  "
              f"{verdict}")
        row(f"room call burst, {name}", ours_values, ref_values, "aioquic client", "", scale)
    print(f"ours, pool thread per message: {spread([r['pool_ns'] for r in a], 1e-3).strip()} us CPU, "
          f"{spread([r['pool_sleeps'] for r in a], 1.0, '7.2f').strip()} sleeps")
    if versus:
        mine, before = versus
        for name, key, scale in (("CPU per message (us)", "cpu_ns", 1e-3),
                                 ("pool thread CPU per message (us)", "pool_ns", 1e-3),
                                 ("pool thread sleeps per message", "pool_sleeps", 1.0),
                                 ("messages per second", "per_s", 1.0)):
            pairs = pair_ratios([r[key] for r in mine], [r[key] for r in before])
            print(f"this tree vs anchor, {name:34} {spread([r[key] for r in mine], scale, '7.2f'):>24} "
                  f"{spread([r[key] for r in before], scale, '7.2f'):>24} {ratio_text(pairs):>18}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2], echo=True))
    elif len(sys.argv) > 1 and sys.argv[1] == "ours":
        print(json.dumps(asyncio.run(ours(int(sys.argv[2])))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference":
        print(json.dumps(asyncio.run(reference(int(sys.argv[2]), sys.argv[3]))))
    else:
        main()
