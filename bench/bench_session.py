"""Round trips through our session layer against an aioquic WebTransport client, both talking to the same
echoing aioquic media server on loopback.

Ours: brenn_client_lib_session_tool (room opened with open_room, datagrams with session_send_datagram, calls
with send_call, echoes read from the session's event stream); its line protocol adds a pipe hop each way.
Reference: an aioquic H3/WebTransport client in this process. REPEATS runs of each, interleaved (which goes
first alternates). Prints, per kind, the median and 99th-percentile round trip of each side (the median of
the runs with its range [least-most]) and the ratio of the medians per pair of runs.
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import MediaServer  # noqa: E402
from peers.session_tool import SessionTool  # noqa: E402
from wt_client import room_client  # noqa: E402

sys.path.insert(0, HERE)
from figures import pair_ratios, ratio_text, row, spread  # noqa: E402

ROUNDS = 500
REPEATS = int(os.environ.get("JORV_BENCH_REPEATS", "3"))
PAYLOAD = bytes(160)  # about one 20 ms Opus frame


def summary(samples):
    s = sorted(samples)
    return statistics.median(s), s[int(len(s) * 0.99) - 1]


async def ours(server, ca):
    tool = await SessionTool.start({"SSL_CERT_FILE": ca, "SSL_CERT_DIR": ""})
    try:
        line = await tool.open(server.url, "bench")
        assert line.startswith("opened"), line
        out = {}
        dgram = []
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            await tool.send("dgram 00" + PAYLOAD.hex())
            await tool.expect("datagram ")
            dgram.append(time.perf_counter() - t0)
        tool.lines.clear()
        out["datagram"] = summary(dgram)
        calls = []
        for i in range(ROUNDS):
            t0 = time.perf_counter()
            await tool.send(f"call_ping {i}")
            await tool.expect("message ")
            calls.append(time.perf_counter() - t0)
        out["room call"] = summary(calls)
        return out
    finally:
        await tool.close()


async def reference(server, ca):
    async with room_client(server.port, ca) as client:
        await client.wait()
        out = {}
        dgram = []
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            client.send_datagram(PAYLOAD)
            await client.wait()
            dgram.append(time.perf_counter() - t0)
        out["datagram"] = summary(dgram)
        calls = []
        for i in range(ROUNDS):
            t0 = time.perf_counter()
            client.send({"Ping": {"id": i}})
            await client.wait()
            calls.append(time.perf_counter() - t0)
        out["room call"] = summary(calls)
        return out


async def main():
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    ca_path = ca.write_pem(d)
    pair = write_pair(d, "server", *ca.issue(["localhost", "127.0.0.1"]))
    server = await MediaServer(echo=True).start(*pair)
    a, b = [], []
    try:
        for i in range(REPEATS):
            order = [(a, ours), (b, reference)]
            for runs, side in (order if i % 2 == 0 else order[::-1]):
                runs.append(await side(server, ca_path))
    finally:
        server.close()
    print(f"{ROUNDS} sequential round trips through an echoing aioquic media server, {len(PAYLOAD)}-byte datagrams; "
          f"{REPEATS} interleaved runs of each client: median [least-most] (us)")
    for kind in ("datagram", "room call"):
        am, a99 = [r[kind][0] for r in a], [r[kind][1] for r in a]
        bm, b99 = [r[kind][0] for r in b], [r[kind][1] for r in b]
        print(f"{kind:10s} ours: median {spread(am, 1e6).strip()}  p99 {spread(a99, 1e6).strip()} | aioquic "
              f"client: median {spread(bm, 1e6).strip()}  p99 {spread(b99, 1e6).strip()} | ratio "
              f"{ratio_text(pair_ratios(am, bm))}")
        row(f"session round trip, {kind}", am, bm, "aioquic WebTransport client", "us", 1e6)


if __name__ == "__main__":
    asyncio.run(main())
