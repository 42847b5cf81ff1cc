"""The media server (aioquic) in a process of its own that announces a storm of peers under the room password
while one peer talks, for the tests and benchmarks that watch a room's voice while it learns many new keys.

    python tests/peers/storm_server.py --cert C --key K --peers N [--password P]

seals N user-data records first, each under a salt of its own (hashlib's PBKDF2 and cryptography's AES-GCM,
peers.sealed_peer; without --password the records are plain user data), then prints "port N", answers every
room hello with Ok and Joined (peer 3 of room "r") and reads commands on its standard input, one a line:

    talk
        announces the talker (peer TALKER) and has it send a voice datagram every 20 ms from then on, each
        carrying the time it was sent (time.monotonic, the machine's clock, which the client reads too);
        answers "talking".
    storm LATE
        announces the N peers (ids FIRST_PEER...), a few at a time as a busy room's server forwards them,
        and right behind the announcement of peer FIRST_PEER + LATE a voice datagram of that peer
        (late_body(LATE)); answers "sent" once QUIC has sent every announcement.
    quiet
        stops the talker; answers "quiet".
"""
import argparse
import asyncio
import os
import struct
import sys
import time

import msgpack

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from peers.media_server import MediaServer  # noqa: E402
from peers.sealed_peer import Peer  # noqa: E402

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
TALKER = 7
FIRST_PEER = 100
PACE = 0.02
# Announcements queued per turn of the server's loop: the talker's datagrams go out between them.
ANNOUNCED_PER_TURN = 64


def voice_body(seq, sent_at):
    return msgpack.packb({1: 1, 2: 1800 * seq, 4: struct.pack("<dI", sent_at, seq)}, use_bin_type=True)


def read_voice_body(body):
    """(time sent, sequence number) of a talker's voice body."""
    return struct.unpack("<dI", msgpack.unpackb(body, strict_map_key=False)[4])


def late_body(late):
    return msgpack.packb({1: 2, 2: 1800, 4: b"late %d" % late}, use_bin_type=True)


def storm_peer(password, i):
    """The i-th peer of the storm: its salt is its number."""
    return Peer(password, i.to_bytes(4, "little") + b"storm" + bytes(23))


def storm_user_data(password, i):
    return msgpack.packb({"nick": f"p{i}"}) if password is None else storm_peer(password, i).user_data({"nick": f"p{i}"})


async def talk(session, peer):
    seq = 0
    while True:
        seq += 1
        voice = voice_body(seq, time.monotonic())
        session.send_datagram(peer.voice(TALKER, voice) if peer else b"\x01" + msgpack.packb(TALKER) + b"\x90" + voice)
        await asyncio.sleep(PACE)


async def storm(session, records, password, late):
    quic = session.protocol._quic
    for i, record in enumerate(records):
        quic.send_stream_data(session.room_stream,
                              msgpack.packb({"PeerJoined": {"peer_id": FIRST_PEER + i, "user_data": record}}))
        if i == late:
            body = late_body(late)
            peer_id = FIRST_PEER + i
            if password is None:
                session.send_datagram(b"\x01" + msgpack.packb(peer_id) + b"\x90" + body)
            else:
                peer = storm_peer(password, i)
                session.send_datagram(peer.voice(peer_id, body))
        if i % ANNOUNCED_PER_TURN == ANNOUNCED_PER_TURN - 1:
            session.protocol.transmit()
            await asyncio.sleep(0)
    session.protocol.transmit()
    stream = quic._streams[session.room_stream].sender
    while stream.highest_offset < stream._buffer_stop:
        await asyncio.sleep(0.01)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--peers", type=int, required=True)
    parser.add_argument("--password")
    args = parser.parse_args()
    password = None if args.password is None else args.password.encode()
    records = [storm_user_data(password, i) for i in range(args.peers)]
    server = await MediaServer(after_hello=[JOINED]).start(args.cert, args.key)
    print(f"port {server.port}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    talker = None
    while line := (await reader.readline()).decode().split():
        session = await server.wait_session(max(0, len(server.sessions) - 1))
        if line[0] == "talk":
            peer = None if password is None else Peer(password, b"talker".ljust(32, b"\0"))
            user_data = msgpack.packb({"nick": "talker"}) if peer is None else peer.user_data({"nick": "talker"})
            session.send_message({"PeerJoined": {"peer_id": TALKER, "user_data": user_data}})
            talker = asyncio.ensure_future(talk(session, peer))
            print("talking", flush=True)
        elif line[0] == "storm":
            await storm(session, records, password, int(line[1]))
            print("sent", flush=True)
        elif line[0] == "quiet":
            if talker:
                talker.cancel()
            print("quiet", flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())


# ---- the client's side (the test or bench process) ------------------------------------------------------------

class StormServer:
    """storm_server.py in a process of its own, with its commands."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    @classmethod
    async def start(cls, cert, key, peers, password=None):
        extra = [] if password is None else ["--password", password]
        proc = await asyncio.create_subprocess_exec(
            sys.executable, os.path.abspath(__file__), "--cert", cert, "--key", key, "--peers", str(peers), *extra,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(proc.stdout.readline(), 120)
        return cls(proc, int(line.split()[1]))

    async def command(self, line, timeout=60):
        self.proc.stdin.write(line.encode() + b"\n")
        await self.proc.stdin.drain()
        return (await asyncio.wait_for(self.proc.stdout.readline(), timeout)).decode().split()

    async def close(self):
        if self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), 10)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
