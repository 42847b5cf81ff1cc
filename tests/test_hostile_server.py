"""A hostile media server (aioquic) against our clients in subprocesses (brenn_client_lib_room_tool and
brenn_client_lib_session_tool): a few bytes that announce far more than they hold must not silence the room
stream, make the client reserve memory it never fills, or buy an unbounded number of open streams."""
import json

import msgpack
import pytest
from aioquic.buffer import encode_uint_var

from peers.fixtures import pki, start_server  # noqa: F401  (shared fixtures)
from peers.media_server import ok
from peers.room_tool import RoomTool, make_token
from peers.session_tool import SessionTool


@pytest.fixture
async def room_tool(pki):
    t = await RoomTool.start({"SSL_CERT_FILE": pki["ca"], "SSL_CERT_DIR": ""})
    yield t
    await t.close()


@pytest.fixture
async def session_tool(pki):
    t = await SessionTool.start({"SSL_CERT_FILE": pki["ca"], "SSL_CERT_DIR": ""})
    yield t
    await t.close()


async def joined_room(tool, start_server):
    server = await start_server(answer=lambda hello: ok())
    token = make_token(aud="sfu", cid="customer", adr=server.url[len("https://"):])
    await tool.send(f"join - {json.dumps(token)}")
    await tool.expect("room ")
    await tool.expect("status joining initial connect")
    await tool.expect("status joined")
    return server, await server.wait_session()


@pytest.mark.parametrize("header,reason", [
    (bytes([0xDD, 0xFF, 0xFF, 0xFF, 0xFF]), "frame larger than"),         # an array of 2^32 values
    (bytes([0xDF, 0x01, 0x00, 0x00, 0x00]), "frame larger than"),         # a map of 2^24 entries: 2^25 values
    (bytes([0x91, 0xDC, 0x00, 0x02, 0xDD, 0x01, 0x00, 0x00, 0x00]), "frame larger than"),  # 2^24 values deep
    # A string, binary or extension value of ~4 GiB: the room skipped it silently, every later event read
    # as part of it.
    (bytes([0xDB, 0xFF, 0xFF, 0xFF, 0xFF]), "more than a room skips"),
    (bytes([0xC6, 0xFF, 0xFF, 0xFF, 0xF0]), "more than a room skips"),
    (bytes([0x92, 0x01, 0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x05]), "more than a room skips"),
    (bytes([0xC6, 0x04, 0x00, 0x00, 0x01]), "more than a room skips"),     # one byte past the skip's bound
])
async def test_a_length_or_count_that_cannot_fit_ends_the_connection_with_its_reason(room_tool, start_server,
                                                                                   header, reason):
    # Each value takes at least a byte, and a room skips no more than a bounded number of bytes, so these can
    # never end within what the room reads: it treats the stream as undecodable and connects again, naming
    # why, instead of swallowing every later event as part of the value.
    server, first = await joined_room(room_tool, start_server)
    first.send_message(header, raw=True)
    first.send_message({"PeerLeft": {"peer_id": 1}})
    status = await room_tool.expect("status joining")
    assert status.startswith("status joining MessagePack") and reason in status, status
    await room_tool.expect("status joined")
    second = await server.wait_session(1)
    second.send_message({"PeerLeft": {"peer_id": 2}})
    assert await room_tool.expect("rpc ") == 'rpc {"PeerLeft":{"peer_id":2}}'


CONTROL_LIMIT = 16 * 2**20
ENCODER_STREAM = "the server's QPACK encoder stream, whose dynamic table this client gives a capacity of 0 bytes"


def h3_frame_head(frame_type, length):
    return encode_uint_var(frame_type) + encode_uint_var(length)


# What the server sends after the room joined, and the status the room reconnects with: what our side refused.
REFUSED_STREAMS = [
    ("control", h3_frame_head(0x04, CONTROL_LIMIT + 1) + bytes(64),
     f"unexpected error in control: frame of {CONTROL_LIMIT + 1} bytes exceeds the size limit of {CONTROL_LIMIT} bytes"),
    ("control", h3_frame_head(0x00, 2) + b"ab", "received unexpected Data(2 bytes) in control stream"),
    ("control", h3_frame_head(0x02, 1) + b"\x00", "received unknown frame of type 0x02 in control stream"),
    # Set Dynamic Table Capacity 4096 (a 5-bit prefix integer), beyond the capacity of 0 we announce.
    ("encoder", b"\x3f\xe1\x1f", "received data on a stream, that was only kept open (" + ENCODER_STREAM + ")"),
]


@pytest.mark.parametrize("stream,data,reason", REFUSED_STREAMS, ids=range(len(REFUSED_STREAMS)))
async def test_a_connection_ended_over_what_the_server_sent_says_why(room_tool, start_server, stream, data, reason):
    server, first = await joined_room(room_tool, start_server)
    if stream == "control":
        first.send_control(data)
    else:
        first.protocol._quic.send_stream_data(first.h3._local_encoder_stream_id, data)
        first._transmit()
    assert await room_tool.expect("status joining") == "status joining connection lost: " + reason
    await room_tool.expect("status joined")


def virtual_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmSize")


async def test_announced_socket_messages_cost_only_the_bytes_that_arrive(room_tool, start_server):
    # 300 socket streams each announce a 10 MiB message and send one byte of it. Reserving the announced
    # size took 10 MiB of address space per stream (3 GB here); what arrived is 300 bytes.
    server, session = await joined_room(room_tool, start_server)
    address = (1 << 1) | (1 << 5)  # peer 1, port 1, opened by the peer
    hello = {"address": address, "priority": 0, "label": 0}
    announce = bytes([0xCE, 0x00, 0xA0, 0x00, 0x00]) + b"x"  # length 10485760, then one byte
    before = virtual_mb(room_tool.proc.pid)
    for i in range(300):
        stream = session.open_socket(hello, end=False)
        session.protocol._quic.send_stream_data(stream, announce)
    session.protocol.transmit()
    # A complete message on a later stream: the tool has taken the earlier streams' bytes by the time it
    # arrives (each stream's reader starts as its hello is read, one stream after another).
    session.open_socket({"address": address | (1 << 6), "priority": 0, "label": 0}, [b"done"])
    line = await room_tool.expect("socketmsg ", timeout=30)
    assert line.split()[4] == b"done".hex()
    await room_tool.send("peer?")  # a round trip through the tool after the streams' bytes
    await room_tool.expect("peer ")
    grown = virtual_mb(room_tool.proc.pid) - before
    assert grown < 1000, f"address space grew by {grown:.0f} MB"


async def test_server_opened_streams_stop_at_a_ceiling(session_tool, start_server):
    # Never-ended socket streams: the limit keeps rising in steps of 10 only up to 1000 concurrently open
    # streams of the server (three of them are its HTTP/3 streams); the rest wait for credit.
    server = await start_server()
    assert (await session_tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    for i in range(1100):
        session.open_socket({"address": 9, "priority": 0, "label": i}, [bytes([i & 0xFF])], end=False)
    for _ in range(997):
        await session_tool.expect("socket_stream", timeout=30)
    # Two round trips on the room stream: any credit the client gave by now has reached the server.
    for marker in (b"\x01", b"\x02"):
        session.send_message(marker, raw=True)
        assert await session_tool.expect("message ") == "message " + marker.hex()
    quic = session.protocol._quic
    assert quic._remote_max_streams_uni == 1000
    assert not [line for line in session_tool.lines if line.startswith("socket_stream")]
    # Streams that end give their slots back: the waiting streams come in as they do.
    ended = [sid for sid in sorted(session.protocol._quic._streams) if sid % 4 == 3][3:23]
    for sid in ended:
        quic.send_stream_data(sid, b"", True)
    session.protocol.transmit()
    for _ in range(20):
        await session_tool.expect("socket_stream", timeout=30)


async def test_big_messages_keep_their_order_and_errors(room_tool, start_server):
    # Messages from 256 KiB on are decoded off the pool thread: each is still handled before the next one,
    # a big value that is no event is dropped, and a big one that does not decode reconnects the room.
    server, first = await joined_room(room_tool, start_server)
    pad = list(range(100)) * 3000
    first.send_message([1] * 300000)  # no event
    first.send_message({"PeerLeft": {"peer_id": 1, "pad": pad}})
    first.send_message({"PeerLeft": {"peer_id": 2}})
    assert json.loads((await room_tool.expect("rpc "))[4:]) == {"PeerLeft": {"peer_id": 1, "pad": pad}}
    assert await room_tool.expect("rpc ") == 'rpc {"PeerLeft":{"peer_id":2}}'
    too_deep = b"\x92" + b"\x91" * 5000 + b"\x01" + msgpack.packb(b"\x00" * 300000)
    first.send_message(too_deep, raw=True)
    assert "depth" in await room_tool.expect("status joining")
    await room_tool.expect("status joined")
    second = await server.wait_session(1)
    second.send_message({"PeerLeft": {"peer_id": 4}})
    assert await room_tool.expect("rpc ") == 'rpc {"PeerLeft":{"peer_id":4}}'
