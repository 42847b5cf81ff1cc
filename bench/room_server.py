"""The aioquic media server the room benches run in a process of their own, and the room token and
parameters their clients join it with."""
import asyncio
import contextlib
import os
import subprocess
import sys
import tempfile

# The server's certificate is our own test authority's.
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


async def serve(pair_dir, echo=False):
    """The server process: prints its port, then serves until its standard input closes."""
    from peers.media_server import MediaServer
    server = await MediaServer(after_hello=[JOINED], echo=echo).start(
        os.path.join(pair_dir, "media.crt"), os.path.join(pair_dir, "media.key"))
    print(server.port, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


@contextlib.contextmanager
def media_server(script):
    """Runs `script serve <pair folder>` (which calls serve()) with a fresh certificate; yields the port (text)
    and the authority's certificate file."""
    from peers.certs import CertAuthority, write_pair
    d = tempfile.mkdtemp()
    ca = CertAuthority()
    ca_path = ca.write_pem(d)
    write_pair(d, "media", *ca.issue(["localhost", "127.0.0.1"]))
    server = subprocess.Popen([sys.executable, script, "serve", d], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        yield server.stdout.readline().strip(), ca_path
    finally:
        server.stdin.close()
        server.wait(10)


def token_for(port):
    from peers.tokens import token_for_port
    return token_for_port(port)
