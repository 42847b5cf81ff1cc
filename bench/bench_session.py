"""Round trips through our session layer against an aioquic WebTransport client, both talking to the same
echoing aioquic media server on loopback.

Ours: brenn_client_lib_session_tool (room opened with open_room, datagrams with session_send_datagram, calls
with send_call, echoes read from the session's event stream); its line protocol adds a pipe hop each way.
Reference: an aioquic H3/WebTransport client in this process. Prints median and 99th-percentile round
trips per kind and the ratio of the medians.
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

ROUNDS = 500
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
    try:
        a = await ours(server, ca_path)
        b = await reference(server, ca_path)
    finally:
        server.close()
    print(f"{ROUNDS} sequential round trips through an echoing aioquic media server, {len(PAYLOAD)}-byte datagrams")
    for kind in ("datagram", "room call"):
        (am, a99), (bm, b99) = a[kind], b[kind]
        print(f"{kind:10s} ours: median {am * 1e6:7.1f} us  p99 {a99 * 1e6:7.1f} us | aioquic client: median "
              f"{bm * 1e6:7.1f} us  p99 {b99 * 1e6:7.1f} us | ratio {am / bm:4.2f}")


if __name__ == "__main__":
    asyncio.run(main())
