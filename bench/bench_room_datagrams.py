"""Echoed room datagrams: our Python room client and an aioquic client side by side, both talking to the
same echoing aioquic media server on loopback.

Each client runs in a process of its own (the server in a third), so each one's CPU time is its own. Every
measurement runs REPEATS times, ours and the aioquic client's runs interleaved (which side goes first
alternates); each figure is the median of the runs with its range [least-most], and each ratio the median
of the per-pair ratios (ours over aioquic's, a pair being the two runs of one repetition) with their range:
- round trips: ROUNDS datagrams one after another (send, await the echo); median and 99th percentile;
- CPU per echoed datagram: the client process's CPU time over those rounds, divided by ROUNDS;
- paced: RATE datagrams/s per room for 1 and for 50 rooms (the aioquic client: as many connections in one
  process), CPU milliseconds per second of the whole client process, and that CPU time per echoed datagram
  (at 50 rooms the echoing server falls behind, and the two clients need not get the same share of echoes);
  ours also by its pool thread ("jorv connection"), which the aioquic client has no counterpart of;
- system calls and context switches per echoed datagram in those paced runs, counted by `perf stat
  --per-thread` attached to the client process over the same window (a perf started before it, with its
  events off until the window opens): the whole process of each client, and ours split into its pool
  thread, its asyncio loop's thread (the main one) and the others, and the calls of CALLS one by one. The
  counting costs each system call a little CPU, on both sides alike. Without perf, the output says so and
  the rest goes on;
- join: from join_room to joined() (the aioquic client: from connect to the Joined value); beside them the
  QUIC handshake alone (the quic_probe driver's connect), median of a few.
Goals (ours against aioquic's, medians): CPU per datagram <= 0.50, round trip <= 1.00, paced process CPU
<= 0.50, CPU per echoed datagram at 50 rooms <= 0.20; and at 50 rooms our pool thread's system calls <= 1.5
and context switches <= 0.3 per echoed datagram.

With JORV_BENCH_ANCHOR set to the build folder of another tree (an earlier commit, built elsewhere), the
sequential echoes and the 50-room run are each repeated ANCHOR_REPEATS times for each tree, interleaved (both
trees run this script's client; only the module differs). The sequential runs' CPU per datagram, whole and by
thread (asyncio loop, pool), are set side by side with the ratios of the pairs. Of the 50-room runs, the medians
of the pool thread's CPU per echoed datagram are set side by side: the ratio is this tree's against the
anchor's, in one run; then the whole process's and the asyncio loop thread's. Beside them, how often per echoed
datagram the pool thread went to sleep and was preempted: each sleep is a wake-up to pay for, and at this pace
most of the pool thread's time goes to them rather than to the datagrams; and the system calls and context
switches per echoed datagram of both trees by thread, so that a change shows its effect on each thread against
the tree before it in one run.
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
from figures import ThreadCounts, interleaved, pair_ratios, pin_client, ratio_text, row, spread  # noqa: E402
from room_server import RELAXED, media_server, serve, token_for  # noqa: E402

os.environ.setdefault("JORV_BUILD_DIR", os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))

ROUNDS = int(os.environ.get("JORV_BENCH_ROUNDS", "2000"))
RATE = int(os.environ.get("JORV_BENCH_RATE", "50"))  # datagrams per second per room in the pool-thread runs
PACED_SECONDS = 3
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "5"))
ANCHOR_REPEATS = int(os.environ.get("JORV_BENCH_ANCHOR_REPEATS", "5"))


def pool_thread_switches():
    """Times our pool threads went to sleep (voluntary) and were preempted (involuntary) so far."""
    total = [0, 0]
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if fields.get("Name", "").strip() != "jorv connection":
            continue
        total[0] += int(fields["voluntary_ctxt_switches"])
        total[1] += int(fields["nonvoluntary_ctxt_switches"])
    return total


def thread_group(tid, comm):
    """Which of the threads of a client process a thread is: our pool thread, the asyncio loop's (the main
    thread, whose id is the process's), or another."""
    if comm == "jorv connection":
        return "pool"
    return "loop" if tid == os.getpid() else "other"


def per_echo(counts, echoed):
    """A paced run's system calls and context switches per echoed datagram, by thread group and for the
    whole process; or why they were not counted."""
    if counts.missing:
        return {"uncounted": counts.missing}
    return {"per_echo": {group: {k: v / max(echoed, 1) for k, v in c.items()}
                         for group, c in counts.by_group(thread_group).items()}}


def summary(samples):
    s = sorted(samples)
    return statistics.median(s), s[int(len(s) * 0.99) - 1]


def pool_thread_cpu_ns():
    """CPU time of our pool threads so far, in ns (schedstat: exact, unlike the tick counts of stat)."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() != "jorv connection":
                    continue
            with open(f"/proc/self/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total


# ---- our client ---------------------------------------------------------------------------------------------

def voice_datagram():
    """One 20 ms Opus datagram of our encoder (made once in the driver; the clients get its bytes, so
    neither imports numpy, whose idle BLAS threads would spin in its CPU time)."""
    if os.environ.get("JORV_BENCH_DATAGRAM"):
        return bytes.fromhex(os.environ["JORV_BENCH_DATAGRAM"])
    import numpy as np
    import jorv_voice as jv
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 // 5) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    item = enc.pop()
    return item[0]


async def ours(port):
    import jorv_voice as jv
    dgram = voice_datagram()
    out = {}
    async with jv.JorvConnectionPool() as pool:
        t0 = time.perf_counter()
        room = pool.join_room("gw.example", token_for(port), parameters=RELAXED)
        await asyncio.wait_for(room.joined(), 10)
        out["join_ms"] = (time.perf_counter() - t0) * 1e3
        stream = room.datagrams()
        for _ in range(50):  # warm-up
            room.send_datagram(dgram)
            await asyncio.wait_for(stream.__anext__(), 10)
        rtts = []
        cpu0, loop0, pool0 = time.process_time_ns(), time.thread_time_ns(), pool_thread_cpu_ns()
        for _ in range(ROUNDS):
            t = time.perf_counter()
            room.send_datagram(dgram)
            await asyncio.wait_for(stream.__anext__(), 10)
            rtts.append(time.perf_counter() - t)
        out["cpu_ns"] = (time.process_time_ns() - cpu0) / ROUNDS
        out["loop_ns"] = (time.thread_time_ns() - loop0) / ROUNDS
        out["pool_ns"] = (pool_thread_cpu_ns() - pool0) / ROUNDS
        out["rtt"] = summary(rtts)
        room.close()
    return out


async def ours_paced(port, rooms):
    import jorv_voice as jv
    dgram = voice_datagram()
    async with jv.JorvConnectionPool() as pool:
        joined = [pool.join_room("gw.example", token_for(port), parameters=RELAXED) for _ in range(rooms)]
        await asyncio.wait_for(asyncio.gather(*(r.joined() for r in joined)), 60)
        received = [0]

        async def drain(room):
            async for _ in room.datagrams():
                received[0] += 1

        drains = [asyncio.ensure_future(drain(r)) for r in joined]
        counts = ThreadCounts(CALLS)
        await asyncio.sleep(0.5)
        # The snapshots read a few files per thread of /proc: outside the counted window.
        cpu0, switches0 = pool_thread_cpu_ns(), pool_thread_switches()
        proc0, loop0 = time.process_time_ns(), time.thread_time_ns()
        counts.enable()
        t0 = time.perf_counter()
        next_tick = t0
        sent = 0
        while time.perf_counter() - t0 < PACED_SECONDS:
            for r in joined if RATE else ():
                r.send_datagram(dgram)
                sent += 1
            next_tick += 1 / (RATE or 50)
            await asyncio.sleep(max(0, next_tick - time.perf_counter()))
        await asyncio.sleep(0.2)
        wall = time.perf_counter() - t0
        echoed = received[0]
        counts.disable()
        proc, loop_used = time.process_time_ns() - proc0, time.thread_time_ns() - loop0
        used = pool_thread_cpu_ns() - cpu0
        switches = [b - a for a, b in zip(switches0, pool_thread_switches())]
        counts.read()
        for d in drains:
            d.cancel()
        for r in joined:
            r.close()
    return {"pool_ms_per_s": used / 1e6 / wall, "process_ms_per_s": proc / 1e6 / wall, "sent": sent,
            "received": echoed, "process_ns_per_datagram": proc / max(echoed, 1),
            "pool_ns_per_datagram": used / max(echoed, 1), "loop_ns_per_datagram": loop_used / max(echoed, 1),
            "sleeps_per_datagram": switches[0] / max(echoed, 1),
            "preempted_per_datagram": switches[1] / max(echoed, 1), **per_echo(counts, echoed)}


# System calls and context switches per echoed datagram that the goal allows our pool thread at 50 rooms.
COUNT_GOALS = {"syscalls": 1.5, "switches": 0.3}
# The system calls also counted one by one: where the wake-ups and the datagrams' calls go.
CALLS = ("epoll_wait", "epoll_ctl", "recvmmsg", "io_uring_enter", "recvfrom", "sendto", "sendmsg", "sendmmsg",
         "timerfd_settime", "read", "write", "futex", "clock_nanosleep")
THREAD_GROUPS = (("whole process", "process"), ("  pool thread", "pool"), ("  asyncio loop thread", "loop"),
                 ("  others", "other"))


def counts_text(values):
    return f"{statistics.median(values):6.2f} [{min(values):.2f}-{max(values):.2f}]"


def print_counts(title, lines, anchor_name, figure_prefix):
    """System calls and context switches per echoed datagram of paced runs: each line (label, our runs, the
    anchor's runs of the same repetitions or None, thread group, whether the goals apply) as medians and
    ranges, the anchor's beside ours with the ratios of the pairs; the whole process's and the pool
    thread's compared lines also go to the closing table."""
    if any("uncounted" in r for _, runs, _, _, _ in lines for r in runs):
        why = next(r["uncounted"] for _, runs, _, _, _ in lines for r in runs if "uncounted" in r)
        print(f"{title}: system calls and context switches not counted: {why}")
        return
    print(f"{title}, per echoed datagram (perf stat over the paced window): median [least-most] of "
          f"{len(lines[0][1])} runs")
    print(f"{'':24} {'system calls':56} context switches")
    for label, runs, anchor_runs, group, goals in lines:
        cells = []
        for kind in ("syscalls", "switches"):
            ours = [r["per_echo"].get(group, {}).get(kind, 0.0) for r in runs]
            cell = counts_text(ours)
            if anchor_runs is not None:
                theirs = [r["per_echo"].get(group, {}).get(kind, 0.0) for r in anchor_runs]
                cell += f" | {counts_text(theirs)}"
                if all(theirs):
                    pairs = pair_ratios(ours, theirs)
                    cell += f" x{statistics.median(pairs):.2f}"
                    if group in ("process", "pool"):
                        name = "system calls" if kind == "syscalls" else "context switches"
                        row(f"{figure_prefix}: {label.strip()}, {name} per echoed datagram", ours, theirs,
                            anchor_name)
            if goals:
                goal = COUNT_GOALS[kind]
                cell += f"  goal <= {goal} {'met' if statistics.median(ours) <= goal else 'MISSED'}"
            cells.append(cell)
        print(f"{label:24} {cells[0]:56} {cells[1]}")
        by_call = []
        for call in CALLS:
            ours = statistics.median(r["per_echo"].get(group, {}).get(call, 0.0) for r in runs)
            theirs = None if anchor_runs is None else statistics.median(
                r["per_echo"].get(group, {}).get(call, 0.0) for r in anchor_runs)
            if ours >= 0.01 or (theirs or 0) >= 0.01:
                by_call.append(f"{call} {ours:.2f}" + ("" if theirs is None else f" | {theirs:.2f}"))
        if by_call:
            print(f"{'':26}of which (medians): {', '.join(by_call)}")


# ---- the aioquic client -------------------------------------------------------------------------------------

async def reference(port, ca):
    from wt_client import room_client  # only this child imports aioquic

    dgram = voice_datagram()
    out = {}
    t0 = time.perf_counter()
    async with room_client(port, ca) as client:
        while True:
            value = await client.wait()
            if isinstance(value, dict) and "Joined" in value:
                break
        out["join_ms"] = (time.perf_counter() - t0) * 1e3
        for _ in range(50):
            client.send_datagram(dgram)
            await client.wait()
        rtts = []
        cpu0 = time.process_time_ns()
        for _ in range(ROUNDS):
            t = time.perf_counter()
            client.send_datagram(dgram)
            await client.wait()
            rtts.append(time.perf_counter() - t)
        out["cpu_ns"] = (time.process_time_ns() - cpu0) / ROUNDS
        out["rtt"] = summary(rtts)
    return out


async def reference_paced(port, ca, rooms):
    """The aioquic client's counterpart of ours_paced: `rooms` connections in one process, each sending RATE
    datagrams/s and reading the echoes."""
    from wt_client import joined_clients

    dgram = voice_datagram()
    async with contextlib.AsyncExitStack() as stack:
        clients = await joined_clients(stack, port, ca, rooms)
        received = [0]

        async def drain(client):
            while True:
                value = await client.queue.get()
                if isinstance(value, bytes):
                    received[0] += 1

        drains = [asyncio.ensure_future(drain(c)) for c in clients]
        counts = ThreadCounts(CALLS)
        await asyncio.sleep(0.5)
        proc0 = time.process_time_ns()
        counts.enable()
        t0 = time.perf_counter()
        next_tick, sent = t0, 0
        while time.perf_counter() - t0 < PACED_SECONDS:
            for c in clients:
                c.send_datagram(dgram)
                sent += 1
            next_tick += 1 / RATE
            await asyncio.sleep(max(0, next_tick - time.perf_counter()))
        await asyncio.sleep(0.2)
        wall = time.perf_counter() - t0
        echoed = received[0]
        counts.disable()
        proc = time.process_time_ns() - proc0
        counts.read()
        for d in drains:
            d.cancel()
    return {"process_ms_per_s": proc / 1e6 / wall, "sent": sent, "received": echoed,
            "process_ns_per_datagram": proc / max(echoed, 1), **per_echo(counts, echoed)}


async def handshakes(port, ca_path):
    from peers.probe import Probe
    probe = await Probe.start({"SSL_CERT_FILE": ca_path})
    times = []
    try:
        for i in range(8):
            t = time.perf_counter()
            assert await probe.connect("127.0.0.1", port) is None
            times.append((time.perf_counter() - t) * 1e3)
            await probe.send("close 0 bench")
            await asyncio.sleep(0.05)
    finally:
        await probe.close()
    return statistics.median(times[1:])  # the first one also loads the trust store


# ---- driver -------------------------------------------------------------------------------------------------

def child(*args, build=None):
    env = dict(os.environ, JORV_BENCH_DATAGRAM=DATAGRAM.hex())
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python")
    r = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=600, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


DATAGRAM = b""


async def interleaved_children(loop, ours_args, reference_args):
    """REPEATS pairs of runs, ours and the aioquic client's, which goes first alternating."""
    return await loop.run_in_executor(
        None, lambda: interleaved(REPEATS, lambda: child(*ours_args), lambda: child(*reference_args)))


async def main():
    global DATAGRAM
    DATAGRAM = voice_datagram()
    with media_server(__file__) as (port, ca_path):
        loop = asyncio.get_running_loop()
        a, b = await interleaved_children(loop, ("ours", port), ("reference", port, ca_path))
        anchor = os.environ.get("JORV_BENCH_ANCHOR")
        # The sequential echoes of both trees, interleaved, before the 50-room runs leave the server a backlog.
        sequential = {"ours": [], "anchor": []}
        for i in range(ANCHOR_REPEATS if anchor else 0):
            for side, build in (("ours", None), ("anchor", anchor))[:: 1 if i % 2 == 0 else -1]:
                sequential[side].append(await loop.run_in_executor(None, lambda b=build: child("ours", port, build=b)))
        hs = await handshakes(int(port), ca_path)  # before the 50-room runs, which leave the server a backlog
        paced = {n: await interleaved_children(loop, ("paced", port, str(n)), ("reference_paced", port, ca_path, str(n)))
                 for n in (1, 50)}
        versus = {"ours": [], "anchor": []}
        for i in range(ANCHOR_REPEATS if anchor else 0):
            for side, build in (("ours", None), ("anchor", anchor))[:: 1 if i % 2 == 0 else -1]:
                r = await loop.run_in_executor(None, lambda b=build: child("paced", port, "50", build=b))
                versus[side].append(r)
    print(f"{ROUNDS} sequential echoed room datagrams of {len(DATAGRAM)} bytes through an aioquic media server "
          f"(separate process); {REPEATS} runs of each client, interleaved: median [least-most]; anchor: a client "
          f"on aioquic in the same runs; ratio: ours/aioquic, median [least-most] of the pairs")
    print(f"{'':30} {'ours':>24} {'aioquic client':>24} {'ratio':>18}  goal")
    rows = [("round trip, median (us)", [r["rtt"][0] for r in a], [r["rtt"][0] for r in b], 1e6, 1.0),
            ("round trip, p99 (us)", [r["rtt"][1] for r in a], [r["rtt"][1] for r in b], 1e6, None),
            ("CPU per datagram (us)", [r["cpu_ns"] for r in a], [r["cpu_ns"] for r in b], 1e-3, 0.5),
            ("join (ms)", [r["join_ms"] for r in a], [r["join_ms"] for r in b], 1.0, None)]
    for n, (ours_runs, ref_runs) in paced.items():
        rows.append((f"paced, {n} room(s): process ms/s", [r["process_ms_per_s"] for r in ours_runs],
                     [r["process_ms_per_s"] for r in ref_runs], 1.0, 0.5))
        # Per echoed datagram as well: when the server cannot keep up, the two clients get different shares.
        rows.append(("  CPU per echoed datagram (us)", [r["process_ns_per_datagram"] for r in ours_runs],
                     [r["process_ns_per_datagram"] for r in ref_runs], 1e-3, 0.2 if n == 50 else None))
    parent = ""
    for name, ours_values, ref_values, scale, goal in rows:
        parent = parent if name.startswith(" ") else name
        pairs = pair_ratios(ours_values, ref_values)
        median = statistics.median(pairs)
        verdict = "" if goal is None else f"<= {goal:.2f} {'met' if median <= goal else 'MISSED'}"
        print(f"{name:30} {spread(ours_values, scale):>24} {spread(ref_values, scale):>24} {ratio_text(pairs):>18}  "
              f"{verdict}")
        figure = f"{parent.split(':')[0]}: {name.strip()}" if name.startswith(" ") else name
        row(f"room datagrams, {figure}", ours_values, ref_values, "aioquic client", "", scale)
    loop_us = [r["loop_ns"] / 1e3 for r in a]
    pool_us = [r["pool_ns"] / 1e3 for r in a]
    other_us = [(r["cpu_ns"] - r["loop_ns"] - r["pool_ns"]) / 1e3 for r in a]
    print(f"ours by thread, CPU per echoed datagram (us): asyncio loop {spread(loop_us).strip()}, pool thread "
          f"{spread(pool_us).strip()}, others {spread(other_us).strip()}")
    for n, (ours_runs, ref_runs) in paced.items():
        pool = [r["pool_ms_per_s"] for r in ours_runs]
        print(f"paced, {n:2d} room(s) at {RATE}/s: our pool thread {spread(pool).strip()} ms/s "
              f"({statistics.median(pool) / n:.2f} ms/s per room; no aioquic counterpart); echoed: ours "
              f"{sum(r['received'] for r in ours_runs)}/{sum(r['sent'] for r in ours_runs)}, aioquic "
              f"{sum(r['received'] for r in ref_runs)}/{sum(r['sent'] for r in ref_runs)}")
    for n, (ours_runs, ref_runs) in paced.items():
        print_counts(f"paced, {n} room(s): ours | aioquic client", [
            (label, ours_runs, ref_runs if group == "process" else None, group, n == 50 and group == "pool")
            for label, group in THREAD_GROUPS], "aioquic client", f"room datagrams, paced, {n} room(s)")
    if sequential["ours"]:
        print(f"{ROUNDS} sequential echoes, this tree | anchor, {ANCHOR_REPEATS} interleaved runs each: median "
              f"[least-most]; ratio: of the pairs")
        for label, key in (("CPU per datagram (us)", "cpu_ns"), ("  asyncio loop thread (us)", "loop_ns"),
                           ("  pool thread (us)", "pool_ns")):
            ours_values = [r[key] for r in sequential["ours"]]
            anchor_values = [r[key] for r in sequential["anchor"]]
            print(f"{label:30} {spread(ours_values, 1e-3):>24} {spread(anchor_values, 1e-3):>24} "
                  f"{ratio_text(pair_ratios(ours_values, anchor_values)):>18}")
            row(f"room datagrams, sequential vs anchor build: {label.strip()}", ours_values, anchor_values,
                "anchor build", "", 1e-3)
    if versus["ours"]:
        med = {k: statistics.median(r["pool_ns_per_datagram"] for r in v) for k, v in versus.items()}
        lost = {k: sum(r["sent"] - r["received"] for r in v) for k, v in versus.items()}
        print(f"pool thread per echoed datagram, 50 rooms at {RATE}/s, median of {ANCHOR_REPEATS} interleaved runs: "
              f"this tree {med['ours'] / 1e3:6.2f} us | anchor {med['anchor'] / 1e3:6.2f} us | ratio "
              f"{med['ours'] / med['anchor']:4.2f} (goal <= 0.75); not echoed: {lost['ours']} / {lost['anchor']}")
        process = {k: [r["process_ns_per_datagram"] for r in v] for k, v in versus.items()}
        print(f"whole process per echoed datagram, the same runs: this tree {spread(process['ours'], 1e-3).strip()} us"
              f" | anchor {spread(process['anchor'], 1e-3).strip()} us | ratio "
              f"{ratio_text(pair_ratios(process['ours'], process['anchor'])).strip()}")
        row("room datagrams, 50 rooms vs anchor build: CPU per echoed datagram (us)", process["ours"],
            process["anchor"], "anchor build", "", 1e-3)
        # Both sides run this script's client (only the module differs), so both have the loop thread's time.
        loop = {k: [r["loop_ns_per_datagram"] for r in v] for k, v in versus.items()}
        print(f"asyncio loop thread per echoed datagram, the same runs: this tree {spread(loop['ours'], 1e-3).strip()}"
              f" us | anchor {spread(loop['anchor'], 1e-3).strip()} us | ratio "
              f"{ratio_text(pair_ratios(loop['ours'], loop['anchor'])).strip()}")
        row("room datagrams, 50 rooms vs anchor build: asyncio loop thread CPU per echoed datagram (us)",
            loop["ours"], loop["anchor"], "anchor build", "", 1e-3)
        for k, v in versus.items():
            print(f"  {k:6s} runs: " + ", ".join(f"{r['pool_ns_per_datagram'] / 1e3:.2f}" for r in v) +
                  f"; per datagram the pool thread slept {statistics.median(r['sleeps_per_datagram'] for r in v):.2f}"
                  f" and was preempted {statistics.median(r['preempted_per_datagram'] for r in v):.2f} times (medians)")
        print_counts("the same runs: this tree | anchor", [
            (label, versus["ours"], versus["anchor"], group, None)
            for label, group in THREAD_GROUPS], "anchor build", "room datagrams, 50 rooms vs anchor build")
    print(f"QUIC handshake alone (quic_probe, median of 7): {hs:5.1f} ms")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] != "serve":
        pin_client()
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2], echo=True))
    elif len(sys.argv) > 1 and sys.argv[1] == "ours":
        print(json.dumps(asyncio.run(ours(int(sys.argv[2])))))
    elif len(sys.argv) > 1 and sys.argv[1] == "paced":
        print(json.dumps(asyncio.run(ours_paced(int(sys.argv[2]), int(sys.argv[3])))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference":
        print(json.dumps(asyncio.run(reference(int(sys.argv[2]), sys.argv[3]))))
    elif len(sys.argv) > 1 and sys.argv[1] == "reference_paced":
        print(json.dumps(asyncio.run(reference_paced(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))))
    else:
        asyncio.run(main())
