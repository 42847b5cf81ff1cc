"""Our QUIC transport and connection pool against an aioquic server on loopback."""
import asyncio
import errno
import json
import os
import socket
import struct
import time

import pytest

from peers.certs import CertAuthority, write_pair
from peers.quic_fixtures import peer, probe  # noqa: F401  (fixtures)
from peers.probe import Probe
from peers.quic_peer import EchoPeer

# The server name of the test certificates is "localhost"; the addresses the attempts go to are given
# explicitly, so that the tests do not depend on how the machine resolves that name (127.0.0.1 alone, or
# ::1 as well, as Debian's /etc/hosts has it).
V4 = ("127.0.0.1",)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = CertAuthority()
    out = {"ca": ca.write_pem(str(d))}
    out["good"] = write_pair(str(d), "good", *ca.issue(["localhost", "127.0.0.1"]))
    out["wrong_host"] = write_pair(str(d), "wrong", *ca.issue(["wrong.example"]))
    out["self_signed"] = write_pair(str(d), "self", *ca.issue(["localhost", "127.0.0.1"], self_signed=True))
    out["expired"] = write_pair(str(d), "expired", *ca.issue(["localhost", "127.0.0.1"], expired=True))
    out["client_auth_only"] = write_pair(str(d), "clientauth", *ca.issue(["localhost"], server_auth=False))
    return out


# Certificate kind x mode: None means the handshake succeeds.
TLS_TABLE = [
    ("good", (), None),
    ("good", ("nohost",), None),
    ("good", ("insecure",), None),
    ("wrong_host", (), "failed to secure connection because"),
    ("wrong_host", ("nohost",), None),
    ("wrong_host", ("insecure",), None),
    ("self_signed", (), "failed to secure connection because"),
    ("self_signed", ("nohost",), "failed to secure connection because"),
    ("self_signed", ("insecure",), None),
    ("self_signed", ("insecure", "nohost"), None),
    ("expired", ("nohost",), "failed to secure connection because"),
    ("expired", ("insecure",), None),
    ("client_auth_only", ("nohost",), "failed to secure connection because"),
]


@pytest.mark.parametrize("kind,options,error", TLS_TABLE)
async def test_tls_modes_against_certificates(pki, probe, kind, options, error):
    server = await EchoPeer().start(*pki[kind])
    try:
        result = await probe.connect("localhost", server.port, *options, at=V4)
        if error is None:
            assert result is None
        else:
            assert result is not None and result.startswith(error), result
            # The server hears the alert at once instead of waiting for an idle time-out.
            await asyncio.wait_for(server.terminated.wait(), 5)
            code, _ = server.terminations[0]
            assert 0x100 <= code <= 0x1FF
    finally:
        server.close()


# A name with an IPv4 and an IPv6 address, the server listening on one of them: (server address, the
# addresses in the order the attempts start). A refused certificate on the path that answers is the result,
# at once: the silent path must neither hold it back until its handshake times out nor replace it.
TWO_PATHS = [
    ("127.0.0.1", ("127.0.0.1", "::1")),
    ("127.0.0.1", ("::1", "127.0.0.1")),
    ("::1", ("127.0.0.1", "::1")),
]


@pytest.mark.parametrize("server_host,at", TWO_PATHS)
async def test_refused_certificate_ends_the_race_on_two_paths(pki, probe, server_host, at):
    server = await EchoPeer().start(*pki["wrong_host"], host=server_host)
    try:
        result = await probe.connect("localhost", server.port, at=at, timeout=3)
        assert result is not None and result.startswith("failed to secure connection because"), result
        await asyncio.wait_for(server.terminated.wait(), 5)
        assert 0x100 <= server.terminations[0][0] <= 0x1FF
    finally:
        server.close()
    # The same paths with a valid certificate: the answering path wins.
    server = await EchoPeer().start(*pki["good"], host=server_host)
    try:
        assert await probe.connect("localhost", server.port, at=at, timeout=3) is None
    finally:
        server.close()


def inet_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF


def forge_port_unreachable(client_port, server_port):
    """Sends 127.0.0.1 an ICMP port-unreachable naming a UDP packet from client_port to server_port, as the
    kernel sends when nothing listens at server_port. The client's connected socket reports ECONNREFUSED."""
    lo = socket.inet_aton("127.0.0.1")
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + 32, 0, 0x4000, 64, socket.IPPROTO_UDP, 0, lo, lo)
    ip = ip[:10] + struct.pack("!H", inet_checksum(ip)) + ip[12:]
    icmp = struct.pack("!BBHI", 3, 3, 0, 0) + ip + struct.pack("!HHHH", client_port, server_port, 8 + 32, 0)
    icmp = icmp[:2] + struct.pack("!H", inet_checksum(icmp)) + icmp[4:]
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as raw:
        raw.sendto(icmp, ("127.0.0.1", 0))


def forge_udp(client_port, server_port, payload):
    """Sends the client a UDP datagram that seems to come from the server's port on 127.0.0.1."""
    udp = struct.pack("!HHHH", server_port, client_port, 8 + len(payload), 0) + payload
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP) as raw:
        raw.sendto(udp, ("127.0.0.1", 0))


def raw_sockets_allowed():
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).close()
        return True
    except PermissionError:
        return False


needs_raw_sockets = pytest.mark.skipif(not raw_sockets_allowed(), reason="forging packets needs a raw socket")


async def forge_garbage(client_port, server_port, every):
    """Garbage from the server's address, `every` seconds, until cancelled: anyone on the path can send it."""
    while True:
        forge_udp(client_port, server_port, os.urandom(60))
        await asyncio.sleep(every)


def closed_udp_port():
    """A UDP port that nothing listens on, on 127.0.0.1 and on ::1."""
    for _ in range(100):
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as v6:
            v6.bind(("::1", 0))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as v4:
                try:
                    v4.bind(("127.0.0.1", v6.getsockname()[1]))
                except OSError as e:  # the port is taken on 127.0.0.1 by another program: try another
                    if e.errno != errno.EADDRINUSE:
                        raise
                    continue
            return v6.getsockname()[1]
    raise RuntimeError("no UDP port free on both 127.0.0.1 and ::1")


@pytest.mark.parametrize("at", [("127.0.0.1", "::1"), ("::1", "127.0.0.1"), ("::1",)])
@pytest.mark.parametrize("probe", ["ring", "sockets"], indirect=True)
async def test_refused_ports_end_the_race_at_once(probe, at):
    # Nothing listens on any path: each attempt's first packet comes back as "port unreachable", and the
    # race ends with that answer within the probe's 3 s, instead of waiting 30 s for the handshakes to time out.
    result = await probe.connect("localhost", closed_udp_port(), at=at, timeout=3)
    assert result == "Connection refused (os error 111)", result


async def test_a_garbage_answer_leaves_a_refused_port_refused(probe):
    # Something at the server's address answers the first packet with bytes that do not authenticate, and
    # the port is closed by the next one: no server ever spoke, so the refused port ends the attempt at
    # once, as if the garbage had never come, instead of its handshake's time-out.
    port = closed_udp_port()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.setblocking(False)

    async def answer_once_and_close():
        try:
            _, addr = await asyncio.get_running_loop().sock_recvfrom(sock, 2048)
            await asyncio.get_running_loop().sock_sendto(sock, os.urandom(1200), addr)
        finally:
            sock.close()

    answering = asyncio.ensure_future(answer_once_and_close())
    try:
        result = await probe.connect("localhost", port, at=V4, timeout=5)
        assert result == "Connection refused (os error 111)", result
        assert answering.done()
    finally:
        answering.cancel()
        sock.close()


# How an established connection's server goes away while application threads send datagrams: its socket
# closes, so that the kernel answers each packet with "port unreachable" (the errors reach the sending
# threads and the pool thread alike, and end the connection within the rule's floor of 1.5 s), or it goes
# silent with no error (only the 30 s idle time-out can end that one). Datagrams forged from the dead
# server's address at 100/s fail to authenticate: they are no sign of life.
@pytest.mark.parametrize("gone,reason,limit", [
    ("socket_closed", "reset by peer", 5),
    pytest.param("socket_closed_forged_garbage", "reset by peer", 5, marks=needs_raw_sockets),
    pytest.param("silent", "timed out", 45, marks=pytest.mark.slow),
])
@pytest.mark.parametrize("probe", ["ring", "sockets"], indirect=True)
async def test_a_server_that_went_away_ends_the_connection(probe, pki, gone, reason, limit):
    server = await EchoPeer().start(*pki["good"])
    forger = None
    try:
        assert await probe.connect("localhost", server.port, at=V4) is None
        await probe.send("quiet")
        client_port = server.connections[0]._quic._network_paths[0].addr[1]
        if gone.startswith("socket_closed"):
            # As when the server's process dies: nothing is bound to its port any more (its socket is swapped
            # for an unbound one; what the server still sends leaves from another port and is ignored).
            sock = server.server._transport.get_extra_info("socket")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as spare:
                spare.setblocking(False)  # the event loop may still call it: it must never wait
                os.dup2(spare.fileno(), sock.fileno())
        else:
            server.server.datagram_received = lambda data, addr: None
        if gone.endswith("forged_garbage"):
            forger = asyncio.ensure_future(forge_garbage(client_port, server.port, 0.01))
        await probe.send("dgram_threads 2 200 10000")
        gone_at = time.monotonic()
        assert await probe.expect("closed", timeout=limit + 30) == f"closed {reason}"
        assert time.monotonic() - gone_at <= limit
        await probe.expect("dgram_threads_sent", timeout=limit)
    finally:
        if forger:
            forger.cancel()
        server.close()


def pairs(every, count):
    return [t for k in range(count) for t in (every * k, every * k + 0.001)]


def every(gap, count):
    return [gap * k for k in range(count)]


# Forged (or stale) port-unreachable errors at a healthy server's connection: (when each comes, in seconds
# from the first, what the client sends meanwhile, and for how long from the first error the server pauses:
# it takes nothing in, so it answers nothing). None of them ends the connection: errors must keep coming in
# answer to our packets with the server silent for two PTOs and at least 1.5 s.
FORGED = {
    "one_then_another_3s_later": ([0.0, 3.0], None, 0),
    "pairs_every_400ms_while_idle": (pairs(0.4, 8), None, 0),
    "pairs_every_400ms_while_sending": (pairs(0.4, 8), "dgram_threads 1 800 4000", 0),
    # Voice at 50/s, as a room sends it.
    "200_per_s_while_sending_and_the_server_pauses_1s": (every(0.005, 300), "dgram_threads 1 200 20000", 1.0),
}


@needs_raw_sockets
@pytest.mark.parametrize("case", sorted(FORGED))
async def test_forged_port_unreachable_errors_leave_a_healthy_connection_open(probe, peer, case):
    schedule, traffic, pause = FORGED[case]
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("quiet")
    client_port = peer.connections[0]._quic._network_paths[0].addr[1]
    await asyncio.sleep(1.5)  # the path's MTU probes and their answers are over: the server has gone quiet
    if traffic:
        await probe.send(traffic)
        await asyncio.sleep(0.2)  # the datagrams flow, and the server answers them
    start = time.monotonic()
    if pause:
        peer.server.datagram_received = lambda data, addr: None
    for at in schedule:
        await asyncio.sleep(max(0.0, start + at - time.monotonic()))
        if pause and time.monotonic() - start >= pause:
            del peer.server.datagram_received  # the class's own again
            pause = 0
        forge_port_unreachable(client_port, peer.port)
    await asyncio.sleep(0.5)
    if traffic:
        await probe.expect("dgram_threads_sent", timeout=30)
    await probe.send("stats")  # answers, the connection aside
    await probe.expect("stats")
    assert not [line for line in probe.lines if line.startswith("closed")], probe.lines
    assert peer.terminations == []
    echoes = peer.datagram_count
    await probe.send("dgram 0102")
    for _ in range(100):
        if peer.datagram_count > echoes:
            break
        await asyncio.sleep(0.05)
    assert peer.datagram_count > echoes, "the connection no longer carries datagrams"


@pytest.mark.parametrize("kind,error", [("good", None), ("wrong_host", "failed to secure connection because")])
async def test_dropped_attempt_closes_its_connection(pki, probe, kind, error):
    # Two attempts reach one server: it stalls while both send their first packets, so both are in their
    # handshake when the first ends the race. The server must hear from the dropped one at once rather
    # than keep it until its idle time-out.
    server = await EchoPeer().start(*pki[kind])
    try:
        await probe.send(f"connect localhost {server.port} at=127.0.0.1,127.0.0.1")
        time.sleep(0.3)  # the server's loop (this one) stalls
        line = await probe.expect("connect")
        assert line == "connected" if error is None else line.startswith("connect_error " + error), line
        assert len(server.connections) == 2
        ended = 1 if error is None else 2  # the winner stays open
        for _ in range(50):
            if len(server.terminations) >= ended:
                break
            await asyncio.sleep(0.1)
        assert len(server.terminations) == ended, server.terminations
    finally:
        server.close()


async def test_default_trust_ignores_test_ca(pki, peer):
    # Without SSL_CERT_FILE the system roots apply, which do not know the test CA.
    p = await Probe.start({"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""})
    try:
        result = await p.connect("127.0.0.1", peer.port)
        assert result is not None and result.startswith("failed to secure connection because")
    finally:
        await p.close()


def renew_trust(trusted, staging, authority, how):
    """Puts a new authority where the old one was trusted, the ways a renewal happens."""
    fresh = authority.write_pem(staging)
    if how == "rewritten in place":
        with open(trusted, "wb") as f:
            f.write(open(fresh, "rb").read())
    elif how == "renamed over":
        os.replace(fresh, trusted)
    else:  # a folder: the old authority's file goes, the new one's comes
        os.remove(trusted)
        os.replace(fresh, os.path.join(os.path.dirname(trusted), "new.pem"))


@pytest.mark.parametrize("how", ["rewritten in place", "renamed over", "folder"])
async def test_trust_follows_its_files_from_one_connection_to_the_next(tmp_path, how):
    # One process throughout: the connection after the renewal trusts the new authority and no longer the
    # old one. Read once per process, the old authority stayed trusted and the new one never was.
    old, new = CertAuthority(), CertAuthority()
    (tmp_path / "trust").mkdir()
    trusted = str(tmp_path / "trust" / "ca.pem")
    os.replace(old.write_pem(str(tmp_path)), trusted)
    env = {"SSL_CERT_FILE": "", "SSL_CERT_DIR": str(tmp_path / "trust")} if how == "folder" else \
          {"SSL_CERT_FILE": trusted, "SSL_CERT_DIR": ""}
    servers = {}
    for name, authority in (("old", old), ("new", new)):
        servers[name] = await EchoPeer().start(*write_pair(str(tmp_path), name, *authority.issue(["localhost"])))
    p = await Probe.start(env)
    try:
        assert await p.connect("localhost", servers["old"].port, at=V4) is None
        failed = await p.connect("localhost", servers["new"].port, at=V4)
        assert failed is not None and failed.startswith("failed to secure connection because"), failed
        renew_trust(trusted, str(tmp_path), new, how)
        assert await p.connect("localhost", servers["new"].port, at=V4) is None
        failed = await p.connect("localhost", servers["old"].port, at=V4)
        assert failed is not None and failed.startswith("failed to secure connection because"), failed
    finally:
        await p.close()
        for server in servers.values():
            server.close()


async def test_streams_both_ways(probe, peer):
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("bidi 68656c6c6f fin")
    opened = await probe.expect("opened")
    sid = int(opened.split()[1])
    assert sid == 0
    data = bytearray()
    while True:
        line = (await probe.expect(f"data {sid} ")).split()
        data += b"" if line[2] == "-" else bytes.fromhex(line[2])
        if line[3] == "1":
            break
    assert bytes(data) == b"hello"

    # A unidirectional stream of ours; the peer answers on one of its own.
    await probe.send("uni 7a7a fin")
    uni = int((await probe.expect("opened")).split()[1])
    assert uni & 2
    peer_stream = int((await probe.expect("peer_stream")).split()[1])
    assert peer_stream & 3 == 3  # server-initiated unidirectional


async def test_large_stream_transfer_respects_flow_control(probe, peer):
    # More than one stream receive window each way: the data only gets through if we extend the windows
    # as we consume.
    assert await probe.connect("localhost", peer.port, at=V4) is None
    chunk = ("ab" * 60000)
    await probe.send(f"bidi {chunk}")
    sid = int((await probe.expect("opened")).split()[1])
    total = 60000
    for _ in range(24):
        await probe.send(f"write {sid} {chunk}")
        total += 60000
    await probe.send(f"write {sid} - fin")
    received = 0
    while True:
        line = (await probe.expect(f"data {sid} ", timeout=30)).split()
        received += 0 if line[2] == "-" else len(line[2]) // 2
        if line[3] == "1":
            break
    assert received == total
    assert len(peer.streams[sid]) == total


@pytest.mark.parametrize("probe", ["ring", "sockets"], indirect=True)
async def test_datagrams_both_ways(probe, peer):
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("maxdgram")
    size = int((await probe.expect("maxdgram")).split()[1])
    assert 1000 <= size <= 1452
    payloads = [bytes([i]) * (i + 1) for i in range(20)]
    for p in payloads:
        await probe.send("dgram " + p.hex())
    echoed = set()
    while len(echoed) < len(payloads):
        echoed.add(bytes.fromhex((await probe.expect("dgram ")).split()[1]))
    assert echoed == set(payloads)
    assert set(peer.datagrams) == set(payloads)

    # Past the largest size path-MTU discovery can reach (the size grows while the test runs).
    await probe.send("dgram " + "00" * (1452 - 46 + 1))
    assert (await probe.expect("dgram_error")) == "dgram_error datagram too large"

    await probe.send("stats")
    stats = json.loads((await probe.expect("stats ")).split(" ", 1)[1])
    # Several small datagrams share a packet; every byte we sent or got is counted.
    assert stats["tx_datagrams"] >= 2 and stats["rx_datagrams"] >= 2
    assert stats["tx_bytes"] > sum(map(len, payloads)) and stats["rx_bytes"] > sum(map(len, payloads))
    assert stats["sent_packets"] == stats["tx_datagrams"]
    assert stats["rtt_secs"] == 0 and stats["cwnd"] > 0


def udp_drops(port):
    """Packets the kernel dropped at the UDP sockets bound to this local port (their receive buffers were full)."""
    drops = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    drops += int(fields[-1])
    return drops


async def test_datagrams_from_several_threads_keep_each_threads_order(probe, peer):
    # Application threads send at once while the pool thread handles the echoes: a datagram goes out on its
    # own thread when the transport is free, else it waits for the pool thread (also while the congestion
    # window is full). No datagram overtakes an earlier one of its thread, and none is lost on our side:
    # a datagram may be missing only when the kernel dropped packets at the Python peer's full socket.
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("quiet")
    threads, count = 4, 250
    await probe.send(f"dgram_threads {threads} {count} 1000")
    assert (await probe.expect("dgram_threads_sent", timeout=60)) == f"dgram_threads_sent {threads * count}"
    deadline = time.monotonic() + 10
    while len(peer.datagrams) < threads * count and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    order = {t: [] for t in range(threads)}
    for d in peer.datagrams:
        order[d[0]].append(d[1] << 8 | d[2])
    assert {t: seqs == sorted(set(seqs)) for t, seqs in order.items()} == {t: True for t in range(threads)}
    missing = threads * count - len(peer.datagrams)
    assert missing == 0 or udp_drops(peer.port) > 0, f"{missing} datagrams missing, no packet dropped"


class Stamped(list):
    """The datagrams a peer received, each as (arrival time, payload)."""

    def append(self, item):
        super().append((time.monotonic(), item))


async def test_datagrams_that_waited_past_the_jitter_window_are_dropped(probe, pki):
    # Datagrams sent 1 ms apart, each stamped with its send time, through a path that goes silent for 4 s
    # and heals: none may arrive later than the receiver's jitter buffer spans (2 s) after it was sent.
    # A little stream data goes out as the path goes silent, as a room's calls would: the transport probes
    # for it (packets of datagrams alone are never probed for), and the first probe after the heal, which
    # may come seconds later as the PTO has backed off, lets the fresh datagrams follow.
    # The silence is set against the transport's clocks (longer than the jitter window, shorter than the idle
    # time-out), so it is not stretched under emulation; the sender outlasts the stretched first pause with it.
    from peers.clock import EMULATED, TIME_SCALE, transport_sleep
    from peers.relay import LossyRelay

    peer = await EchoPeer("sink").start(*pki["good"])
    relay = await LossyRelay(peer.port).start()
    try:
        peer.datagrams = Stamped()
        assert await probe.connect("localhost", relay.port, at=V4) is None
        await probe.send(f"dgram_threads_bg 1 {int(1000 * (TIME_SCALE + 11))} 1000")
        await asyncio.sleep(1.0)
        relay.partition()
        await probe.send("bidi 00")
        await transport_sleep(4.0)
        heal_at = time.monotonic()
        relay.heal()
        await probe.expect("dgram_threads_sent", timeout=60)
        # Where the round trip is long (an emulated run) the backed-off probe may come after the sender has
        # stopped: it goes on, a second at a time, until fresh datagrams get through.
        for _ in range(30):
            if any(t > heal_at for t, _ in peer.datagrams):
                break
            await probe.send("dgram_threads 1 1000 1000")
            await probe.expect("dgram_threads_sent", timeout=60)
        await asyncio.sleep(1.0)
        await probe.send("stats")
        stats = json.loads((await probe.expect("stats")).split(" ", 1)[1])
    finally:
        relay.close()
        peer.close()
    late = [(t - int.from_bytes(d[3:11], "little") / 1e9, t) for t, d in peer.datagrams]
    worst = max(late)
    # Past the 2 s window, the path's own time: under emulation the relay and the peer (Python, emulated too)
    # may hold a datagram over a second on a loaded machine; one kept through the 4 s silence is later still.
    bound = 3.5 if EMULATED else 2.5
    assert worst[0] <= bound, f"a datagram arrived {worst[0]:.2f} s after it was sent"
    assert any(t > heal_at for _, t in late), "nothing arrived after the heal"
    assert stats["datagrams_expired"] > 0, stats


async def test_path_mtu_discovery_raises_the_datagram_size(probe, peer):
    # The connection starts at 1200-byte packets (1154-byte datagrams); loopback takes the probes, so the
    # size grows to the largest probe step within the 1452-byte bound and a datagram that large passes.
    assert await probe.connect("127.0.0.1", peer.port) is None
    size = 0
    for _ in range(50):
        await probe.send("maxdgram")
        size = int((await probe.expect("maxdgram")).split()[1])
        if size > 1154:
            break
        await asyncio.sleep(0.1)
    assert 1154 < size <= 1452 - 46
    payload = bytes(range(256)) * (size // 256) + bytes(size % 256)
    await probe.send("dgram " + payload.hex())
    # (aioquic sends at most 1200-byte packets itself, so it cannot echo this one.)
    for _ in range(50):
        if payload in peer.datagrams:
            break
        await asyncio.sleep(0.05)
    assert payload in peer.datagrams


async def test_application_close_reaches_peer(probe, peer):
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("close 7 done")
    await asyncio.wait_for(peer.terminated.wait(), 5)
    assert peer.terminations == [(7, "done")]


async def test_peer_close_is_reported(probe, peer):
    assert await probe.connect("localhost", peer.port, at=V4) is None
    peer.connections[-1].close(error_code=9, reason_phrase="go away")
    line = await probe.expect("closed")
    assert line == "closed closed by peer: go away (code 9)"
    await probe.send("dgram 00")
    assert (await probe.expect("dgram_error")) == "dgram_error connection lost"


async def until(condition, what, tries=100):
    for _ in range(tries):
        if condition():
            return
        await asyncio.sleep(0.05)
    raise AssertionError(what)


async def test_events_before_the_listener_reach_it_in_order(probe, peer):
    # Nobody listens yet: an echo on a stream, then a datagram, then the peer's close arrive and wait for
    # the layer above, which then hears them in that order, the close included.
    assert await probe.connect("localhost", peer.port, "deaf", at=V4) is None
    await probe.send("bidi 68656c6c6f fin")
    await until(lambda: bytes(peer.streams.get(0, b"")) == b"hello", "the peer has the stream")
    await probe.send("dgram 0102")
    await until(lambda: b"\x01\x02" in peer.datagrams, "the peer has the datagram")
    peer.connections[-1].close(error_code=9, reason_phrase="go away")

    async def closed_here():
        await probe.send("maxdgram")
        return (await probe.expect("maxdgram")) == "maxdgram none"

    for _ in range(100):
        if await closed_here():
            break
        await asyncio.sleep(0.05)
    assert not any(line.split()[0] in ("data", "dgram", "closed") for line in probe.lines)

    await probe.send("listen")
    assert (await probe.expect("closed")) == "closed closed by peer: go away (code 9)"
    await probe.send("dgram_count")  # after everything the listener heard
    await probe.expect("dgram_count")
    heard = [line for line in probe.lines if line.split()[0] in ("data", "dgram")]
    data = b"".join(bytes.fromhex(line.split()[2]) for line in heard[:-1] if line.split()[2] != "-")
    assert [line.split()[0] for line in heard] == ["data"] * (len(heard) - 1) + ["dgram"]
    assert data == b"hello" and heard[-2].endswith(" 1") and heard[-1] == "dgram 0102"


async def test_a_handler_that_closes_hears_the_rest_then_the_close(probe, peer):
    # The listener closes the connection at the first of a burst of datagrams: the datagrams that arrived
    # with it still reach it, then the close, and nothing after the close.
    assert await probe.connect("localhost", peer.port, "closer", at=V4) is None
    await probe.send("bidi " + b"blast 64 100".hex())
    await asyncio.wait_for(peer.terminated.wait(), 5)
    assert peer.terminations == [(7, "enough")]
    await probe.send("dgram_count")  # after everything the listener heard
    count = int((await probe.expect("dgram_count")).split()[1])
    events = [line.split()[0] for line in probe.lines if line.split()[0] in ("dgram", "closing", "closed")]
    assert events[:2] == ["dgram", "closing"] and events[-1] == "closed", events
    assert events[2:-1] == ["dgram"] * (len(events) - 3) and len(events) - 3 >= 1, events
    assert count == len(events) - 2


async def test_stream_data_after_the_listener_is_gone_keeps_the_windows_open(probe, peer):
    # Nobody reads any more: what arrives is consumed unread, so the peer's echo of more than one stream
    # receive window (1.25 MB) gets through instead of stalling at the window.
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("unlisten")
    chunk = "ab" * 100000
    await probe.send(f"bidi {chunk}")
    sid = int((await probe.expect("opened")).split()[1])
    for _ in range(14):
        await probe.send(f"write {sid} {chunk}")
    await probe.send(f"write {sid} - fin")
    total = 15 * 100000
    received = 0
    for _ in range(300):
        await probe.send("stats")
        received = json.loads((await probe.expect("stats ")).split(" ", 1)[1])["rx_bytes"]
        if received > total:
            break
        await asyncio.sleep(0.1)
    assert received > total
    assert not any(line.startswith("data ") for line in probe.lines)


async def test_pool_shutdown_says_bye(probe, peer):
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("shutdown")
    await probe.expect("shutdown_done")
    await asyncio.wait_for(peer.terminated.wait(), 5)
    assert peer.terminations == [(0, "bye")]
    # The pool is closed for good: a new attempt is refused.
    await probe.send(f"connect localhost {peer.port}")
    assert (await probe.expect("runtime_stopped")) == "runtime_stopped"


async def test_pool_release_sends_no_bye(probe, peer):
    assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("release")
    await probe.expect("released")
    await asyncio.sleep(0.5)
    assert peer.terminations == []


async def test_shutdown_while_connecting(probe):
    # A UDP port that never answers keeps the attempt connecting.
    silent = await asyncio.get_running_loop().create_datagram_endpoint(
        asyncio.DatagramProtocol, local_addr=("127.0.0.1", 0)
    )
    port = silent[0].get_extra_info("sockname")[1]
    try:
        await probe.send(f"connect 127.0.0.1 {port}")
        await asyncio.sleep(0.2)
        await probe.send("shutdown")
        await probe.expect("shutdown_done", timeout=5)
        await asyncio.sleep(0.2)
        assert not any(line.startswith("connect") for line in probe.lines)
    finally:
        silent[0].close()


async def test_unresolvable_host(probe):
    result = await probe.connect("no-such-host.invalid", 4433)
    assert result is not None and "lookup" in result


@pytest.mark.slow
async def test_idle_timeout_closes_after_30_seconds(probe, pki):
    server = await EchoPeer().start(*pki["good"], idle_timeout=120.0)
    try:
        assert await probe.connect("localhost", server.port, at=V4) is None
        line = await probe.expect("closed", timeout=40)
        assert line == "closed timed out"
    finally:
        server.close()


async def test_pool_thread_name_and_no_key_log(pki, peer, tmp_path):
    keylog = tmp_path / "keys.log"
    p = await Probe.start({"SSL_CERT_FILE": pki["ca"], "SSLKEYLOGFILE": str(keylog)})
    try:
        assert await p.connect("localhost", peer.port, at=V4) is None
        names = []
        for task in os.listdir(f"/proc/{p.proc.pid}/task"):
            with open(f"/proc/{p.proc.pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        assert "jorv connection" in names
        # No session secret is ever written, whatever SSLKEYLOGFILE says.
        assert not keylog.exists() or keylog.read_bytes() == b""
    finally:
        await p.close()
