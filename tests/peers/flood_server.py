"""The media server (aioquic) in a process of its own that floods its first session on demand, for the tests
and benchmarks that measure the client's memory while it reads nothing.

    python tests/peers/flood_server.py --cert C --key K

prints "port N" once listening, answers every room hello with Ok and Joined (peer 3 of room "r"), then
reads commands on its standard input, one a line, each answered with one line:

    flood MESSAGES MESSAGE_BYTES SOCKETS SOCKET_BYTES PIECE_BYTES
        queues MESSAGES room messages ({"MessageReceived": {"sender_peer_id": 7, "message": packed user data
        {"n": i, "pad": "x" * ...}}} of about MESSAGE_BYTES each) and SOCKETS socket streams (peer 7, ports 1
        to SOCKETS, opened by the peer) of SOCKET_BYTES each, cut into messages of PIECE_BYTES whose bytes
        are socket_bytes(port, SOCKET_BYTES); answers "queued".
    datagrams COUNT BYTES
        sends COUNT socket messages of BYTES each on an unreliable socket (peer 7, port 1, opened by the peer),
        each starting with its number (4 bytes, big-endian); answers "sent" once QUIC has sent them all.
    calls?
        answers "calls N": the room calls the client has sent on its first session.
    sent?
        answers "sent X of Y": stream bytes of the flood that QUIC has sent so far, of all it was given.
"""
import argparse
import asyncio
import os
import random
import sys

import msgpack
from aioquic.buffer import encode_uint_var

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from peers.media_server import MediaServer  # noqa: E402

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


def socket_bytes(port, total):
    """The bytes socket `port` carries: random, and the same on both sides, so that any loss, repeat or
    reordering shows."""
    return random.Random(port).randbytes(total)


def room_message(i, size):
    return {"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb({"n": i, "pad": "x" * size})}}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = await MediaServer(after_hello=[JOINED]).start(args.cert, args.key)
    print(f"port {server.port}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    streams = []  # (stream id, bytes given)
    while line := (await reader.readline()).decode().split():
        if line[0] == "flood":
            messages, message_bytes, sockets, total, piece = map(int, line[1:])
            session = await server.wait_session()
            quic = session.protocol._quic
            start = quic._streams[session.room_stream].sender._buffer_stop
            for i in range(messages):
                quic.send_stream_data(session.room_stream, msgpack.packb(room_message(i, message_bytes)))
            streams.append((session.room_stream, start, quic._streams[session.room_stream].sender._buffer_stop))
            for port in range(1, sockets + 1):
                address = (7 << 1) | (port << 5)
                data = socket_bytes(port, total)
                pieces = [data[o:o + piece] for o in range(0, total, piece)]
                sid = session.open_socket({"address": address, "priority": 0, "label": 0}, pieces, end=False)
                streams.append((sid, 0, quic._streams[sid].sender._buffer_stop))
            session.protocol.transmit()
            print("queued", flush=True)
        elif line[0] == "datagrams":
            count, size = map(int, line[1:])
            session = await server.wait_session()
            address = (7 << 1) | (1 << 5)  # peer 7, port 1, opened by the peer
            prefix = encode_uint_var(session.session_id) + bytes([2]) + msgpack.packb(address) + bytes([0, 0])
            for i in range(count):
                session.protocol._quic.send_datagram_frame(prefix + i.to_bytes(4, "big") + b"d" * (size - 4))
                if i % 32 == 31:
                    session.protocol.transmit()
                    await asyncio.sleep(0.002)  # a pace the client takes in without losses on the way
            session.protocol.transmit()
            while session.protocol._quic._datagrams_pending:
                await asyncio.sleep(0.01)
            print("sent", flush=True)
        elif line[0] == "calls?":
            session = await server.wait_session()
            print(f"calls {len(session.messages)}", flush=True)
        elif line[0] == "sent?":
            session = await server.wait_session()
            quic = session.protocol._quic
            sent = sum(min(quic._streams[s].sender.highest_offset, stop) - start for s, start, stop in streams)
            given = sum(stop - start for s, start, stop in streams)
            print(f"sent {sent} of {given}", flush=True)


if __name__ == "__main__":
    asyncio.run(main())


# ---- the client's side (the test or bench process) ------------------------------------------------------------

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class FloodServer:
    """flood_server.py in a process of its own, with its commands."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    @classmethod
    async def start(cls, cert, key):
        proc = await asyncio.create_subprocess_exec(
            sys.executable, os.path.abspath(__file__), "--cert", cert, "--key", key,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(proc.stdout.readline(), 20)
        return cls(proc, int(line.split()[1]))

    async def command(self, line, timeout=60):
        self.proc.stdin.write(line.encode() + b"\n")
        await self.proc.stdin.drain()
        return (await asyncio.wait_for(self.proc.stdout.readline(), timeout)).decode().split()

    async def sent(self):
        reply = await self.command("sent?")
        return int(reply[1]), int(reply[3])

    async def until_stalled(self, quiet=1.0, timeout=60):
        """Waits until the server has sent everything or has sent nothing more for `quiet` seconds (the
        client gives no flow control credit); returns (sent, given)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        last, since = None, loop.time()
        while loop.time() < deadline:
            sent, given = await self.sent()
            if sent == given:
                return sent, given
            if sent != last:
                last, since = sent, loop.time()
            elif loop.time() - since >= quiet:
                return sent, given
            await asyncio.sleep(0.1)
        raise AssertionError(f"the server kept sending for {timeout} s ({last} bytes)")

    async def close(self):
        if self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


async def flood_unread_room(cert, key, *, messages, message_bytes, sockets, socket_bytes_each, piece,
                            settle=0.5):
    """Joins a room on a flood server, has it send the flood while the program reads nothing, then reads it
    all, socket messages first. Returns the resident set's growth while nothing was read (MB), what the
    server had sent by then and what it was given, whether a call sent then reached it, and what the
    program read: the message numbers and pad lengths of the room
    messages in their order, and per socket the bytes it carried, joined in their order."""
    import jorv_voice as jv
    from peers.fixtures import RELAXED
    import json
    server = await FloodServer.start(cert, key)
    try:
        claims = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{server.port}", "aud": "sfu"}
        token = jv.JorvTokenGenerator.generate().sign(json.dumps(claims))
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token, parameters=RELAXED)
            rpcs, socket_stream = room.rpcs(), room.sockets()
            await asyncio.wait_for(room.joined(), 10)
            await asyncio.sleep(0.3)
            before = rss_mb()
            assert await server.command(
                f"flood {messages} {message_bytes} {sockets} {socket_bytes_each} {piece}") == ["queued"]
            sent, given = await server.until_stalled()
            await asyncio.sleep(settle)
            grown = rss_mb() - before
            # Held back, the room still serves its program: a call goes out at once.
            room.send_rpc({"SendMessage": {"message": "while held back"}})
            for _ in range(100):
                if await server.command("calls?") == ["calls", "1"]:
                    break
                await asyncio.sleep(0.05)
            call_sent = await server.command("calls?") == ["calls", "1"]

            numbers, pads = [], []

            async def read_rpcs():
                async for item in rpcs:
                    if "MessageReceived" in item:
                        m = item["MessageReceived"]["message"]
                        numbers.append(m["n"])
                        pads.append(len(m["pad"]))
                        if len(numbers) == messages:
                            return

            carried = {}

            async def read_sockets():
                total = 0
                async for m in socket_stream:
                    carried.setdefault(m.socket.id, bytearray()).extend(m.data)
                    total += len(m.data)
                    if total == sockets * socket_bytes_each:
                        return

            # The sockets first: they go on while the room events wait unread.
            await asyncio.wait_for(read_sockets(), 120)
            await asyncio.wait_for(read_rpcs(), 120)
            room.close()
        return {"grown_mb": grown, "sent": sent, "given": given, "numbers": numbers, "pads": pads,
                "carried": carried, "call_sent": call_sent}
    finally:
        await server.close()
