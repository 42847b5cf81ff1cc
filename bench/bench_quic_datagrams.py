"""CPU time per QUIC datagram through our stack on loopback, each way, and the implied rate on one core.

The peer is aioquic (Python), far slower than our side, so the wall-clock rate says little; what counts is
the CPU time our pool thread (which runs all of the connection's work) spends per datagram, read from its
thread CPU clock before and after each run. One core at that cost carries 1e9 / ns_per_datagram
datagrams per second. Target: at least 50,000 datagrams per second each way.
"""
import asyncio
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
os.environ.setdefault("JORV_BUILD_DIR", os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build")))

from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.probe import Probe  # noqa: E402
from peers.quic_peer import EchoPeer  # noqa: E402

SIZES = (160, 1100)  # a voice datagram (header, positions, 20 ms of Opus); one that fills a packet alone
TARGET = 50_000


async def cpu(probe):
    await probe.send("cpu")
    return int((await probe.expect("cpu ")).split()[1])


async def send_run(count, size):
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    peer = await EchoPeer(mode="sink").start(*write_pair(d, "good", *ca.issue(["localhost", "127.0.0.1"])))
    probe = await Probe.start({"SSL_CERT_FILE": ca.write_pem(d)})
    try:
        assert await probe.connect("127.0.0.1", peer.port) is None
        await probe.send("quiet")
        before = await cpu(probe)
        t0 = time.perf_counter()
        await probe.send(f"flood {count} {size}")
        await probe.expect("flood_queued", timeout=60)
        # Wait until the peer stops receiving (our queue drained or dropped what congestion held back).
        last, still = -1, 0
        while still < 5:
            await asyncio.sleep(0.1)
            still = still + 1 if peer.datagram_count == last else 0
            last = peer.datagram_count
        wall = time.perf_counter() - t0
        used = await cpu(probe) - before
        return peer.datagram_count, used, wall
    finally:
        await probe.close()
        peer.close()


async def receive_run(count, size):
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    peer = await EchoPeer().start(*write_pair(d, "good", *ca.issue(["localhost", "127.0.0.1"])))
    probe = await Probe.start({"SSL_CERT_FILE": ca.write_pem(d)})
    try:
        assert await probe.connect("127.0.0.1", peer.port) is None
        await probe.send("quiet")
        before = await cpu(probe)
        t0 = time.perf_counter()
        await probe.send(f"bidi {f'blast {count} {size}'.encode().hex()}")
        got, still = -1, 0
        while still < 5:
            await asyncio.sleep(0.1)
            await probe.send("dgram_count")
            n = int((await probe.expect("dgram_count")).split()[1])
            still = still + 1 if n == got else 0
            got = n
        wall = time.perf_counter() - t0
        used = await cpu(probe) - before
        return got, used, wall
    finally:
        await probe.close()
        peer.close()


def report(direction, size, n, cpu_ns, wall):
    per = cpu_ns / max(n, 1)
    rate = 1e9 / per if per else float("inf")
    print(
        f"{direction:8s} datagrams={n:7d} size={size:4d}B  cpu/datagram={per:8.0f} ns  "
        f"one-core rate={rate:10.0f}/s  target ratio={rate / TARGET:5.2f}x  (wall {n / wall:8.0f}/s, peer-bound)"
    )


async def main():
    count = int(os.environ.get("JORV_BENCH_DATAGRAMS", "20000"))
    for size in SIZES:
        report("send", size, *(await send_run(count, size)))
        report("receive", size, *(await receive_run(count, size)))


if __name__ == "__main__":
    asyncio.run(main())
