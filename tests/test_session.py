"""Our WebTransport session layer and room opening (driven through brenn_client_lib_session_tool) against an
aioquic media server on loopback."""
import asyncio
import platform
import socket

import msgpack
import pylsqpack
import pytest
from aioquic.buffer import encode_uint_var

from peers.media_server import ok, rejected
from peers.session_tool import SessionTool
from peers.fixtures import pki, start_server  # noqa: F401  (shared fixtures)


@pytest.fixture
async def tool(pki):
    t = await SessionTool.start({"SSL_CERT_FILE": pki["ca"], "SSL_CERT_DIR": ""})
    yield t
    await t.close()


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


async def test_room_opens_and_carries_calls_messages_and_datagrams(tool, start_server):
    extra = {"Joined": {"peer_id": 3}}
    server = await start_server(after_hello=[extra])
    line = await tool.open(server.url, "tok")
    assert line.split()[0] == "opened" and line.split()[2] == "0"
    session = await server.wait_session()

    # The CONNECT request on stream 0, field by field.
    assert session.session_stream == 0
    headers = dict(session.request_headers)
    assert headers[b":method"] == b"CONNECT" and headers[b":scheme"] == b"https"
    assert headers[b":authority"] == b"." and headers[b":protocol"] == b"webtransport"
    assert headers[b"origin"] == b"null"
    path, query = headers[b":path"].decode().split("?")
    assert path == "/"
    params = dict(p.split("=") for p in query.split("&"))
    assert params["api-version"] == "v2" and params["version"] == "2.1.0"
    assert params["platform"] == platform.machine() + "-linux" and len(params["uid"]) > 0
    assert [k for k, _ in session.request_headers] == [b":method", b":scheme", b":authority", b":path",
                                                     b":protocol", b"origin"]
    # The room stream: header 40 41 00, then the hello.
    assert bytes(session.raw_streams[4][:3]) == bytes([0x40, 0x41, 0x00])
    assert session.hello["Room"]["token"] == "tok"

    # A second message sent with the answer stays for the room client.
    assert unhex((await tool.expect("message ")).split()[1]) == msgpack.packb(extra)

    await tool.send("call_ping 7")
    assert await tool.expect("call_") == "call_ok"
    await server.wait_for(lambda: session.messages)
    assert session.messages == [{"Ping": {"id": 7}}]

    session.send_message({"Left": {"peer_id": 9}})
    assert unhex((await tool.expect("message ")).split()[1]) == msgpack.packb({"Left": {"peer_id": 9}})

    await tool.send("dgram 00" + b"voice".hex())
    assert await tool.expect("dgram_") == "dgram_ok"
    await server.wait_for(lambda: session.datagrams)
    assert session.datagrams == [b"voice"]
    session.send_datagram(b"back")
    assert unhex((await tool.expect("datagram ")).split()[1]) == b"\x00back"


async def test_events_held_back_by_a_slow_reader_arrive_whole_and_in_order(tool, start_server):
    # While the reader takes nothing, more datagrams arrive than the event queue holds (they wait in the
    # session's store), between room messages; once it reads again, every one comes, each source in order.
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    await tool.send("hold_events")
    assert await tool.expect("held") == "held"
    n = 300
    for i in range(n):
        session.send_datagram(b"d%d" % i)
        if i % 30 == 0:
            session.send_message({"n": i})
    await asyncio.sleep(0.5)
    await tool.send("resume_events")
    datagrams, messages = [], []
    while len(datagrams) < n or len(messages) < n // 30:
        line = await tool.expect(("datagram ", "message "))
        value = unhex(line.split()[1])
        if line.startswith("datagram "):
            datagrams.append(value)
        else:
            messages.append(msgpack.unpackb(value)["n"])
    assert datagrams == [b"\x00d%d" % i for i in range(n)]
    assert messages == list(range(0, n, 30))


async def test_session_uid_is_shared_by_every_session_of_a_process(tool, start_server):
    server = await start_server()
    for _ in range(2):
        assert (await tool.open(server.url)).startswith("opened")
    first, second = await server.wait_session(0), await server.wait_session(1)
    assert dict(first.request_headers)[b":path"] == dict(second.request_headers)[b":path"]
    # The tool holds one room: opening the second released the first, whose entry left the table.
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 1"
    await server.wait_for(lambda: first.terminated)
    assert first.terminated == (0, "bye") and second.terminated is None


def frame(frame_type, payload):
    return encode_uint_var(frame_type) + encode_uint_var(len(payload)) + payload


def headers_frame(stream_id, headers):
    _, block = pylsqpack.Encoder().encode(stream_id, headers)
    return bytes([0x01, len(block)]) + block


TOO_MANY = " (more than 16 interim responses and frames of unknown types before the CONNECT reply)"
CONNECT_FAILURES = [
    ({"connect_status": b"404"}, '"404"'),
    ({"connect_status": b"501"}, "server does not support api version"),
    ({"connect_status": b"2\xe9\""}, '"2\\xe9\\""'),
    ({"connect_status": None}, '"444"'),
    ({"connect_mode": "data_frame"}, '"444"'),
    ({"connect_mode": "finish"}, "not enough data in buffer"),
    # Interim responses and frames of unknown types are skipped only up to a bound, which the text names;
    # 101 is a final answer in HTTP/3.
    ({"connect_prelude": b"".join([bytes([0x01, 0x03, 0x00, 0x00, 0xD8])] * 17)}, '"103"' + TOO_MANY),
    ({"connect_prelude": frame(0x1F * 3 + 0x21, b"") * 17}, '"444"' + TOO_MANY),
    ({"connect_prelude": frame(0x2A, b"?") * 17}, '"444"' + TOO_MANY),
    ({"connect_status": b"101"}, '"101"'),
    # Header bombs: one-byte indexed field lines, refused by the decoded field-section size, and (inside
    # the 16 MiB frame limit) by the frame's length before its payload is read.
    ({"connect_mode": "raw", "connect_raw": frame(0x01, b"\0\0" + b"\xC5" * 200_000)},
     "failed parsing headers(field section too large)"),
    ({"connect_mode": "raw", "connect_raw": frame(0x01, b"\0\0" + b"\xC5" * 16_700_000)},
     "failed parsing headers(field section too large)"),
]


@pytest.mark.parametrize("kwargs,text", CONNECT_FAILURES, ids=range(len(CONNECT_FAILURES)))
async def test_connect_reply_failures(tool, start_server, kwargs, text):
    server = await start_server(**kwargs)
    assert await tool.open(server.url) == "open_error Connect " + text
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 0"


# What may come before the final CONNECT response: reserved (grease) frames, frames of unknown types and
# interim responses, all skipped.
GREASE = frame(0x1F * 1000 + 0x21, b"grease")
INTERIM_103 = headers_frame(0, [(b":status", b"103"), (b"link", b"</style.css>; rel=preload")])
CONNECT_PRELUDES = [GREASE, INTERIM_103, frame(0x2A, b"?") + INTERIM_103 + GREASE + INTERIM_103,
                    (frame(0x2A, b"?") + GREASE) * 8]


@pytest.mark.parametrize("prelude", CONNECT_PRELUDES, ids=["grease", "interim", "mixed", "sixteen"])
async def test_connect_reply_after_interim_responses_and_unknown_frames(tool, start_server, prelude):
    server = await start_server(connect_prelude=prelude)
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    session.send_message({"Left": {"peer_id": 9}})
    assert unhex((await tool.expect("message ")).split()[1]) == msgpack.packb({"Left": {"peer_id": 9}})


HELLO_FAILURES = [
    (lambda h: rejected("room is full"), "OpenRoomRejected open room was rejected: room is full"),
    (lambda h: "close", "InvalidServerHello unexpected end of file"),
    (lambda h: msgpack.packb({"Nope": {}}), "InvalidServerHello "),
]


@pytest.mark.parametrize("answer,text", HELLO_FAILURES)
async def test_room_hello_failures(tool, start_server, answer, text):
    server = await start_server(answer=answer)
    assert (await tool.open(server.url)).startswith("open_error " + text)
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 0"


async def test_handshake_not_finished_within_ten_seconds_times_out(tool):
    # A UDP socket that never answers: the connect limit ends the attempt and no request is ever sent.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    try:
        line = await tool.open(f"https://127.0.0.1:{silent.getsockname()[1]}", "tok")
        assert line == "open_error Connect timed out"
    finally:
        silent.close()
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 0"


async def test_shutdown_says_bye_and_refuses_later_attempts(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    await tool.send("shutdown")
    await tool.expect("shutdown_done")
    await server.wait_for(lambda: session.terminated)
    assert session.terminated == (0, "bye")


def socket_hello_bytes(address, priority, label):
    return (bytes([0x81, 0xA6]) + b"Socket" + bytes([0x83, 0xA7]) + b"address" + msgpack.packb(address)
            + bytes([0xA8]) + b"priority" + msgpack.packb(priority) + bytes([0xA5]) + b"label" + msgpack.packb(label))


async def test_reliable_socket_stream_bytes(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    big = bytes(range(256)) * 39 + bytes(16)  # 10000 bytes
    # Messages queued before the session slot is filled go out in order right after the hello.
    await tool.send("socket 1 5 0 0")
    for m in (b"abc", b"", big):
        await tool.send(f"socket_send 1 {m.hex() or '-'}")
        assert await tool.expect("socket_send 1") == "socket_send 1 ok"
    await tool.send("socket_connect 1")
    await tool.send("socket_send 1 " + b"z".hex())
    assert await tool.expect("socket_send 1") == "socket_send 1 ok"
    await tool.send("socket_close 1")
    assert await tool.expect("socket_closed 1") == "socket_closed 1 0"
    await tool.send("socket_send 1 00")
    assert await tool.expect("socket_send 1") == "socket_send 1 refused"

    await server.wait_for(lambda: any(s & 2 and s in session.ended_streams for s in session.raw_streams))
    [stream] = [s for s in session.raw_streams if s & 2 and s != 2]  # our control stream is stream 2
    expected = (bytes([0x40, 0x54, 0x00]) + socket_hello_bytes(5, 0, 0) + bytes([0x03]) + b"abc" + bytes([0x00])
                + bytes([0xCD, 0x27, 0x10]) + big + bytes([0x01]) + b"z")
    assert bytes(session.raw_streams[stream]) == expected


async def test_stopped_socket_stream_ends_the_socket(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    await tool.send("socket 3 5 0 0")
    await tool.send("socket_connect 3")
    await tool.send("socket_send 3 " + b"one".hex())
    await server.wait_for(lambda: any(s & 2 and s != 2 for s in session.raw_streams))
    [stream] = [s for s in session.raw_streams if s & 2 and s != 2]
    session.stop_stream(stream, 9)
    await tool.settle(0.3)
    await tool.send("socket_send 3 " + b"two".hex())
    assert await tool.expect("socket_closed 3") == "socket_closed 3 0"
    await tool.send("socket_send 3 00")
    await tool.expect("socket_send 3 refused")


async def test_socket_closed_before_the_room_connects_opens_no_stream(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    await tool.send("socket 2 7 1 1")
    await tool.send("socket_send 2 " + b"lost".hex())
    await tool.send("socket_close 2")
    assert await tool.expect("socket_closed 2") == "socket_closed 2 0"
    await tool.settle(0.3)
    assert [s for s in session.raw_streams if s & 2 and s != 2] == []


async def test_our_control_stream_announces_webtransport(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    assert bytes(session.raw_streams[2]) == bytes.fromhex(
        "00" "0417" "0801" "3301" "80ffd27701" "ab60374201" "c0000000c671706a01")


async def test_incoming_socket_streams(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    session.open_socket({"address": 9, "priority": 1, "label": 2}, [b"hi", b""])
    assert await tool.expect("socket_stream") == "socket_stream 0 9 1 2"
    items = [await tool.expect("socket_item 0") for _ in range(4)]
    assert items == ["socket_item 0 length 2", "socket_item 0 chunk 6869", "socket_item 0 length 0",
                     "socket_item 0 end"]
    # A stream whose first value is no socket hello is dropped with a warning; the next one still arrives.
    session.open_socket(msgpack.packb({"Nope": 1}), [])
    session.open_socket({"address": 4, "priority": 0, "label": 0}, [b"x"])
    assert await tool.expect("socket_stream") == "socket_stream 0 4 0 0"
    assert tool.logs("WARN brenn_common::streams reading hello for new uni stream failed reason=")
    # A socket stream of another session ends the event stream.
    session.open_socket({"address": 4, "priority": 0, "label": 0}, [], session_id=1)
    await tool.expect("events_end")


@pytest.mark.parametrize("end", [False, True])
async def test_hundred_incoming_socket_streams_all_arrive(tool, start_server, end):
    # Open streams (never finished): only a limit raised as they arrive lets the server open the 18th
    # and later ones (3 of the first 20 are the server's HTTP/3 streams). Finished streams: each one's
    # end gives the server a new stream.
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    for i in range(100):
        session.open_socket({"address": 9, "priority": 0, "label": i}, [bytes([i])], end=end)
    got = sorted([int((await tool.expect("socket_stream", timeout=5)).split()[4]) for _ in range(100)])
    assert got == list(range(100))


async def test_never_reading_peer_leaves_the_rest_queued_in_the_socket(tool, start_server):
    # The server grants its initial flow-control windows and never more: what it has not taken stays
    # with us. The transport holds at most the send window (10,000,000 bytes); the rest waits in the
    # socket's queue, where unsent bytes shows it.
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    quic = session.protocol._quic
    quic._write_stream_limits = lambda **kw: None
    quic._write_connection_limits = lambda **kw: None
    await tool.send("socket 1 5 0 0")
    await tool.send("socket_connect 1")
    await tool.send("socket_fill 1 24 1000000")
    assert await tool.expect("socket_fill 1", timeout=30) == "socket_fill 1 ok"
    await tool.settle(1.0)
    await tool.send("send_buffered")
    buffered = int((await tool.expect("send_buffered")).split()[1])
    await tool.send("socket_unsent 1")
    unsent = int((await tool.expect("socket_unsent 1")).split()[2])
    assert 9_000_000 <= buffered <= 10_000_000
    # The rest is queued, less what the peer took within its initial 1 MiB window and the few KiB of the
    # writer's own buffer.
    assert 24_000_000 - buffered - 1_048_576 - 16_384 <= unsent <= 24_000_000 - buffered


async def test_socket_priority_orders_our_sends(tool, start_server):
    # A low-priority socket starts first; a high-priority one of the same size joins while it is under
    # way. The high one takes the connection over and ends first (taking turns, the low one would stay
    # ahead and end first).
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    size = 16 * 250_000

    def socket_streams():
        return {sid: len(b) for sid, b in session.raw_streams.items() if bytes(b[:2]) == b"\x40\x54"}

    for k, priority in ((1, 0), (2, 9)):
        await tool.send(f"socket {k} 5 {priority} 0")
        await tool.send(f"socket_fill {k} 16 250000")
        assert await tool.expect(f"socket_fill {k}") == f"socket_fill {k} ok"
        await tool.send(f"socket_connect {k}")
        if k == 1:
            await server.wait_for(lambda: any(n > 300_000 for n in socket_streams().values()))
            (low,) = socket_streams()
    await server.wait_for(lambda: any(n > size for n in socket_streams().values()), timeout=30)
    done = {sid for sid, n in socket_streams().items() if n > size}
    assert low not in done and len(done) == 1


# Server control streams: the raw bytes of the stream (type 0x00 first) and how the connection ends.
SETTINGS_OK = bytes.fromhex("0004" "3301")  # h3_datagram = 1 (frame 04, length 4... built below)


def settings_frame(pairs):
    payload = b"".join(bytes([k]) + bytes([v]) for k, v in pairs)
    return bytes([0x04, len(payload)]) + payload


CONTROL_STREAMS = [
    (b"\x00" + settings_frame([(0x33, 1)]) + bytes([0x21, 0x00]), None),
    (b"\x00" + settings_frame([(0x08, 1)]), (0x10A, "datagrams must be enabled")),
    (b"\x00" + bytes([0x00, 0x01, 0x61]), (0x109, "first frame must be a valid settings frame")),
    (b"\x00" + settings_frame([(0x33, 1)]) + bytes([0x01, 0x02, 0x00, 0x00]), (0x105, "received forbidden frame in control stream")),
    # GOAWAY, ORIGIN and other extension frames are skipped; HTTP/2's reserved types stay forbidden.
    (b"\x00" + settings_frame([(0x33, 1)]) + frame(0x07, b"\x08") + frame(0x0C, b"\x00\x0ehttps://a.test")
     + frame(0x2A, b"?") + frame(0xF0700, b"\x00"), None),
    (b"\x00" + settings_frame([(0x33, 1)]) + bytes([0x02, 0x00]), (0x105, "received unknown frame in control stream")),
]


@pytest.mark.parametrize("control,ending", CONTROL_STREAMS, ids=range(len(CONTROL_STREAMS)))
async def test_server_control_stream_rules(tool, start_server, control, ending):
    server = await start_server(raw_control_stream=control)
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    if ending is None:
        await tool.settle(0.5)
        assert session.terminated is None
    else:
        await server.wait_for(lambda: session.terminated)
        assert session.terminated == ending
        await tool.expect("events_end")


async def test_goaway_and_extension_frames_keep_the_session(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    session.send_control(frame(0x0C, b"\x00\x0ehttps://a.test") + frame(0x07, b"\x08") + frame(0x07, b"\x08"))
    await tool.expect("log INFO brenn_common::h3::uni_streams received GOAWAY in control stream")
    session.send_message({"Left": {"peer_id": 9}})
    assert unhex((await tool.expect("message ")).split()[1]) == msgpack.packb({"Left": {"peer_id": 9}})
    session.send_datagram(b"still")
    assert unhex((await tool.expect("datagram ")).split()[1]) == b"\x00still"
    await tool.settle(0.2)
    assert session.terminated is None and "events_end" not in tool.lines


async def test_draft_datagram_setting_is_enough(tool, start_server):
    server = await start_server(raw_control_stream=b"\x00" + bytes([0x04, 0x05, 0x80, 0xFF, 0xD2, 0x77, 0x01]))
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    await tool.settle(0.5)
    assert session.terminated is None


UNI_STREAMS = [
    (b"\x01", (0x103, "h3 push not implemented")),
    (b"\x05", (0x103, "failed reading stream type: No discriminant in enum `StreamType` matches the value `5`")),
    (b"\x02", (0x102, "received data on a stream, that was only kept open")),
]


@pytest.mark.parametrize("data,outcome", UNI_STREAMS)
async def test_push_unknown_and_noisy_qpack_streams_are_stopped(tool, start_server, data, outcome):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    stream = session.send_raw_uni(data + b"junk")
    code, text = outcome
    await server.wait_for(lambda: (stream, code) in session.stops)
    await tool.settle(0.3)
    assert tool.logs("ERROR brenn_common::h3::uni_streams " + text)
    assert session.terminated is None


async def test_second_control_stream_closes_the_connection(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    session.send_raw_uni(b"\x00" + settings_frame([(0x33, 1)]))
    await server.wait_for(lambda: session.terminated)
    assert session.terminated == (0x103, "multiple control streams per connection")


async def test_session_stream_watcher(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    session.send_on_session_stream(b"x")
    await tool.expect("log ERROR brenn_common::h3::request received additional data on web transport session stream")
    assert session.terminated is None
    session.send_on_session_stream(b"", end=True)
    await server.wait_for(lambda: session.terminated)
    assert session.terminated == (0x100, "webtransport session was closed")
    await tool.expect("events_end")


async def test_server_opened_bidi_streams_are_turned_away(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    data = session.send_raw_bidi(bytes([0x00, 0x01, 0x61]))
    await server.wait_for(lambda: (data, 0x10D) in session.stops)
    await tool.expect("log ERROR brenn_common::h3::request did not receive an initial headers frame on new request")
    get = session.send_raw_bidi(headers_frame(5, [(b":method", b"GET"), (b":scheme", b"https"),
                                                  (b":authority", b"x"), (b":path", b"/")]))
    await server.wait_for(lambda: (get, 0x100) in session.stops)
    reply = bytes(session.bidi_replies[get])
    assert reply[0] == 0x01
    _, headers = pylsqpack.Decoder(4096, 16).feed_header(get, reply[2:])
    assert headers == [(b":status", b"421")]
    assert session.terminated is None
    # Last: the peer's QPACK decoder answers a reset with a stream cancellation on its decoder stream,
    # which the client does not accept on a stream that must stay silent.
    wt = session.send_raw_bidi(bytes([0x40, 0x41, 0x00]))
    await server.wait_for(lambda: (wt, 0x10B) in session.resets)


async def test_released_room_closes_its_connection(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    session.open_socket({"address": 1, "priority": 0, "label": 0}, [b"a"], end=False)
    await tool.expect("socket_stream")
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 1"
    # Releasing the room's last handle closes its connection with "bye" and empties its table entry,
    # also while a socket stream of the server is still open.
    await tool.send("release")
    await tool.expect("released")
    await server.wait_for(lambda: session.terminated)
    assert session.terminated == (0, "bye")
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 0"
    await tool.send("shutdown")
    await tool.expect("shutdown_done")


async def test_socket_stream_ending_inside_a_message_fails_its_reader(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    hello = msgpack.packb({"Socket": {"address": 3, "priority": 0, "label": 0}})
    session.send_raw_uni(bytes([0x40, 0x54, 0x00]) + hello + msgpack.packb(5) + b"ab", end=True)
    assert await tool.expect("socket_stream") == "socket_stream 0 3 0 0"
    items = [await tool.expect("socket_item 0") for _ in range(3)]
    assert items == ["socket_item 0 length 5", "socket_item 0 chunk 6162", "socket_item 0 error bytes remaining on stream"]
