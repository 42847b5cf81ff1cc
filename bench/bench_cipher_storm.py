"""A storm of new keys and another peer's voice: what the room hears of a talker while the server announces
thousands of peers, each under a salt of its own, in a room with a password (a key derivation per salt),
against the same storm in a room without one.

The aioquic media server runs in a process of its own per mode (tests/peers/storm_server.py; its records are
sealed with hashlib's PBKDF2 and cryptography's AES-GCM). For each run a fresh room (a new JorvCipher, a new
connection) hears the talker (one voice datagram every 20 ms, carrying the time it was sent), then the server
announces PEERS peers, a few at a time as it forwards them, and the run ends once the last peer is known to
the room's cipher. The program reads nothing but the voice meanwhile.

Figures, each the median of REPEATS runs with its range [least-most], with and without the password, the
two modes interleaved (which goes first alternating):
- the longest gap between two of the talker's datagrams heard while the storm lasts (goal: 50 ms at most),
  and beside it the longest gap of the second before the storm (what the machine's load and the server's own
  loop do);
- the longest delay of the talker's datagrams from the server's send to the program (both read the machine's
  clock), during the storm and before it;
- the storm's length, the process's CPU time in it and of that the pool thread's ("jorv connection"), and
  the threads' that derive the keys (the rest);
- ratios of the password's figures over those without (the anchor: the same storm with nothing to derive).
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)

from figures import pair_ratios, ratio_text, row, spread  # noqa: E402
from room_server import RELAXED, token_for  # noqa: E402

PASSWORD = "hunter2"
PEERS = int(os.environ.get("JORV_BENCH_STORM_PEERS", "20000"))
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
GOAL_GAP = 0.050


def pool_thread_cpu():
    """CPU seconds of our pool threads ("jorv connection") so far."""
    ticks = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if name == "jorv connection":
            ticks += int(rest[11]) + int(rest[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def gaps(times):
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


async def one_storm(jv, pool, server, password):
    from peers.storm_server import FIRST_PEER, TALKER, read_voice_body
    cipher = await asyncio.to_thread(jv.JorvCipher, password)
    room = pool.join_room("gw.example", token_for(server.port), parameters=RELAXED, cipher=cipher)
    await asyncio.wait_for(room.joined(), 10)
    datagrams = room.datagrams()
    heard = []

    async def listen():
        async for d in datagrams:
            if d.peer_id == TALKER:
                heard.append((time.monotonic(), read_voice_body(d.data[4:])[0]))

    listener = asyncio.ensure_future(listen())
    assert await server.command("talk") == ["talking"]
    await asyncio.sleep(1.0)
    start, cpu, pool_cpu = time.monotonic(), time.process_time(), pool_thread_cpu()
    assert await server.command(f"storm {PEERS // 2}") == ["sent"]
    last = FIRST_PEER + PEERS - 1
    while cipher.peer_status(last) == jv.JorvCryptoPeerStatus.Unknown:
        if time.monotonic() - start > 60:
            dump = room.dump()
            raise RuntimeError(f"the storm's last peer is still unknown after 60 s: join {dump['join']}, "
                               f"events dropped {dump['events_dropped']}")
        await asyncio.sleep(0.005)
    end, cpu, pool_cpu = time.monotonic(), time.process_time() - cpu, pool_thread_cpu() - pool_cpu
    await asyncio.sleep(0.1)
    assert await server.command("quiet") == ["quiet"]
    listener.cancel()
    room.close()
    during = [a for a, s in heard if start <= a <= end]
    after = [a for a, _ in heard if a > end]
    storm_gap = gaps([start] + during + after[:1])
    quiet_gap = gaps([a for a, _ in heard if start - 1.0 <= a < start])
    delay = max((a - s for a, s in heard if start <= s <= end), default=0.0)
    quiet_delay = max(a - s for a, s in heard if s < start)
    return {"gap": storm_gap, "quiet gap": quiet_gap, "delay": delay, "quiet delay": quiet_delay,
            "length": end - start, "cpu": cpu, "pool": pool_cpu, "deriving": cpu - pool_cpu}


async def main():
    import jorv_voice as jv
    from peers.certs import CertAuthority, write_pair
    from peers.storm_server import StormServer
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    ca.write_pem(d)
    cert, key = write_pair(d, "media", *ca.issue(["localhost", "127.0.0.1"]))
    t0 = time.perf_counter()
    servers = {PASSWORD: await StormServer.start(cert, key, PEERS, PASSWORD),
               None: await StormServer.start(cert, key, PEERS)}
    print(f"{PEERS} records sealed in {time.perf_counter() - t0:.1f} s; load {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} processors")
    results = {PASSWORD: [], None: []}
    try:
        async with jv.JorvConnectionPool() as pool:
            for i in range(REPEATS):
                order = (PASSWORD, None) if i % 2 == 0 else (None, PASSWORD)
                for password in order:
                    results[password].append(await one_storm(jv, pool, servers[password], password))
    finally:
        for s in servers.values():
            await s.close()

    print(f"{REPEATS} runs each, interleaved: median [least-most]; load at the end {os.getloadavg()[0]:.1f}")
    figures = [("gap", "longest voice gap in the storm, ms", 1e3), ("quiet gap", "... the second before it, ms", 1e3),
               ("delay", "longest voice delay in the storm, ms", 1e3),
               ("quiet delay", "... the second before it, ms", 1e3), ("length", "storm, s", 1),
               ("cpu", "process CPU in the storm, s", 1), ("pool", "... of it the pool thread's, s", 1),
               ("deriving", "... the other threads', s", 1)]
    print(f"{'':40} {'password':>22} {'no password':>22} {'ratio':>18}")
    for name, text, scale in figures:
        ours = [r[name] for r in results[PASSWORD]]
        anchor = [r[name] for r in results[None]]
        ratio = ratio_text(pair_ratios(ours, anchor)) if min(anchor) > 0 else ""
        print(f"{text:40} {spread(ours, scale):>22} {spread(anchor, scale):>22} {ratio:>18}")
    gaps_pw = [r["gap"] for r in results[PASSWORD]]
    print(f"goal: no voice gap above {GOAL_GAP * 1e3:.0f} ms with the password: longest "
          f"{max(gaps_pw) * 1e3:.0f} ms, median {statistics.median(gaps_pw) * 1e3:.0f} ms")
    row(f"voice gap while {PEERS} new keys are announced", gaps_pw, [r["gap"] for r in results[None]],
        "the same storm without a password", "ms", 1e3)
    row(f"CPU of a storm of {PEERS} new keys", [r["cpu"] for r in results[PASSWORD]],
        [r["cpu"] for r in results[None]], "the same storm without a password", "s")


if __name__ == "__main__":
    asyncio.run(main())
