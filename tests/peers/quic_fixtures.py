"""Fixtures of the tests that drive our transport (the quic_probe program) against an aioquic server. They
need no build of the Python module, so sanitizer builds that make only the programs can run them."""
import pytest

from peers.certs import CertAuthority, write_pair
from peers.probe import Probe
from peers.quic_peer import EchoPeer


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = CertAuthority()
    return {"ca": ca.write_pem(str(d)), "good": write_pair(str(d), "good", *ca.issue(["localhost", "127.0.0.1"]))}


@pytest.fixture
async def peer(pki):
    """An aioquic echo server with the module's `pki["good"]` certificate."""
    p = await EchoPeer().start(*pki["good"])
    yield p
    p.close()


@pytest.fixture
async def probe(pki, request):
    """Our transport in the quic_probe program, trusting the module's `pki["ca"]`. Its pool reads the packets
    through its io_uring where the kernel has one; a test parametrized with `probe` = "sockets" (indirect)
    has it read each socket itself, as where the kernel refuses io_uring."""
    args = ("sockets",) if getattr(request, "param", "ring") == "sockets" else ()
    p = await Probe.start({"SSL_CERT_FILE": pki["ca"], "SSL_CERT_DIR": ""}, args)
    yield p
    await p.close()
