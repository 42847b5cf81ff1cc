"""Fixtures shared by the tests that run our network stack against the media-server peer."""
import pytest

from peers.certs import CertAuthority, write_pair
from peers.media_server import MediaServer


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = CertAuthority()
    return {"ca": ca.write_pem(str(d)), "good": write_pair(str(d), "good", *ca.issue(["localhost", "127.0.0.1"]))}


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
