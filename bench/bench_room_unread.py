"""Memory of a room whose program reads nothing: 150 MB of room messages and 100 MB over 10 socket streams
sent by the aioquic media server (in a process of its own) to a room that reads neither rpcs() nor
sockets(). The room stops reading those streams at its bounds and the server waits for QUIC flow control.
The figure is the growth of the resident set while nothing is read; then the program reads everything,
which must arrive whole and in order. Goal: at most 64 MB.
"""
import asyncio
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.flood_server import flood_unread_room, socket_bytes  # noqa: E402

MESSAGES, MESSAGE_BYTES = 4800, 32 * 1024  # 150 MB
SOCKETS, SOCKET_BYTES, PIECE = 10, 10 * 2**20, 256 * 1024  # 100 MB (105 MB)


async def main():
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    ca.write_pem(d)
    cert, key = write_pair(d, "media", *ca.issue(["localhost", "127.0.0.1"]))
    start = time.monotonic()
    r = await flood_unread_room(cert, key, messages=MESSAGES, message_bytes=MESSAGE_BYTES, sockets=SOCKETS,
                                socket_bytes_each=SOCKET_BYTES, piece=PIECE)
    took = time.monotonic() - start
    whole = (r["numbers"] == list(range(MESSAGES)) and set(r["pads"]) == {MESSAGE_BYTES} and
             sorted(bytes(b) for b in r["carried"].values()) ==
             sorted(socket_bytes(p, SOCKET_BYTES) for p in range(1, SOCKETS + 1)))
    given = r["given"] / 1e6
    print(f"unread room ({given:.0f} MB sent to a program reading nothing): resident set grew by "
          f"{r['grown_mb']:.1f} MB while the server had sent {r['sent'] / 1e6:.1f} MB (goal <= 64 MB); "
          f"then read {'whole and in order' if whole else 'WITH LOSS OR DISORDER'} ({took:.1f} s in all)")
    if not whole or r["grown_mb"] > 64:
        sys.exit(1)


if __name__ == "__main__":
    asyncio.run(main())
