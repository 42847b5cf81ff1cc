"""Peers announced under the room password: what each costs the room's client, and whether the program's
loop stays free while a server announces thousands of them.

The aioquic media server runs in a process of its own and, for each run, announces N peers to a fresh room
(a new JorvCipher, a new connection) in one burst: N `PeerJoined` events, each carrying a user-data record
sealed under its own salt (made once, with hashlib's PBKDF2 and cryptography's AES-GCM, tests/peers). While
they arrive, the program reads `rpcs()` and sends a voice datagram every SEND_EVERY seconds through the
cipher, and a ticker on the loop notes the longest time between its wake-ups.

Figures, for N = 1,000, 5,000 and 20,000, each the median of REPEATS runs with its range [least-most]:
- ours: the process's CPU time from the announcement until every `PeerJoined` was read, per peer, and of
  it the pool thread's (where the records are opened);
- anchor: the same work done with hashlib and cryptography in this process for the same N records (the
  key derivation from the salt, the opening of the record, and a replay window per salt), per record;
- ours / anchor, per pair of runs;
- scaling: ours per peer at 20,000 over ours per peer at 5,000, per repetition (goal <= 1.5);
- the loop's largest gap while the peers are announced (goal at 20,000: < 20 ms) with the CPU time the
  loop's thread spent in it (the rest it waited: for a lock, or for a processor), and beside it the largest
  gap of the same loop, sending the same datagrams, for as long again with nothing announced: what the
  machine's load alone does;
- the longest `send_datagram` call while the peers are announced, and how many of the calls then slept
  (a voluntary context switch of the calling thread: waited for a lock) against how many were made; a
  long call that did not sleep was preempted by the machine's load.
Ours and the anchor run interleaved, so that load from other processes falls on both alike.
"""
import asyncio
import gc
import hashlib
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)

import msgpack  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

from figures import pair_ratios, ratio_text, row, spread  # noqa: E402
from room_server import JOINED, RELAXED, token_for  # noqa: E402

PASSWORD = b"hunter2"
SIZES = (1000, 5000, 20000)
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
SEND_EVERY = 0.005
TICK = 0.001
FIRST_PEER = 100


# ---- the records --------------------------------------------------------------------------------------

def make_records(count):
    from peers.sealed_peer import Peer
    return [Peer(PASSWORD, i.to_bytes(4, "little") + bytes(28)).user_data({"nick": f"p{i}"}) for i in range(count)]


def anchor(records):
    """Derivation, opening and a replay window per salt, with hashlib and cryptography: CPU s per record."""
    from peers.sealed_peer import master_key, nonce
    master = master_key(PASSWORD)
    windows = {}
    start = time.process_time()
    for record in records:
        salt = record[11:43]
        counter = record[43]
        aad_len = 46 if record[44] == 0xC4 else 47
        key = AESGCM(hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32))
        plain = key.decrypt(nonce(counter, 1), record[aad_len:], record[:aad_len])
        if counter <= windows.get(salt, 0):
            raise AssertionError("replayed")
        windows[salt] = counter
        msgpack.unpackb(plain)
    return (time.process_time() - start) / len(records)


# ---- the server process --------------------------------------------------------------------------------

async def serve(pair_dir, records_path):
    """Prints its port; then, for each line "announce N" on standard input, announces the first N records
    as peers to the newest session and prints "sent"."""
    from peers.media_server import MediaServer
    with open(records_path, "rb") as f:
        records = msgpack.unpackb(f.read())
    server = await MediaServer(after_hello=[JOINED]).start(
        os.path.join(pair_dir, "media.crt"), os.path.join(pair_dir, "media.key"))
    print(server.port, flush=True)
    loop = asyncio.get_running_loop()
    while line := await loop.run_in_executor(None, sys.stdin.readline):
        count = int(line.split()[1])
        session = server.sessions[-1]
        burst = b"".join(msgpack.packb({"PeerJoined": {"peer_id": FIRST_PEER + i, "user_data": records[i]}})
                         for i in range(count))
        session.send_message(burst, raw=True)
        print("sent", flush=True)
    server.close()


class ServerProcess:
    def __init__(self, records):
        from peers.certs import CertAuthority, write_pair
        self.dir = tempfile.mkdtemp()
        ca = CertAuthority()
        ca.write_pem(self.dir)
        write_pair(self.dir, "media", *ca.issue(["localhost", "127.0.0.1"]))
        path = os.path.join(self.dir, "records.msgpack")
        with open(path, "wb") as f:
            f.write(msgpack.packb(records))
        self.proc = subprocess.Popen([sys.executable, __file__, "serve", self.dir, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = self.proc.stdout.readline().strip()

    def announce(self, count):
        self.proc.stdin.write(f"announce {count}\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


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


# ---- our side ------------------------------------------------------------------------------------------

VOICE = b"\x00\x01\x00\x90" + msgpack.packb({1: 1, 2: 1800, 4: b"opus" * 20}, use_bin_type=True)


async def ours(jv, pool, server, count):
    """(CPU s per peer, of which the pool thread's, the loop's largest gap in s while the peers are
    announced and the loop thread's CPU time in it, the largest gap with nothing announced for as long, the longest send_datagram call in s while the
    peers are announced, and (calls that slept, calls) then) for one room announced `count` peers."""
    cipher = await asyncio.to_thread(jv.JorvCipher, PASSWORD)
    room = pool.join_room("gw.example", token_for(server.port), user_data={"nick": "me"}, parameters=RELAXED,
                          cipher=cipher)
    await asyncio.wait_for(room.joined(), 10)
    rpcs = room.rpcs()
    done = False
    largest_gap = busy_in_gap = 0.0
    longest_send = 0.0
    sends = waited = 0

    async def ticker():
        nonlocal largest_gap, busy_in_gap
        last, last_cpu = time.perf_counter(), time.thread_time()
        while not done:
            await asyncio.sleep(TICK)
            now, now_cpu = time.perf_counter(), time.thread_time()
            if now - last > largest_gap:
                largest_gap, busy_in_gap = now - last, now_cpu - last_cpu
            last, last_cpu = now, now_cpu

    async def talker():
        nonlocal longest_send, sends, waited
        while not done:
            switches = resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw
            before = time.perf_counter()
            room.send_datagram(VOICE)
            longest_send = max(longest_send, time.perf_counter() - before)
            sends += 1
            waited += resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw != switches
            await asyncio.sleep(SEND_EVERY)

    tasks = [asyncio.ensure_future(ticker()), asyncio.ensure_future(talker())]
    await asyncio.sleep(0.05)
    largest_gap = busy_in_gap = longest_send = 0.0
    sends = waited = 0
    start = time.process_time()
    wall = time.perf_counter()
    pool_start = pool_thread_cpu()
    server.announce(count)
    joined = opened = 0
    async for item in rpcs:
        if "PeerJoined" in item:
            joined += 1
            opened += item["PeerJoined"]["user_data"] != []
            if joined == count:
                break
        if joined % 64 == 0:
            await asyncio.sleep(0)  # a program that reads events in bulk still lets its loop run
    cpu = time.process_time() - start
    pool_cpu = pool_thread_cpu() - pool_start
    announced_gap, announced_busy = largest_gap, busy_in_gap
    announced_send, announced_waits = longest_send, (waited, sends)
    # The same loop, the same datagrams, for as long, with nothing announced: what the machine's load
    # alone does to the gap.
    largest_gap = 0.0
    await asyncio.sleep(time.perf_counter() - wall)
    quiet_gap = largest_gap
    done = True
    await asyncio.gather(*tasks)
    if opened != count:
        raise AssertionError(f"{opened} of {count} peers' user data opened")
    if server.proc.stdout.readline().strip() != "sent":
        raise AssertionError("the server did not announce")
    room.close()
    async for item in rpcs:
        if item.get("RoomStatusChanged", {}).get("status") == "closed":
            break
    return cpu / count, pool_cpu / count, announced_gap, announced_busy, quiet_gap, announced_send, announced_waits


async def main():
    import jorv_voice as jv
    t0 = time.perf_counter()
    records = make_records(max(SIZES))
    print(f"sealed {len(records)} records in {time.perf_counter() - t0:.1f} s")
    # What exists now lives to the end: the collector need not walk it again while the loop is timed.
    gc.collect()
    gc.freeze()
    server = ServerProcess(records)
    results = {n: {"ours": [], "pool": [], "anchor": [], "gap": [], "busy": [], "quiet": [], "send": [], "waits": []} for n in SIZES}
    try:
        async with jv.JorvConnectionPool() as pool:
            for _ in range(REPEATS):
                for n in SIZES:
                    per_peer, pool_per_peer, gap, busy, quiet, send, waits = await ours(jv, pool, server, n)
                    results[n]["busy"].append(busy)
                    results[n]["waits"].append(waits)
                    results[n]["quiet"].append(quiet)
                    results[n]["send"].append(send)
                    results[n]["ours"].append(per_peer)
                    results[n]["pool"].append(pool_per_peer)
                    results[n]["gap"].append(gap)
                    results[n]["anchor"].append(anchor(records[:n]))
    finally:
        server.close()

    print(f"{REPEATS} runs each, interleaved with the anchor: median [least-most]")
    print(f"{'peers':>6} {'ours us/peer':>22} {'(pool thread)':>22} {'anchor us/record':>22} {'ours/anchor':>18} "
          f"{'largest gap ms':>22} {'(loop busy in it)':>22} {'(nothing announced)':>22} {'longest send ms':>22}  "
          f"sends that slept")
    for n in SIZES:
        r = results[n]
        print(f"{n:>6} {spread(r['ours'], 1e6):>22} {spread(r['pool'], 1e6):>22} {spread(r['anchor'], 1e6):>22} "
              f"{ratio_text(pair_ratios(r['ours'], r['anchor'])):>18} {spread(r['gap'], 1e3):>22} "
              f"{spread(r['busy'], 1e3):>22} {spread(r['quiet'], 1e3):>22} {spread(r['send'], 1e3):>22}  "
              + ", ".join(f"{w}/{c}" for w, c in r["waits"]))
        row(f"CPU per peer announced under the room password, {n} peers", r["ours"], r["anchor"],
            "hashlib PBKDF2 + cryptography AES-GCM + a window per salt", "us", 1e6)
    big, mid = results[max(SIZES)], results[5000]
    scaling = pair_ratios(big["ours"], mid["ours"])
    anchor_scaling = pair_ratios(big["anchor"], mid["anchor"])
    print(f"scaling, per peer at {max(SIZES)} over at 5000: ours {ratio_text(scaling)} (goal <= 1.5), "
          f"anchor {ratio_text(anchor_scaling)}")
    print(f"largest loop gap at {max(SIZES)}: {spread(big['gap'], 1e3)} ms (goal < 20 ms), with nothing "
          f"announced {spread(big['quiet'], 1e3)} ms")
    row(f"CPU per announced peer, {max(SIZES)} over 5000 peers", scaling, anchor_scaling,
        "the same for the hashlib/cryptography work", "x")
    row(f"loop's largest gap while {max(SIZES)} peers are announced", big["gap"], big["quiet"],
        "the same loop with nothing announced", "ms", 1e3)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    else:
        asyncio.run(main())
