"""Fixtures and helpers shared by the tests that run our network stack against the media-server peer."""
import asyncio
import errno
import os
import random
import socket
import time

import pytest

import jorv_voice as jv

from peers.certs import CertAuthority, write_pair
from peers.media_server import MediaServer
from peers.quic_fixtures import pki  # noqa: F401  (a fixture, shared)
from peers.tokens import token_for_port  # noqa: F401  (also offered here, beside token_for)


@pytest.fixture
async def start_server(pki):
    servers = []

    async def start(**kwargs):
        s = await MediaServer(**kwargs).start(*pki["good"])
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


def machine_loaded():
    """Whether the machine has more work than half the processors this process may run on (the one-minute
    load average). Bounds on time and on counts of wake-ups or packets are given for two cases: a machine
    at least half idle, and a load of 30 on two cores (three copies of the suite beside it), where threads
    wait for a processor, and the whole machine was seen to stand still for up to 0.6 s."""
    return os.getloadavg()[0] > 0.5 * len(os.sched_getaffinity(0))


# Room parameters that accept the test certificates.
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}


def token_for(server):
    """A room token that sends the room to the given media server."""
    return token_for_port(server.port)


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """The certificate and key of a media server on localhost, from a throw-away authority."""
    d = tmp_path_factory.mktemp("pki")
    return write_pair(str(d), "media", *CertAuthority().issue(["localhost", "127.0.0.1"]))


def script_env():
    """The environment of a test script run in a process of its own: the module the tests import, wherever
    it was built, this folder's peers, and a stack dump on a crash."""
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the scripts' shared peers
    path = os.pathsep.join(p for p in (os.path.dirname(jv.__file__), tests, os.environ.get("PYTHONPATH")) if p)
    return dict(os.environ, PYTHONFAULTHANDLER="1", PYTHONPATH=path)


async def next_event(stream, name, timeout=10):
    """The payload of the next item named `name` of a room's event stream."""
    async def loop():
        async for item in stream:
            if name in item:
                return item[name]
    return await asyncio.wait_for(loop(), timeout)


def kill_socket(server):
    """As when the server's process dies: nothing is bound to its port any more (its socket is swapped for an
    unbound one), so the kernel answers the room's packets with "port unreachable"."""
    sock = server.server._transport.get_extra_info("socket")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as spare:
        spare.setblocking(False)  # the event loop may still call it: it must never wait
        os.dup2(spare.fileno(), sock.fileno())


def restartable_port():
    """A UDP port on 127.0.0.1 for a server that dies and starts again on it. Taken below the kernel's range of
    ephemeral ports, which the ports given out for binding to port 0 never leave: on a busy machine another
    program's socket took the dead server's ephemeral port before it came back ("Address already in use")."""
    low, _ = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                continue
        return port
    raise RuntimeError("no free UDP port below the ephemeral range")
