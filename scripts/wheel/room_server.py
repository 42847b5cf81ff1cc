"""The host's side of room_client.py: the test suite's media server (aioquic), with a certificate from a
throw-away authority, and another peer of the room whose records are sealed and opened with hashlib and
cryptography, independently of the module. The server opens each voice datagram the client sends under the
client's own salt and sends the voice back sealed as the other peer's.

    python room_server.py PKI_DIR PASSWORD -- COMMAND...

Writes PKI_DIR/ca.pem (the client trusts it through SSL_CERT_FILE), starts the server on 127.0.0.1, runs
COMMAND with "{port}" replaced by the server's port, and exits with its status (1 if the server side failed).
Runs with .venv's interpreter, from the repository (it imports tests/peers).
"""
import asyncio
import os
import sys

import msgpack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from peers.certs import CertAuthority, write_pair  # noqa: E402
from peers.media_server import MediaServer  # noqa: E402
from peers.sealed_peer import Peer, open_own_user_data, open_own_voice  # noqa: E402

OWN_ID, OTHER_ID = 3, 7


async def relay(server, password, other, relayed):
    session = await server.wait_session(timeout=120)
    salt, _counter, plain = open_own_user_data(session.hello["Room"]["user_data"], password)
    assert msgpack.unpackb(plain) == {"nick": "trixie"}, plain
    while True:
        await server.wait_for(lambda: len(session.datagrams) > len(relayed), timeout=120)
        for sealed in session.datagrams[len(relayed):]:
            header, body = open_own_voice(sealed, password, salt)
            own = b"\x01" + msgpack.packb(OWN_ID)
            assert header.startswith(own), header
            # The same voice from the other peer: its id in front, the rest of the header kept.
            session.send_datagram(other.voice(OTHER_ID, body, route=header[len(own):]))
            relayed.append(sealed)


async def main():
    pki, password, command = sys.argv[1], sys.argv[2].encode(), sys.argv[4:]
    assert sys.argv[3] == "--" and command, __doc__
    authority = CertAuthority()
    authority.write_pem(pki)  # PKI_DIR/ca.pem
    cert, key = write_pair(pki, "media", *authority.issue(["localhost", "127.0.0.1"]))
    other = Peer(password, 0x11)
    after_hello = [{"Joined": {"own_peer_id": OWN_ID, "room_id": "r", "customer": "c"}},
                   {"PeerJoined": {"peer_id": OTHER_ID, "user_data": other.user_data({"nick": "alice"})}}]
    server = await MediaServer(after_hello=after_hello).start(cert, key)
    try:
        relayed = []
        relaying = asyncio.ensure_future(relay(server, password, other, relayed))
        client = await asyncio.create_subprocess_exec(*(arg.replace("{port}", str(server.port)) for arg in command))
        status = await client.wait()
        print(f"room_server: opened {len(relayed)} voice datagrams of the client and sent each back as peer {OTHER_ID}'s")
        if relaying.done() and relaying.exception() is not None:
            print(f"room_server: {relaying.exception()!r}", file=sys.stderr)
            return 1
        relaying.cancel()
        return status
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
